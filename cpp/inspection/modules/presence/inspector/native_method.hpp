// Native functions that a Python class can hold as methods.
//
// A class built with type() (for instance to derive from a host class, which a
// C++ class cannot) needs attributes that bind to the instance on attribute
// access, as Python functions do. nanobind's own functions do not bind that way
// and carry no inspect.Signature; a NativeMethod wraps one and supplies both.
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::presence {

namespace nb = nanobind;

// Creates the NativeMethod type once, as an attribute-free type of `module`.
void init_native_method_type(nb::handle module);

// Wraps `func` (called with the instance as first argument) into a method
// descriptor. `qualname` is "Class.name"; `signature` is the inspect.Signature
// that inspect.signature() reports (with the instance parameter first); `stub`
// is the "def ..." line that generated type stubs declare it with (the
// docstring is added below it).
nb::object make_native_method(nb::handle func, const char* qualname, nb::handle module_name,
                              const char* doc, nb::handle signature, const char* stub);

}  // namespace tavro::presence
