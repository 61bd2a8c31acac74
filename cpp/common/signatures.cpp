#include "common/signatures.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstring>

#include "common/errors.hpp"
#include "common/late_binding.hpp"

namespace tavro {

namespace {

struct Signed {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* func;  // the nanobind function that does the work
  PyObject* dict;  // __name__, __qualname__, __module__, __doc__; __signature__ once asked for
  PyObject* shown;  // the declaration inspect.signature() reads, when not the function's own
  PyObject* stub;   // the declaration type stubs carry, when not the shown one
};

PyObject* signed_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  return PyObject_Vectorcall(reinterpret_cast<Signed*>(self)->func, args, nargsf, kwnames);
}

// Binds like a Python function: through an instance, a bound method; through
// the class (or as a module attribute), the function itself.
PyObject* signed_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int signed_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* s = reinterpret_cast<Signed*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(s->func);
  Py_VISIT(s->dict);
  Py_VISIT(s->shown);
  Py_VISIT(s->stub);
  return 0;
}

int signed_clear(PyObject* self) {
  auto* s = reinterpret_cast<Signed*>(self);
  Py_CLEAR(s->func);
  Py_CLEAR(s->dict);
  Py_CLEAR(s->shown);
  Py_CLEAR(s->stub);
  return 0;
}

void signed_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  signed_clear(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* signed_repr(PyObject* self) {
  auto* s = reinterpret_cast<Signed*>(self);
  PyObject* module = PyDict_GetItemString(s->dict, "__module__");
  PyObject* qualname = PyDict_GetItemString(s->dict, "__qualname__");
  if (module && qualname) return PyUnicode_FromFormat("<native function %S.%S>", module, qualname);
  return PyUnicode_FromString("<native function>");
}

// The declaration line and the docstring of the wrapped function.
nb::object declaration(Signed* s) {
  if (s->shown) return nb::borrow(s->shown);
  return nb::handle(s->func).attr("__nb_signature__")[0][0];
}
nb::object stub_declaration(Signed* s) { return s->stub ? nb::borrow(s->stub) : declaration(s); }
nb::object docstring(Signed* s) { return nb::handle(s->func).attr("__nb_signature__")[0][1]; }

PyObject* signed_get_signature(PyObject* self, void*) {
  auto* s = reinterpret_cast<Signed*>(self);
  if (PyObject* known = PyDict_GetItemString(s->dict, "__signature__")) return Py_NewRef(known);
  try {
    nb::object sig = import("tavro._signatures").attr("signature")(declaration(s));
    if (PyDict_SetItemString(s->dict, "__signature__", sig.ptr()) != 0) return nullptr;
    return sig.release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  }
}

PyObject* signed_get_stub(PyObject* self, void*) {
  auto* s = reinterpret_cast<Signed*>(self);
  try {
    return import("tavro._signatures").attr("stub")(stub_declaration(s), docstring(s)).release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  }
}

PyMemberDef signed_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(Signed, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Signed, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef signed_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", signed_get_signature, nullptr, "The signature inspect.signature() reports.", nullptr},
    {"__nb_signature__", signed_get_stub, nullptr, "Declaration of this function in type stubs.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot signed_slots[] = {
    {Py_tp_doc, const_cast<char*>("A native function with the signature of its declaration.")},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(signed_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(signed_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(signed_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(signed_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(signed_repr)},
    {Py_tp_members, signed_members},
    {Py_tp_getset, signed_getset},
    {0, nullptr},
};

PyType_Spec signed_spec = {
    "tavro.native_function",
    sizeof(Signed),
    0,
    // METHOD_DESCRIPTOR: binding is exactly PyMethod_New, so the interpreter may
    // call a method with the instance prepended instead of binding first.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    signed_slots,
};

// One type per extension module (each links its own copy of this file), kept
// for the life of the process.
PyTypeObject* signed_type() {
  static PyTypeObject* tp = nullptr;
  if (!tp) {
    PyObject* made = PyType_FromSpec(&signed_spec);
    if (!made) raise_pending();
    tp = reinterpret_cast<PyTypeObject*>(made);
  }
  return tp;
}

// nanobind's function types, by the full name they are created with.
bool is_nanobind_function(nb::handle obj) {
  const char* name = Py_TYPE(obj.ptr())->tp_name;
  return std::strcmp(name, "nanobind.nb_func") == 0 || std::strcmp(name, "nanobind.nb_method") == 0;
}

// A signed callable for `func`, or None when it has several overloads.
nb::object sign(nb::handle func, const char* shown = nullptr, const char* stub = nullptr) {
  if (nb::len(nb::object(func.attr("__nb_signature__"))) != 1) return nb::none();
  nb::dict attrs;
  for (const char* key : {"__name__", "__qualname__", "__module__"}) attrs[key] = func.attr(key);
  attrs["__doc__"] = func.attr("__nb_signature__")[0][1];
  PyObject* obj = PyType_GenericAlloc(signed_type(), 0);  // zeroed and tracked by the GC
  if (!obj) raise_pending();
  auto* s = reinterpret_cast<Signed*>(obj);
  s->vectorcall = signed_vectorcall;
  s->func = Py_NewRef(func.ptr());
  s->dict = attrs.release().ptr();
  if (shown) s->shown = nb::str(shown).release().ptr();
  if (stub) s->stub = nb::str(stub).release().ptr();
  return nb::steal(obj);
}

void sign_members(nb::handle owner, bool is_class) {
  nb::list items(owner.attr("__dict__").attr("items")());
  for (nb::handle item : items) {
    nb::object name = item[0], value = item[1];
    if (is_nanobind_function(value)) {
      nb::object signed_fn = sign(value);
      if (!signed_fn.is_none()) nb::setattr(owner, name, signed_fn);
    } else if (nb::hasattr(value, "__wrapped__") && is_nanobind_function(value.attr("__wrapped__"))) {
      // A wrapper made by the host (functools.lru_cache, ...): inspect follows __wrapped__.
      nb::object signed_fn = sign(value.attr("__wrapped__"));
      if (!signed_fn.is_none()) nb::setattr(value, "__wrapped__", signed_fn);
    } else if (!is_class && PyType_Check(value.ptr()) &&
               nb::handle(value).attr("__module__").equal(owner.attr("__name__"))) {
      sign_members(value, true);
    }
  }
}

}  // namespace

void sign_functions(nb::handle module) { sign_members(module, false); }

bool is_signed(nb::handle obj) { return Py_TYPE(obj.ptr()) == signed_type(); }

nb::handle signed_target(nb::handle obj) {
  return is_signed(obj) ? nb::handle(reinterpret_cast<Signed*>(obj.ptr())->func) : obj;
}

nb::object signed_function(nb::handle func, const char* shown, const char* stub) {
  if (is_signed(func)) return nb::borrow(func);
  nb::object signed_fn = sign(func, shown, stub);
  if (signed_fn.is_none()) raise_with(PyExc_TypeError, "a method must have exactly one overload");
  return signed_fn;
}

}  // namespace tavro
