/*
 * Wraps the interpreter's C API calls on objects so that each failure becomes a C++ exception
 * through raise_pending(), and each new reference goes to an nb::object that owns it. The
 * functions share no state and read only their arguments and the pending interpreter error.
 * attr_or, unpack_pair and special_method clear or reword certain errors before raising.
 */
#include "common/values.hpp"

#include "common/errors.hpp"

namespace tavro {

bool truthy(nb::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) raise_pending();
  return r == 1;
}

nb::str str_of(nb::handle obj) {
  PyObject* s = PyObject_Str(obj.ptr());
  if (!s) raise_pending();
  return nb::steal<nb::str>(s);
}

nb::str repr_of(nb::handle obj) {
  PyObject* s = PyObject_Repr(obj.ptr());
  if (!s) raise_pending();
  return nb::steal<nb::str>(s);
}

std::string to_utf8(nb::handle obj) {
  nb::str s = str_of(obj);
  // surrogatepass lets lone surrogates from str() be encoded instead of raising
  // UnicodeEncodeError, so any str result converts.
  PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
  if (!b) raise_pending();
  std::string out(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
  Py_DECREF(b);
  return out;
}

bool compare(nb::handle a, nb::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) raise_pending();
  return r == 1;
}

nb::object plain_text(nb::handle obj) {
  if (PyUnicode_CheckExact(obj.ptr()) || !PyUnicode_Check(obj.ptr())) return nb::borrow(obj);
  PyObject* copy = PyUnicode_FromObject(obj.ptr());  // an exact str with the same characters
  if (!copy) raise_pending();
  return nb::steal(copy);
}

nb::object attr_or(nb::handle obj, const char* name, nb::handle fallback) {
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (v) return nb::steal(v);
  // Any other error from the lookup, such as one raised inside a property getter, propagates
  // instead of falling back.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
  PyErr_Clear();
  return nb::borrow(fallback);
}

std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
    }
    raise_pending();
  }
  nb::object iter = nb::steal(it);
  nb::object items[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* item = PyIter_Next(it);
    if (!item) {
      // PyIter_Next returns null both at exhaustion and on error, and the pending error decides
      // which; a one-item iterable reaches here with i = 1 and reports "got 1".
      if (PyErr_Occurred()) raise_pending();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      raise_pending();
    }
    items[i] = nb::steal(item);
  }
  PyObject* extra = PyIter_Next(it);
  if (extra) {
    Py_DECREF(extra);
    raise_with(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) raise_pending();
  return {std::move(items[0]), std::move(items[1])};
}

nb::object special_method(nb::handle obj, const char* name) {
  PyTypeObject* type = Py_TYPE(obj.ptr());
  // The lookup is on the type, not the instance, so an attribute set on the instance is ignored,
  // as for the interpreter's special methods; the TypeError names the context manager protocol
  // whatever `name` is.
  PyObject* fn = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name);
  if (!fn) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                 type->tp_name);
    raise_pending();
  }
  nb::object f = nb::steal(fn);
  descrgetfunc get = Py_TYPE(fn)->tp_descr_get;
  if (!get) return f;
  PyObject* bound = get(fn, obj.ptr(), reinterpret_cast<PyObject*>(type));
  if (!bound) raise_pending();
  return nb::steal(bound);
}

}  // namespace tavro
