// tavro.api.system: the status report served at GET /system and the probes of
// the inference runtimes it reads.
#pragma once

#include <nanobind/nanobind.h>

#include "common/interop.hpp"

namespace tavro::sysapi {

// This module, for late-bound calls between its own functions.
extern SelfModule self;

// True for an error of the interpreter's ordinary kind (a subclass of
// Exception); KeyboardInterrupt, SystemExit and kin are not ordinary and always
// pass through.
bool is_ordinary(const nb::python_error& e);

// getattr(obj, name, fallback): only AttributeError is absorbed.
nb::object attr_or(nb::handle obj, const char* name, nb::handle fallback);

void register_probes(nb::module_& m);   // _from, _provider_probes, _onnx_device
void register_torch(nb::module_& m);    // _torch
void register_report(nb::module_& m);   // _about, system, router

}  // namespace tavro::sysapi
