#include "weights/weights.hpp"

namespace tavro::weights {

void register_resumable(nb::module_& m) { (void)m; }

}  // namespace tavro::weights
