#include "weights/weights.hpp"

namespace tavro::weights {

void register_integrity(nb::module_& m) { (void)m; }

}  // namespace tavro::weights
