#include "common/exit_safety.hpp"

#include <pthread.h>
#include <pythread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <thread>

namespace tavro {

namespace nb = nanobind;

namespace {

// One per process, shared by every tavro module through a capsule on the tavro
// package: a thread may be inside functions of several modules at once. Each
// thread keeps, in a thread-specific slot of the shared key, its nesting depth
// and whether its outermost call began after the gate closed; entering and
// leaving take no lock.
struct Gate {
  std::atomic<bool> closed{false};    // the exit hook has run
  std::atomic<bool> park_old{false};  // calls that outlived the hook's wait park
  std::atomic<int> inside_old{0};     // threads inside a call begun before closing
  std::atomic<unsigned long> exit_thread{0};  // the thread that ran the exit hook
  unsigned long main_thread = 0;              // finalises when no exit hook ran
  pthread_key_t slot_key{};
  // The threading.Thread objects alive when the gate closed (a frozenset, kept
  // for good), read and written with the GIL held.
  PyObject* threads_at_close = nullptr;
};

constexpr const char* kCapsuleName = "tavro._native_exit_gate";
Gate* g_gate = nullptr;  // this module's pointer to the shared gate

// How long the exit hook lets calls already under way finish, and then how long
// it waits for those still running to reach a safe point and park (a thread in
// a Python call, a socket read say, gets there when that call returns).
constexpr auto kFinishWait = std::chrono::milliseconds(500);
constexpr auto kParkWait = std::chrono::milliseconds(3000);

unsigned long this_thread() noexcept { return PyThread_get_thread_ident(); }

// The thread's slot: depth * 2, plus 1 when its outermost call began after the
// gate closed.
struct Slot {
  std::intptr_t depth;
  bool late;
};

Slot slot(Gate& g) noexcept {
  auto v = reinterpret_cast<std::intptr_t>(pthread_getspecific(g.slot_key));
  return {v >> 1, (v & 1) != 0};
}

void set_slot(Gate& g, Slot s) noexcept {
  pthread_setspecific(g.slot_key, reinterpret_cast<void*>((s.depth << 1) | (s.late ? 1 : 0)));
}

// Threads other than this one inside a call begun before the gate closed.
int others_inside(Gate& g) noexcept {
  Slot me = slot(g);
  return g.inside_old.load() - (me.depth > 0 && !me.late ? 1 : 0);
}

// Waits, the GIL released, until no other thread is inside a call begun before
// the gate closed, or until `limit` has passed. True when none is.
bool wait_for_old_calls(Gate& g, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (others_inside(g) > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    PyThreadState* st = PyEval_SaveThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    take_gil_back(st);
  }
  return true;
}

// The exit hook: close the gate, give the calls under way a moment to finish,
// then have those that do not (long transfers and the like) park at their next
// safe point, and wait until they have. Calls begun from now on, by the host's
// later exit hooks, run on: parking them could stop a thread such a hook waits
// for.
void close_gate() {
  Gate* g = g_gate;
  if (!g) return;
  g->exit_thread.store(this_thread());
  if (!g->threads_at_close) {
    // Objects, not identifiers: a thread started later may reuse an ident.
    try {
      nb::object threads = nb::module_::import_("threading").attr("enumerate")();
      g->threads_at_close = PyFrozenSet_New(threads.ptr());
      if (!g->threads_at_close) PyErr_Clear();
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("recording the threads at exit");
    }
  }
  g->closed.store(true);
  if (wait_for_old_calls(*g, kFinishWait)) return;
  g->park_old.store(true);
  wait_for_old_calls(*g, kParkWait);
}

// Was the calling thread (a threading.Thread) alive when the gate closed? The
// GIL held; false when that cannot be told.
bool ran_before_close(Gate& g) noexcept {
  if (!g.threads_at_close) return false;
  PyObject* name = PyUnicode_FromString("threading");
  if (!name) {
    PyErr_Clear();
    return false;
  }
  PyObject* threading = PyImport_GetModule(name);
  Py_DECREF(name);
  if (!threading) {
    PyErr_Clear();
    return false;
  }
  PyObject* current = PyObject_CallMethod(threading, "current_thread", nullptr);
  Py_DECREF(threading);
  if (!current) {
    PyErr_Clear();
    return false;
  }
  int found = PySet_Contains(g.threads_at_close, current);
  Py_DECREF(current);
  if (found < 0) PyErr_Clear();
  return found == 1;
}

}  // namespace

bool interpreter_finalizing() noexcept { return _Py_IsFinalizing() != 0; }

namespace {

// An error raised by a signal handler while a blocking call waited with the GIL
// released: kept for this thread until the module function raises it.
struct DeferredError {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};
thread_local DeferredError t_deferred;

}  // namespace

bool signal_handler_raised() noexcept {
  if (interpreter_finalizing()) return false;
  PyGILState_STATE st;
  try {
    st = PyGILState_Ensure();
  } catch (...) {
    // Finalisation began meanwhile and the interpreter ends this thread: park
    // it (see take_gil_back), the unwind stopped here.
    exit_gate::park();
  }
  bool raised = PyErr_CheckSignals() != 0;
  if (raised) {
    if (!t_deferred.type) {
      PyErr_Fetch(&t_deferred.type, &t_deferred.value, &t_deferred.traceback);
    } else {
      PyErr_Clear();  // the first one wins
    }
  }
  PyGILState_Release(st);
  return raised;
}

bool restore_deferred_error() noexcept {
  if (!t_deferred.type) return false;
  PyErr_Restore(t_deferred.type, t_deferred.value, t_deferred.traceback);
  t_deferred = DeferredError{};
  return true;
}

void take_gil_back(PyThreadState* state) noexcept {
  // Finalisation may begin between this test and the GIL being granted (a
  // thread that began its call after the exit hook ran is not waited for), so
  // the test only spares the common case a doomed wait.
  if (interpreter_finalizing() && !exit_gate::is_exit_thread()) exit_gate::park();
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    // The interpreter ending this thread (pthread_exit's forced unwind). It
    // holds no GIL here; the handler never ends, so the unwind never goes on.
    exit_gate::park();
  }
}

