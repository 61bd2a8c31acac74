// Values: the interpreter's own operations on objects, raising its errors.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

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

}  // namespace tavro
