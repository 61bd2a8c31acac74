/*
 * Assembles the Python module: registers the ONNX Runtime probes, the cached PyTorch probe and the
 * GET /system report, then gives every function its signature.
 */
#include <nanobind/nanobind.h>

#include "api/system/system.hpp"

namespace tavro::sysapi {

SelfModule self;

}  // namespace tavro::sysapi

NB_MODULE(system, m) {
  using namespace tavro;
  using namespace tavro::sysapi;
  // Bound first: the registered functions reach one another through self, by attribute name, at
  // call time.
  self.bind(m);
  m.doc() =
      "System status: one report of what the application runs on and with, served at\n"
      "GET /system for the status badges of the user interface, and the probes that tell\n"
      "which device each inference runtime really uses.\n\n"
      "Building a report never opens a model and never enumerates a camera.";
  register_probes(m);
  register_torch(m);
  register_report(m);
  // Last: every function defined above gets its inspect.Signature.
  tavro::sign_functions(m);
}
