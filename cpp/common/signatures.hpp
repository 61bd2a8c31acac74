// Signatures that inspect.signature() can read, for the native functions.
//
// nanobind's functions carry their declaration ("def f(a: int = 1) -> str") but no
// inspect.Signature, and their types accept no new attributes. sign_functions()
// puts a thin callable in place of each one: it forwards every call unchanged,
// binds to an instance like a Python function when a class holds it, and answers
// __signature__ (for inspect) and __nb_signature__ (the stub text, for the stub
// generator) from that declaration through tavro._signatures.
#pragma once

#include <nanobind/nanobind.h>

namespace tavro {

namespace nb = nanobind;

// Replaces the nanobind functions among the attributes of `module`, and the
// methods of the classes it defines, by signed callables. Functions with
// several overloads stay as they are. Call once, after everything is defined.
void sign_functions(nb::handle module);

// The signed callable for one nanobind function (of a single overload). `shown`
// and `stub`, when given, are the declarations that inspect.signature() and
// the type stubs read instead of the function's own (one for readers, with the
// names a module imports; one for the stub generator, say).
nb::object signed_function(nb::handle func, const char* shown = nullptr, const char* stub = nullptr);
// True for a callable made by signed_function() or sign_functions().
bool is_signed(nb::handle obj);
// The function a signed callable forwards to; any other object itself.
nb::handle signed_target(nb::handle obj);

}  // namespace tavro
