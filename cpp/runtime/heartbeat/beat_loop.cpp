// The beat thread: time stamp, callback, timed wait on the stop event, until
// the event is set. Written in the interpreter's C API with every reference
// counted by hand, so that no destructor and no catch-all stands between a
// Python call and the catch below.
//
// Why: while the interpreter shuts down, a daemon thread that wants the GIL
// back is ended on the spot by a forced unwind of its stack. A catch-all on
// the way (the binding layer's dispatcher has one) would swallow it and abort
// the process, and a destructor would touch Python objects without the GIL.
// So the forced unwind is caught here, first, and the thread is parked until
// the process exits; it holds no lock and touches nothing.
#include <cxxabi.h>
#include <unistd.h>

#include "runtime/heartbeat/heartbeat.hpp"

namespace tavro::heartbeat {

namespace {

// The log message of a failing callback ("heartbeat callback error").
const char* const kCallbackError = "하트비트 콜백 오류";

PyObject* call_method(PyObject* obj, const char* name) {
  return PyObject_CallMethod(obj, name, nullptr);
}

PyObject* call_method(PyObject* obj, const char* name, PyObject* arg) {
  PyObject* n = PyUnicode_FromString(name);
  if (!n) return nullptr;
  PyObject* r = PyObject_CallMethodOneArg(obj, n, arg);
  Py_DECREF(n);
  return r;
}

// A late-bound lookup (a lambda returning self.attr(...) or host_attr(...)) in
// this file's error-code style: a new reference, or nullptr with the error set.
template <typename Lookup>
PyObject* late(Lookup&& lookup) {
  try {
    return lookup().release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  }
}

// time.time(), looked up at each beat.
PyObject* wall_clock() {
  PyObject* time = late([] { return host_attr("time", "time"); });
  if (!time) return nullptr;
  PyObject* now = PyObject_CallNoArgs(time);
  Py_DECREF(time);
  return now;
}

// 1 when the stop event is set, 0 when not, -1 on error.
int stop_requested(PyObject* hb) {
  PyObject* event = PyObject_GetAttrString(hb, "_stop");
  if (!event) return -1;
  PyObject* r = call_method(event, "is_set");
  Py_DECREF(event);
  if (!r) return -1;
  int set = PyObject_IsTrue(r);
  Py_DECREF(r);
  return set;
}

// Logs the pending exception of the Exception family on the module's logger
// with its traceback, as `_log.exception(...)` inside an except block does.
int log_callback_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  PyObject* log = late([] { return self.attr("_log"); });
  if (!log) {
    Py_XDECREF(value);
    return -1;
  }
  PyObject* message = PyUnicode_FromString(kCallbackError);
  PyObject* previous = PyErr_GetHandledException();
  PyErr_SetHandledException(value);
  PyObject* r = message ? call_method(log, "exception", message) : nullptr;
  PyErr_SetHandledException(previous);
  Py_XDECREF(previous);
  Py_XDECREF(message);
  Py_DECREF(log);
  Py_XDECREF(value);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// One beat: the time stamp first (a failing callback still counts as a beat),
// then the callback with it. 0, or -1 with an error that ends the thread.
int beat(PyObject* hb) {
  PyObject* now = wall_clock();
  if (!now) return -1;
  int rc = PyObject_SetAttrString(hb, "_last_beat", now);
  Py_DECREF(now);
  if (rc < 0) return -1;
  PyObject* fn = PyObject_GetAttrString(hb, "_beat_fn");
  if (!fn) return -1;
  int wanted = PyObject_IsTrue(fn);
  if (wanted <= 0) {
    Py_DECREF(fn);
    return wanted;
  }
  PyObject* stamp = PyObject_GetAttrString(hb, "_last_beat");
  if (!stamp) {
    Py_DECREF(fn);
    return -1;
  }
  PyObject* r = PyObject_CallOneArg(fn, stamp);
  Py_DECREF(stamp);
  Py_DECREF(fn);
  if (r) {
    Py_DECREF(r);
    return 0;
  }
  // SystemExit, KeyboardInterrupt and the like end the thread.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
  return log_callback_error();
}

// The timed wait on the stop event (it releases the GIL while it waits). An
// interval beyond what a timed wait can take means: until stopped.
int wait_interval(PyObject* hb) {
  PyObject* interval = PyObject_GetAttrString(hb, "_interval");
  if (!interval) return -1;
  PyObject* longest = late([] { return host_attr("threading", "TIMEOUT_MAX"); });
  int too_long = longest ? PyObject_RichCompareBool(interval, longest, Py_GT) : -1;
  Py_XDECREF(longest);
  if (too_long < 0) {
    Py_DECREF(interval);
    return -1;
  }
  PyObject* event = PyObject_GetAttrString(hb, "_stop");
  if (!event) {
    Py_DECREF(interval);
    return -1;
  }
  PyObject* r = call_method(event, "wait", too_long ? Py_None : interval);
  Py_DECREF(event);
  Py_DECREF(interval);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

}  // namespace

PyObject* run_beats(PyObject* hb) {
  try {
    for (;;) {
      int stop = stop_requested(hb);
      if (stop < 0) return nullptr;
      if (stop) break;
      if (beat(hb) < 0 || wait_interval(hb) < 0) return nullptr;
    }
  } catch (...) {
    // Only the interpreter's ending of this thread at exit unwinds through here
    // (a forced unwind, caught without binding it); anything else goes on.
    if (interpreter_finalizing()) park_thread_for_exit();
    throw;
  }
  Py_RETURN_NONE;
}

PyObject* request_stop(PyObject* hb) {
  try {
    PyObject* event = PyObject_GetAttrString(hb, "_stop");
    if (!event) return nullptr;
    PyObject* r = call_method(event, "set");
    Py_DECREF(event);
    if (!r) return nullptr;
    Py_DECREF(r);
    PyObject* thread = PyObject_GetAttrString(hb, "_thread");
    if (!thread) return nullptr;
    if (thread == Py_None) {
      Py_DECREF(thread);
      Py_RETURN_NONE;
    }
    PyObject* current_thread = late([] { return host_attr("threading", "current_thread"); });
    PyObject* current = current_thread ? PyObject_CallNoArgs(current_thread) : nullptr;
    Py_XDECREF(current_thread);
    if (!current) {
      Py_DECREF(thread);
      return nullptr;
    }
    const bool own_thread = current == thread;
    Py_DECREF(current);
    if (own_thread) {
      // Called by the callback on the beat thread itself: it cannot wait for
      // itself; it ends when the callback returns (the event is set).
      Py_DECREF(thread);
      Py_RETURN_NONE;
    }
    PyObject* join = PyObject_GetAttrString(thread, "join");
    Py_DECREF(thread);
    if (!join) return nullptr;
    PyObject* args = PyTuple_New(0);
    PyObject* kwargs = Py_BuildValue("{s:d}", "timeout", 2.0);
    PyObject* joined = args && kwargs ? PyObject_Call(join, args, kwargs) : nullptr;
    Py_XDECREF(args);
    Py_XDECREF(kwargs);
    Py_DECREF(join);
    if (!joined) return nullptr;
    Py_DECREF(joined);
  } catch (...) {
    // Only the interpreter's ending of this thread at exit unwinds through here
    // (a forced unwind, caught without binding it); anything else goes on.
    if (interpreter_finalizing()) park_thread_for_exit();
    throw;
  }
  Py_RETURN_NONE;
}

}  // namespace tavro::heartbeat
