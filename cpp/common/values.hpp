// Values: the interpreter's own operations on objects, raising its errors.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <new>
#include <string>
#include <utility>

namespace tavro {

namespace nb = nanobind;

bool truthy(nb::handle obj);            // the interpreter's truth test; raises on failure
std::string to_utf8(nb::handle obj);    // str(obj) as UTF-8 (surrogates escaped)
nb::str str_of(nb::handle obj);         // str(obj)
nb::str repr_of(nb::handle obj);        // repr(obj)
// `a <op> b` (op: Py_LT, Py_EQ, ...) as a truth value, the comparison's own
// errors (and its result's truth test's) raised.
bool compare(nb::handle a, nb::handle b, int op);
// The plain text of a str (a str subclass copied to an exact str, so that none
// of its overrides, str() included, can change what a check saw); any other
// object unchanged.
nb::object plain_text(nb::handle obj);
// `a, b = value`, with the interpreter's own errors and messages.
std::pair<nb::object, nb::object> unpack_pair(nb::handle value);
// getattr(obj, name, fallback): only AttributeError means absent.
nb::object attr_or(nb::handle obj, const char* name, nb::handle fallback = nb::none());

// type(obj).<name> bound to obj, as the interpreter looks up special methods;
// TypeError, as the `with` statement says it, when the type lacks it.
nb::object special_method(nb::handle obj, const char* name);

// The host's `with cm as value: body(value)`: __enter__ and __exit__ are taken
// from the type; an exception of the body is handed to __exit__, which may
// suppress it.
template <typename Body>
void with_statement(nb::handle cm, Body&& body) {
  nb::object enter = special_method(cm, "__enter__");
  nb::object exit = special_method(cm, "__exit__");
  nb::object value = enter();
  try {
    try {
      body(value);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      throw nb::python_error();
    }
  } catch (nb::python_error& e) {
    nb::object tb = e.traceback();  // none for an error raised with no host frame
    nb::object suppress = exit(e.type(), e.value(), tb.is_valid() ? tb : nb::none());
    if (truthy(suppress)) return;
    throw;
  }
  exit(nb::none(), nb::none(), nb::none());
}

}  // namespace tavro
