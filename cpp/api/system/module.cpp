#include <nanobind/nanobind.h>

#include "api/system/system.hpp"
#include "common/signatures.hpp"

namespace tavro::sysapi {

SelfModule self;

bool is_ordinary(const nb::python_error& e) { return e.matches(PyExc_Exception); }

nb::object attr_or(nb::handle obj, const char* name, nb::handle fallback) {
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (v) return nb::steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
  PyErr_Clear();
  return nb::borrow(fallback);
}

}  // namespace tavro::sysapi

NB_MODULE(system, m) {
  using namespace tavro;
  using namespace tavro::sysapi;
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