void install_exit_gate() {
  if (g_gate) return;
  nb::object pkg = nb::module_::import_("tavro");
  if (nb::hasattr(pkg, "_native_exit_gate")) {
    nb::object cap = pkg.attr("_native_exit_gate");
    void* p = PyCapsule_GetPointer(cap.ptr(), kCapsuleName);
    if (!p) throw nb::python_error();
    g_gate = static_cast<Gate*>(p);
    return;
  }
  // Never freed: threads may still look at it while the process ends.
  Gate* g = new Gate();
  if (pthread_key_create(&g->slot_key, nullptr) != 0) {
    delete g;
    throw std::bad_alloc();
  }
  g->main_thread = nb::cast<unsigned long>(
      nb::module_::import_("threading").attr("main_thread")().attr("ident"));
  PyObject* cap = PyCapsule_New(g, kCapsuleName, nullptr);
  if (!cap) throw nb::python_error();
  pkg.attr("_native_exit_gate") = nb::steal(cap);
  g_gate = g;
  nb::object hook = nb::cpp_function([]() { close_gate(); }, nb::name("_native_exit_gate_close"));
  if (nb::hasattr(pkg, "_close_native_exit_gate")) {
    // The package runs it from the exit hook it registered when first imported.
    pkg.attr("_native_exit_gate_close") = hook;
  } else {
    nb::module_::import_("atexit").attr("register")(hook);
  }
}

namespace exit_gate {

void enter() noexcept {
  Gate* g = g_gate;
  if (!g) return;
  Slot s = slot(*g);
  if (s.depth == 0) {
    s.late = g->closed.load();
    if (!s.late) g->inside_old.fetch_add(1);
  }
  ++s.depth;
  set_slot(*g, s);
}

void leave() noexcept {
  Gate* g = g_gate;
  if (!g) return;
  Slot s = slot(*g);
  if (s.depth <= 0) return;
  if (--s.depth == 0) {
    if (!s.late) g->inside_old.fetch_sub(1);
    s.late = false;
  }
  set_slot(*g, s);
}

void park() noexcept {
  if (Gate* g = g_gate) {
    Slot s = slot(*g);
    if (s.depth > 0 && !s.late) g->inside_old.fetch_sub(1);
    set_slot(*g, {0, false});
  }
  park_thread_for_exit();
}

bool is_exit_thread() noexcept {
  Gate* g = g_gate;
  if (!g) return false;
  unsigned long e = g->exit_thread.load();
  return (e ? e : g->main_thread) == this_thread();
}

void admit() noexcept {
  Gate* g = g_gate;
  if (!g || !g->closed.load()) return;
  Slot s = slot(*g);
  if (s.depth > 0) {
    park_if_exiting(true);  // a nested call: its outermost one decides
    return;
  }
  if (is_exit_thread()) return;
  if (interpreter_finalizing() || ran_before_close(*g)) {
    PyEval_SaveThread();
    park();
  }
}

void park_if_exiting(bool gil_held) noexcept {
  Gate* g = g_gate;
  if (!g || !g->park_old.load(std::memory_order_acquire)) return;
  Slot s = slot(*g);
  if (s.depth == 0 || s.late || is_exit_thread()) return;
  if (gil_held) PyEval_SaveThread();
  park();
}

}  // namespace exit_gate
}  // namespace tavro
