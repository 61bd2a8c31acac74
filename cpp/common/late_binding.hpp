// Late binding: a module reads its own constants and functions, and the host's,
// at call time, so that a host (or a test) that rebinds them is obeyed.
//
// One spelling everywhere: `self.attr("name")` / `self.call("name", ...)` for the
// module's own attributes, `host_attr("pkg.module", "name")` for the host's, and
// `obj.attr(name)` on what those return. Never cache what they return.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace tavro {

namespace nb = nanobind;

// A module's handle to itself.
class SelfModule {
 public:
  // Keeps a strong reference for the life of the process: extension modules are
  // never unloaded, and dropping the reference at exit would race finalisation.
  // Also joins the exit gate (exit_safety.hpp).
  void bind(nb::handle module);
  nb::handle handle() const { return nb::handle(module_); }
  nb::object attr(const char* name) const;
  // The same with an interned name object (spares building the name each call).
  nb::object attr(nb::handle name) const;
  void set_attr(const char* name, nb::handle value) const;
  template <typename... Args>
  nb::object call(const char* name, Args&&... args) const {
    return attr(name)(std::forward<Args>(args)...);
  }
  // True while the attribute `name` is still the object `original` (the module's
  // own function, or the signed callable that sign_functions() put in its
  // place): lets a hot path take a native shortcut without ignoring a host that
  // rebound the function.
  bool is_original(const char* name, nb::handle original) const;

 private:
  PyObject* module_ = nullptr;
};

// Imports a module by its dotted name (cheap after the first time: the
// interpreter keeps it in sys.modules). Never cache the functions taken from it.
nb::object import(const char* dotted);
// `import(module).attr(name)`, looked up anew on every call.
nb::object host_attr(const char* module, const char* name);
// builtins.<name>, from the builtins in force.
nb::object builtin(const char* name);
// The host's pathlib.Path class.
inline nb::object path_type() { return host_attr("pathlib", "Path"); }

}  // namespace tavro
