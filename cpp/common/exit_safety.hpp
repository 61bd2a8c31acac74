// Native code on other threads while the interpreter shuts down.
//
// Once finalisation has begun, a thread that tries to take the GIL back is ended
// by the interpreter with pthread_exit(). On glibc that unwinds the thread's
// stack as a C++ exception: destructors then drop Python objects without the GIL
// (a socket closing on the way sets the interpreter's current thread to none
// under the finalising main thread), and nanobind's dispatcher would try to
// translate the unwind into a Python exception. Either crashes the process.
//
// So the modules close a gate before finalisation starts. An exit hook, run with
// the interpreter's other exit hooks, closes it and gives the module calls under
// way on other threads half a second to finish, the GIL released. A call that is
// still running then (a long transfer, say) parks its thread for good at its
// next safe point: where it releases the GIL (ReleaseGil) or enters a module
// function (exit_safe); the hook waits (a few seconds at most) until it has.
// The thread holds no GIL there and its stack is never unwound; the process
// exit takes it along. A thread that was running when the gate closed (a
// daemon thread that loops over module calls) parks at the entry of its next
// call: nothing waits for it any more, and a call it began could be cut off
// anywhere in a Python or library call that gives up the GIL, beyond reach of
// the safe points. Calls on the exit thread and on threads started after the
// gate closed run on, since a later exit hook of the host may wait for them.
// Once finalisation has begun, any thread but the one finalising parks where
// it takes the GIL back (take_gil_back), and a forced unwind that still starts
// inside a Python call ends at the module function's boundary, where the
// thread parks too.
#pragma once

#include <nanobind/nanobind.h>

#include <unistd.h>

#include <type_traits>
#include <utility>

namespace tavro {

// After a blocking call failed with EINTR (the GIL released): runs the
// interpreter's signal handlers, taking the GIL for that moment, as its own file
// functions do. True when a handler raised (Ctrl-C): the error is kept for this
// thread and the blocking call gives up (see files.hpp).
bool signal_handler_raised() noexcept;
// Puts back, as the pending error, one that a signal handler raised while this
// thread waited in a blocking call. The GIL must be held.
bool restore_deferred_error() noexcept;

// Sleeps until the process ends. Never returns. Defined in the header, so that
// it runs in the frame that calls it: parking the heartbeat thread from the
// catch handler of a forced unwind through a call into another file trips the
// address sanitizer's stack check when the process exits.
[[noreturn]] inline void park_thread_for_exit() noexcept {
  for (;;) ::pause();
}

// Takes the GIL back after PyEval_SaveThread(), as PyEval_RestoreThread does,
// on a thread that may be running while the interpreter finalises. Another
// thread than the finalising one is ended by the interpreter when it asks for
// the GIL then, at any moment up to having it; that forced unwind is caught
// here, before any frame of ours can run a destructor or end in terminate(),
// and the thread parks instead. Returns only with the GIL held.
void take_gil_back(PyThreadState* state) noexcept;

// True once the interpreter has started to finalise.
bool interpreter_finalizing() noexcept;

// Joins the process-wide gate (shared by all tavro modules) and installs the exit
// hook once per process. Called at module initialisation, with the GIL held.
void install_exit_gate();

namespace exit_gate {
// Called first on entry to a module function, the GIL held. Once the gate has
// closed, an outermost call on a thread that was already running then (a daemon
// thread still looping, say) parks here, before it has started anything; the
// exit thread and threads started later go on.
void admit() noexcept;
// Called on entry to and exit from a module function (the GIL held).
void enter() noexcept;
void leave() noexcept;
// Parks the calling thread, GIL released, if it is inside a module call that
// outlived the exit hook's wait. `gil_held` says whether it must first release
// the GIL.
void park_if_exiting(bool gil_held) noexcept;
// Forgets the thread and parks it. Never returns.
[[noreturn]] void park() noexcept;
// True on the thread that runs the interpreter's exit (and its finalisation).
bool is_exit_thread() noexcept;
}  // namespace exit_gate

// Releases the GIL for its scope, like nb::gil_scoped_release, but parks the
// thread instead of taking the GIL back once the process is exiting.
class ReleaseGil {
 public:
  ReleaseGil() noexcept : state_(PyEval_SaveThread()) { exit_gate::park_if_exiting(false); }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;
  ~ReleaseGil() noexcept {
    exit_gate::park_if_exiting(false);
    take_gil_back(state_);
  }

 private:
  PyThreadState* state_;
};

// Wraps a module function so that it takes part in the exit gate, and so that a
// forced unwind starting in a Python call it makes ends at this boundary.
//   m.def("name", exit_safe<&name>, ...)
template <auto Fn>
struct ExitSafe;

template <typename R, typename... A, R (*Fn)(A...)>
struct ExitSafe<Fn> {
  struct Scope {
    Scope() noexcept { exit_gate::enter(); }
    ~Scope() { exit_gate::leave(); }
  };
  static R call(A... args) {
    exit_gate::admit();
    Scope scope;
    try {
      if constexpr (std::is_void_v<R>) {
        Fn(std::forward<A>(args)...);
        raise_deferred();
      } else {
        R result = Fn(std::forward<A>(args)...);
        raise_deferred();
        return result;
      }
    } catch (nanobind::python_error&) {
      raise_deferred();
      throw;
    } catch (...) {
      // The interpreter ending this thread at exit (a forced unwind, caught here
      // without binding it to a reference); any other exception goes on.
      if (interpreter_finalizing() && !exit_gate::is_exit_thread()) exit_gate::park();
      raise_deferred();
      throw;
    }
  }

 private:
  // A Ctrl-C that interrupted a blocking call is the call's outcome.
  static void raise_deferred() {
    if (restore_deferred_error()) throw nanobind::python_error();
  }
};

template <auto Fn>
inline constexpr auto exit_safe = &ExitSafe<Fn>::call;

}  // namespace tavro
