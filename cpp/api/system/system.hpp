// tavro.api.system: the status report served at GET /system and the probes of
// the inference runtimes it reads.
#pragma once

#include <nanobind/nanobind.h>

#include "common/interop.hpp"

namespace tavro::sysapi {

// This module, for late-bound calls between its own functions.
extern SelfModule self;

void register_probes(nb::module_& m);   // _from, _provider_probes, _onnx_device
void register_torch(nb::module_& m);    // _torch
void register_report(nb::module_& m);   // _about, system, router

}  // namespace tavro::sysapi
