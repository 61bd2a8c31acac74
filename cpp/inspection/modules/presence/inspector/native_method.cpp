/*
 * Defines a callable type that wraps a nanobind function so that a class can hold it as a method.
 * Calls go straight through vectorcall to the wrapped function, access through an instance binds
 * it with PyMethod_New, and __name__, __signature__ and the rest live in a per-object dict.
 * init_native_method_type must run before make_native_method, which reads the type from
 * method_type. Each object owns references to the function, its dict and the stub text, and
 * nm_clear releases them.
 */
#include "native_method.hpp"

#include <structmember.h>

#include <cstddef>
#include <string>

#include "common/interop.hpp"

namespace tavro::presence {

namespace {

// The interpreter finds vectorcall and dict through the offsets in nm_members, and offsetof keeps
// those offsets in step with this layout.
struct NativeMethod {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* func;  // the nanobind function that does the work
  PyObject* dict;  // __name__, __qualname__, __module__, __doc__, __signature__
  PyObject* stub;  // stub declaration text, exposed as __nb_signature__
};

// The type, created at module initialisation and kept for the process's life.
PyTypeObject* method_type = nullptr;

PyObject* nm_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  // nargsf and kwnames pass through untouched, including PY_VECTORCALL_ARGUMENTS_OFFSET, so a
  // bound call reaches the function with self first.
  return PyObject_Vectorcall(reinterpret_cast<NativeMethod*>(self)->func, args, nargsf, kwnames);
}

// Binds like a Python function: through an instance, a bound method; through
// the class, the method itself.
PyObject* nm_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // A None instance is treated like access through the class, so None is never bound as self.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int nm_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* m = reinterpret_cast<NativeMethod*>(self);
  // The type is visited because each instance of a heap type holds a reference to it, which
  // nm_dealloc releases.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(m->func);
  Py_VISIT(m->dict);
  Py_VISIT(m->stub);
  return 0;
}

int nm_clear(PyObject* self) {
  auto* m = reinterpret_cast<NativeMethod*>(self);
  Py_CLEAR(m->func);
  Py_CLEAR(m->dict);
  Py_CLEAR(m->stub);
  return 0;
}

void nm_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  // Untracking before clearing keeps the collector from visiting a half-cleared object.
  PyObject_GC_UnTrack(self);
  nm_clear(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* nm_repr(PyObject* self) {
  auto* m = reinterpret_cast<NativeMethod*>(self);
  // dict is null once nm_clear has run, so repr then falls back to the bare form.
  PyObject* qualname = m->dict ? PyDict_GetItemString(m->dict, "__qualname__") : nullptr;
  if (qualname) return PyUnicode_FromFormat("<native method %S>", qualname);
  return PyUnicode_FromString("<native method>");
}

PyObject* nm_get_stub(PyObject* self, void*) {
  auto* m = reinterpret_cast<NativeMethod*>(self);
  if (!m->stub) Py_RETURN_NONE;
  return Py_NewRef(m->stub);
}

PyMemberDef nm_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(NativeMethod, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeMethod, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef nm_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__nb_signature__", nm_get_stub, nullptr, "Declaration of this method in type stubs.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot nm_slots[] = {
    {Py_tp_doc, const_cast<char*>("A native function held by a class as a method.")},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(nm_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(nm_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(nm_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(nm_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(nm_repr)},
    {Py_tp_members, nm_members},
    {Py_tp_getset, nm_getset},
    {0, nullptr},
};

PyType_Spec nm_spec = {
    "tavro.inspection.modules.presence.inspector.native_method",
    sizeof(NativeMethod),
    0,
    // METHOD_DESCRIPTOR: binding is exactly PyMethod_New, so the interpreter
    // may call it with the instance prepended instead of binding first.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    nm_slots,
};

void set_item(nb::handle dict, const char* key, nb::handle value) {
  if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) != 0) raise_pending();
}

// "def f(...) -> R:" followed by the docstring, indented, for the stub generator.
std::string stub_text(const char* declaration, const char* doc) {
  std::string out = std::string(declaration) + ":\n    \"\"\"";
  for (const char* p = doc; *p; ++p) {
    out += *p;
    // A newline gets four spaces of indent unless the next line is blank or the text ends, so
    // "A\n\nB" becomes "A\n\n    B".
    if (*p == '\n' && p[1] != '\n' && p[1] != '\0') out += "    ";
  }
  // A multi-line doc closes its quotes on a line of their own, and a one-line doc closes them on
  // the same line.
  return out + (std::string(doc).find('\n') == std::string::npos ? "" : "\n    ") + "\"\"\"";
}

}  // namespace

void init_native_method_type(nb::handle module) {
  if (method_type) return;
  PyObject* tp = PyType_FromModuleAndSpec(module.ptr(), &nm_spec, nullptr);
  if (!tp) raise_pending();
  method_type = reinterpret_cast<PyTypeObject*>(tp);  // kept: one reference leaked on purpose
}

nb::object make_native_method(nb::handle func, const char* qualname, nb::handle module_name,
                              const char* doc, nb::handle signature, const char* stub) {
  std::string qual(qualname);
  // rfind returns npos for a name without a dot, and npos + 1 wraps to 0, so "teach" stays whole
  // while "PresenceInspector.teach" gives "teach".
  std::string name = qual.substr(qual.rfind('.') + 1);
  nb::dict attrs;
  set_item(attrs, "__name__", nb::str(name.c_str()));
  set_item(attrs, "__qualname__", nb::str(qual.c_str()));
  set_item(attrs, "__module__", module_name);
  set_item(attrs, "__doc__", nb::str(doc));
  set_item(attrs, "__signature__", signature);

  PyObject* obj = PyType_GenericAlloc(method_type, 0);  // zeroed and tracked by the GC
  if (!obj) raise_pending();
  auto* m = reinterpret_cast<NativeMethod*>(obj);
  m->vectorcall = nm_vectorcall;
  m->func = Py_NewRef(func.ptr());
  m->dict = attrs.release().ptr();
  m->stub = nb::str(stub_text(stub, doc).c_str()).release().ptr();
  return nb::steal(obj);
}

}  // namespace tavro::presence
