#include "weights/weights.hpp"

namespace tavro::weights {

void register_purge(nb::module_& m) { (void)m; }

}  // namespace tavro::weights
