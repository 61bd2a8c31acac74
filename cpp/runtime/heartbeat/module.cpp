// The Heartbeat class. Its state lives in the instance's __dict__ (`_interval`,
// `_beat_fn`, `_thread`, `_stop`, `_last_beat`), so it reads, assigns and
// subclasses like the plain Python class a host expects; the beat thread is a
// threading.Thread the interpreter knows, with the native `_run` as its body.
#include "runtime/heartbeat/heartbeat.hpp"

namespace tavro::heartbeat {

// Given this extension module by self.bind in the module init below.
SelfModule self;

namespace {

using namespace nb::literals;

// Holds no C++ data: all state sits in the instance's __dict__, which the dynamic_attr option on
// the class provides.
struct Heartbeat {};

// Takes ownership of a new reference from a C API call; NULL means that call set a Python error,
// which raise_pending raises instead.
nb::object checked(PyObject* result) {
  if (!result) raise_pending();
  return nb::steal(result);
}

void init(nb::pointer_and_handle<Heartbeat> hb, nb::handle interval_s, nb::handle beat_fn) {
  // float() conversion, so 3 becomes 3.0 and 0.1 is raised to 0.2.
  nb::object interval = checked(PyNumber_Float(interval_s.ptr()));
  // Not greater than 0.2 (zero, negative, NaN): 0.2.
  if (!(PyFloat_AS_DOUBLE(interval.ptr()) > 0.2)) interval = nb::float_(0.2);
  // The steps that can fail (float conversion, creating the Event) come before the placement new,
  // so a failure leaves the instance unconstructed.
  nb::object stop_event = host_attr("threading", "Event")();
  new (hb.p) Heartbeat();
  nb::handle h = hb.h;
  nb::setattr(h, "_interval", interval);
  nb::setattr(h, "_beat_fn", beat_fn);
  // None until start() makes a thread; start() treats None like a finished thread.
  nb::setattr(h, "_thread", nb::none());
  nb::setattr(h, "_stop", stop_event);
  // 0.0 marks "no beat yet"; is_alive returns False while it holds.
  nb::setattr(h, "_last_beat", nb::float_(0.0));
}

void start(nb::pointer_and_handle<Heartbeat> hb) {
  nb::handle h = hb.h;
  nb::object running = nb::getattr(h, "_thread");
  // Only a thread that is still running makes this a no-op; a finished thread is replaced by a new
  // one.
  if (!running.is_none() && truthy(running.attr("is_alive")())) return;
  // A stop() from an earlier run leaves the event set; without clearing it the new thread would
  // end at once.
  nb::getattr(h, "_stop").attr("clear")();
  // Looking `_run` up on the instance lets a subclass override the body; daemon=True means
  // interpreter exit does not wait for the thread.
  nb::object thread = host_attr("threading", "Thread")(
      "target"_a = nb::getattr(h, "_run"), "name"_a = "heartbeat", "daemon"_a = true);
  nb::setattr(h, "_thread", thread);
  thread.attr("start")();
}

bool is_alive(nb::pointer_and_handle<Heartbeat> hb, nb::handle max_age_s) {
  nb::handle h = hb.h;
  nb::object last = nb::getattr(h, "_last_beat");
  nb::object never = nb::float_(0.0);
  // With no beat yet, the answer is False whatever `max_age_s` says.
  if (compare(last, never, Py_EQ)) return false;
  nb::object now = host_attr("time", "time")();
  // Example: interval 2.0 and no `max_age_s` give a limit of 6.0; last beat 100.0 and now 105.0
  // give an age of 5.0, so True; at now 107.0 it is False.
  nb::object age = checked(PyNumber_Subtract(now.ptr(), last.ptr()));
  nb::object limit;
  if (max_age_s.is_none()) {
    nb::object three = nb::int_(3);
    limit = checked(PyNumber_Multiply(three.ptr(), nb::getattr(h, "_interval").ptr()));
  } else {
    // Taken as given; any value that compares with the age works.
    limit = nb::borrow(max_age_s);
  }
  return compare(age, limit, Py_LE);
}

}  // namespace

}  // namespace tavro::heartbeat

NB_MODULE(heartbeat, m) {
  using namespace tavro;
  using namespace tavro::heartbeat;
  self.bind(m);
  m.doc() =
      "Heartbeat: a periodic liveness signal from a background thread, and a watchdog test\n"
      "that tells whether the latest beat is recent enough.";
  // The logger the class docstring names, kept as a module attribute.
  m.attr("_log") = host_attr("logging", "getLogger")("tavro.heartbeat");

  // is_weak_referenceable lets weakref.ref take instances.
  nb::class_<Heartbeat>(m, "Heartbeat", nb::dynamic_attr(), nb::is_weak_referenceable(),
                        "Calls `beat_fn(time_stamp)` every `interval_s` seconds (never below 0.2)\n"
                        "from a daemon thread named \"heartbeat\" and records the time of each beat.\n"
                        "A callback that raises is logged on \"tavro.heartbeat\" and the beats go on.")
      .def("__init__", &init, "interval_s"_a = 2.0, "beat_fn"_a = nb::none(),
           nb::sig("def __init__(self, interval_s: float = 2.0, "
                   "beat_fn: collections.abc.Callable[[float], None] | None = None) -> None"),
           "A stopped heartbeat. `interval_s` goes through float(); a value not above 0.2\n"
           "(zero, negative, NaN) becomes 0.2.")
      .def_prop_ro("last_beat",
                   [](nb::handle h) { return nb::getattr(h, "_last_beat"); },
                   nb::for_getter(nb::sig("def last_beat(self) -> float")),
                   "Wall-clock time of the latest beat in seconds since the epoch; 0.0 before the\n"
                   "first one.")
      .def("is_alive", &is_alive, "max_age_s"_a = nb::none(),
           nb::sig("def is_alive(self, max_age_s: float | None = None) -> bool"),
           "Whether the latest beat is at most `max_age_s` old (default: three intervals).\n"
           "False before the first beat; it does not look at the thread.")
      .def("start", &start, nb::sig("def start(self) -> None"),
           "Starts the beat thread, unless the one of the last start is still running.")
      .def("stop",
           [](nb::handle h) { return checked(request_stop(h.ptr())); },
           nb::sig("def stop(self) -> None"),
           "Asks the beat thread to end and waits for it at most 2.0 seconds. Called from\n"
           "the callback itself it only asks; the thread ends when the callback returns.")
      .def("_run",
           [](nb::handle h) { return checked(run_beats(h.ptr())); },
           nb::sig("def _run(self) -> None"),
           "The body of the beat thread: beat, call back, wait; until stopped.");
  // Last: every function defined above gets its inspect.Signature.
  tavro::sign_functions(m);
}
