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
// the interpreter's other exit hooks, marks the process as exiting and waits (a
// few seconds at most, the GIL released) until no other thread is inside one of
// the modules' functions. A thread inside one parks for good at its next safe
// point: where it releases the GIL (ReleaseGil) or enters a module function
// (exit_safe). It holds no GIL there and its stack is never unwound; the process
// exit takes it along. A forced unwind that still starts inside a Python call
// ends at the function's boundary, where the thread parks too.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace tavro {

// Sleeps until the process ends. Never returns.
[[noreturn]] void park_thread_for_exit() noexcept;

// True once the interpreter has started to finalise.
bool interpreter_finalizing() noexcept;

// Joins the process-wide gate (shared by all tavro modules) and installs the exit
// hook once per process. Called at module initialisation, with the GIL held.
void install_exit_gate();

namespace exit_gate {
// Called on entry to and exit from a module function (the GIL held).
void enter() noexcept;
void leave() noexcept;
// Parks the calling thread, GIL released, if the process is exiting and the
// thread is not the one running the exit. `gil_held` says whether it must first
// release the GIL.
void park_if_exiting(bool gil_held) noexcept;
// Forgets the thread and parks it. Never returns.
[[noreturn]] void park() noexcept;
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
    if (interpreter_finalizing()) exit_gate::park();
    PyEval_RestoreThread(state_);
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
    exit_gate::park_if_exiting(true);
    Scope scope;
    try {
      return Fn(std::forward<A>(args)...);
    } catch (...) {
      // The interpreter ending this thread at exit (a forced unwind, caught here
      // without binding it to a reference); any other exception goes on.
      if (interpreter_finalizing()) exit_gate::park();
      throw;
    }
  }
};

template <auto Fn>
inline constexpr auto exit_safe = &ExitSafe<Fn>::call;

}  // namespace tavro
