#include "common/late_binding.hpp"

#include "common/errors.hpp"
#include "common/exit_safety.hpp"
#include "common/signatures.hpp"

namespace tavro {

void SelfModule::bind(nb::handle module) {
  // The module, its functions and the handles its code keeps live until the
  // process ends, on purpose; nanobind's exit-time report would list them as
  // leaks. Reference leaks are measured by scripts/leak-check.py instead.
  nb::set_leak_warnings(false);
  install_exit_gate();
  Py_XINCREF(module.ptr());
  module_ = module.ptr();
}

nb::object SelfModule::attr(const char* name) const {
  PyObject* v = PyObject_GetAttrString(module_, name);
  if (!v) raise_pending();
  return nb::steal(v);
}

nb::object SelfModule::attr(nb::handle name) const {
  PyObject* v = PyObject_GetAttr(module_, name.ptr());
  if (!v) raise_pending();
  return nb::steal(v);
}

void SelfModule::set_attr(const char* name, nb::handle value) const {
  if (PyObject_SetAttrString(module_, name, value.ptr()) != 0) raise_pending();
}

bool SelfModule::is_original(const char* name, nb::handle original) const {
  PyObject* v = PyObject_GetAttrString(module_, name);
  if (!v) {
    PyErr_Clear();
    return false;
  }
  bool same = v == original.ptr() || signed_target(v).ptr() == original.ptr();
  Py_DECREF(v);
  return same;
}

nb::object import(const char* dotted) {
  // A module already loaded is taken from sys.modules (a dict lookup); only a
  // missing one goes through the import machinery.
  PyObject* name = PyUnicode_InternFromString(dotted);
  if (!name) raise_pending();
  PyObject* m = PyImport_GetModule(name);
  Py_DECREF(name);
  if (m && m != Py_None) return nb::steal(m);
  Py_XDECREF(m);  // None in sys.modules blocks the import: let the machinery say so
  if (PyErr_Occurred()) raise_pending();
  m = PyImport_ImportModule(dotted);
  if (!m) raise_pending();
  return nb::steal(m);
}

nb::object host_attr(const char* module, const char* name) {
  nb::object m = import(module);
  PyObject* v = PyObject_GetAttrString(m.ptr(), name);
  if (!v) raise_pending();
  return nb::steal(v);
}

nb::object builtin(const char* name) {
  // The builtins in force (a dict lookup); the builtins module when there are none.
  if (PyObject* d = PyEval_GetBuiltins()) {
    if (PyObject* v = PyDict_GetItemString(d, name)) return nb::borrow(v);  // borrowed
  }
  return host_attr("builtins", name);
}

}  // namespace tavro
