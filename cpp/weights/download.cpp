#include "weights/weights.hpp"

namespace tavro::weights {

void register_download(nb::module_& m) { (void)m; }

}  // namespace tavro::weights
