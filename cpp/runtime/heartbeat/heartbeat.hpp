// tavro.runtime.heartbeat: a periodic liveness signal from a daemon thread.
#pragma once

#include "common/interop.hpp"

namespace tavro::heartbeat {

extern SelfModule self;

// The body of the beat thread and the stop request, written against the
// interpreter's C API with no C++ object alive across a call into Python.
// Both run on the beat thread (stop() from inside the callback), which the
// interpreter may end at any moment during its own shutdown; they then park
// the thread instead of unwinding it. New reference, or NULL with an error.
PyObject* run_beats(PyObject* hb);
PyObject* request_stop(PyObject* hb);

}  // namespace tavro::heartbeat
