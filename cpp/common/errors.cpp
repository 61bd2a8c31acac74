/*
 * Raises Python exceptions from native code: each raiser sets the interpreter's pending error,
 * then throws nb::python_error so that nanobind re-raises it at the module boundary.
 */
#include "common/errors.hpp"

#include <nanobind/stl/string.h>

#include "common/exit_safety.hpp"
#include "common/paths.hpp"

namespace tavro {

void raise_pending() {
  // A C API call that failed without setting an error still yields an exception to carry.
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  throw nb::python_error();
}

void raise_errno(int err, const fs::path& filename) {
  if (restore_deferred_error()) raise_pending();  // a Ctrl-C while waiting comes first
  // PyErr_SetFromErrno reads the global errno, so the saved code is put back just before the call.
  errno = err;
  nb::str name = path_str(filename);
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
  raise_pending();
}

void raise_errno(int err, const fs::path& filename, const fs::path& filename2) {
  if (restore_deferred_error()) raise_pending();
  errno = err;
  nb::str a = path_str(filename);
  nb::str b = path_str(filename2);
  PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, a.ptr(), b.ptr());
  raise_pending();
}

void raise_with(nb::handle type, nb::handle message) {
  PyErr_SetObject(type.ptr(), message.ptr());
  raise_pending();
}

void raise_with(nb::handle type, const std::string& message) {
  // With surrogateescape, invalid UTF-8 bytes become lone surrogates, so the message still
  // decodes.
  PyObject* u = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                     "surrogateescape");
  if (!u) raise_pending();
  nb::object m = nb::steal(u);
  raise_with(type, m);
}

nb::object make_exception(nb::handle module, const char* name, nb::handle base, const char* doc) {
  nb::object modname = nb::getattr(module, "__name__");
  // For module tavro.x and name Foo, the class is named tavro.x.Foo, which Python splits into
  // __module__ and __name__.
  std::string full = nb::cast<std::string>(modname) + "." + name;
  PyObject* exc = PyErr_NewExceptionWithDoc(full.c_str(), doc, base.ptr(), nullptr);
  if (!exc) raise_pending();
  nb::object e = nb::steal(exc);
  nb::setattr(module, name, e);
  return e;
}

}  // namespace tavro
