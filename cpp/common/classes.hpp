// Python-style classes: made with type(), as a host would write them, so that a
// class may derive from a host class (which a C++ class cannot) and its
// instances carry a __dict__; their methods are native functions that bind to
// the instance as Python functions do and carry the signature they declare.
//
//   nb::dict ns;
//   ns["inspect"] = signed_function(nb::cpp_function(exit_safe<&inspect>, nb::sig(...), ...),
//                                   "def inspect(self, image: np.ndarray) -> Result");
//   ns["close"] = nb::cpp_function(exit_safe<&close>, nb::sig("def close(self) -> None"));
//   nb::object cls = make_class(m, "Thing", nb::make_tuple(base), ns);
//   add_method(cls, "close", exit_safe<&close>, nb::sig("def close(self) -> None"));
//   m.attr("Thing") = cls;
//
// sign_functions(m), called last, gives the methods added later their signature.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace tavro {

namespace nb = nanobind;

// type(name, bases, ns) with __module__ and __qualname__ set for `module`. The
// nanobind functions and signed callables in `ns` become methods named
// "<name>.<attribute>".
nb::object make_class(nb::handle module, const char* name, nb::handle bases, nb::dict ns);

// Defines the method `name` of a class made by make_class (from the file that
// implements it): `f` takes the instance first; `extra` names the other
// arguments and gives the declaration (nb::sig) and the docstring.
template <typename Func, typename... Extra>
void add_method(nb::handle cls, const char* name, Func&& f, const Extra&... extra) {
  nb::cpp_function_def(std::forward<Func>(f), nb::scope(cls), nb::name(name), nb::is_method(), extra...);
}

}  // namespace tavro
