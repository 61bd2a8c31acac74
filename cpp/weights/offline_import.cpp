#include "weights/weights.hpp"

namespace tavro::weights {

void register_offline_import(nb::module_& m) { (void)m; }

}  // namespace tavro::weights
