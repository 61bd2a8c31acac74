/*
 * Converts between the host's path objects or texts and native byte paths with the interpreter's
 * file-system encoding, and checks single file names. to_fspath and fs_encode go from Python to
 * bytes, and fs_decode and to_pypath go back. Each raises the pending Python error through
 * raise_pending when a conversion fails.
 */
#include "common/paths.hpp"

#include <dlfcn.h>

#include "common/errors.hpp"
#include "common/late_binding.hpp"

namespace tavro {

fs::path to_fspath(nb::handle obj) {
  PyObject* p = PyOS_FSPath(obj.ptr());
  if (!p) raise_pending();
  nb::object holder = nb::steal(p);
  PyObject* bytes = nullptr;
  // In both branches `bytes` holds one reference of its own, which bholder releases.
  if (PyUnicode_Check(p)) {
    bytes = PyUnicode_EncodeFSDefault(p);
    if (!bytes) raise_pending();
  } else {
    bytes = Py_NewRef(p);  // PyOS_FSPath returns only str or bytes
  }
  nb::object bholder = nb::steal(bytes);
  const char* data = PyBytes_AS_STRING(bytes);
  Py_ssize_t n = PyBytes_GET_SIZE(bytes);
  std::string s(data, static_cast<std::size_t>(n));
  // A NUL would cut the path short at c_str(): b"a\0b" would open "a".
  if (s.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    raise_pending();
  }
  return fs::path(std::move(s));
}

std::string fs_encode(nb::handle text) {
  PyObject* b = PyUnicode_EncodeFSDefault(text.ptr());
  if (!b) raise_pending();
  std::string out(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
  Py_DECREF(b);
  return out;
}

nb::str fs_decode(const std::string& s) {
  PyObject* u = PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  if (!u) raise_pending();
  return nb::steal<nb::str>(u);
}

nb::object to_pypath(const fs::path& p) { return path_type()(path_str(p)); }

fs::path own_shared_object() {
  Dl_info info{};
  // The address of this function lies inside its own shared object; an empty path means the loader
  // could not tell which one.
  if (dladdr(reinterpret_cast<void*>(&own_shared_object), &info) == 0 || !info.dli_fname) return {};
  return fs::path(info.dli_fname);
}

bool plain_name(nb::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  Py_ssize_t n = PyUnicode_GetLength(name.ptr());
  if (n <= 0) return false;
  // The length test spares the two comparisons for any name longer than two characters.
  if (n <= 2 && (PyUnicode_CompareWithASCIIString(name.ptr(), ".") == 0 ||
                 PyUnicode_CompareWithASCIIString(name.ptr(), "..") == 0)) {
    return false;
  }
  // A backslash is refused as well, so the name stays one component where it is a separator.
  for (Py_UCS4 bad : {Py_UCS4('/'), Py_UCS4('\\'), Py_UCS4(0)}) {
    if (PyUnicode_FindChar(name.ptr(), bad, 0, n, 1) != -1) return false;
  }
  return true;
}

}  // namespace tavro
