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
// thread's nesting depth lives in a thread-specific slot of the shared key, so
// entering and leaving take no lock.
struct Gate {
  std::atomic<bool> exiting{false};
  std::atomic<unsigned long> exit_thread{0};
  std::atomic<int> inside{0};  // threads with a depth above zero
  pthread_key_t depth_key{};
};

constexpr const char* kCapsuleName = "tavro._native_exit_gate";
Gate* g_gate = nullptr;  // this module's pointer to the shared gate

// How long the exit hook waits for other threads to leave the modules.
constexpr auto kExitWait = std::chrono::seconds(3);

unsigned long this_thread() noexcept { return PyThread_get_thread_ident(); }

std::intptr_t depth(Gate& g) noexcept {
  return reinterpret_cast<std::intptr_t>(pthread_getspecific(g.depth_key));
}

void set_depth(Gate& g, std::intptr_t d) noexcept {
  pthread_setspecific(g.depth_key, reinterpret_cast<void*>(d));
}

int others_inside(Gate& g) noexcept { return g.inside.load() - (depth(g) > 0 ? 1 : 0); }

// The exit hook: close the gate, then give the other threads time to reach a
// safe point and park there.
void close_gate() {
  Gate* g = g_gate;
  if (!g) return;
  g->exit_thread.store(this_thread());
  g->exiting.store(true);
  auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (others_inside(*g) > 0 && std::chrono::steady_clock::now() < deadline) {
    PyThreadState* st = PyEval_SaveThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    PyEval_RestoreThread(st);
  }
}

}  // namespace

void park_thread_for_exit() noexcept {
  for (;;) ::pause();
}

bool interpreter_finalizing() noexcept { return _Py_IsFinalizing() != 0; }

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
  if (pthread_key_create(&g->depth_key, nullptr) != 0) {
    delete g;
    throw std::bad_alloc();
  }
  PyObject* cap = PyCapsule_New(g, kCapsuleName, nullptr);
  if (!cap) throw nb::python_error();
  pkg.attr("_native_exit_gate") = nb::steal(cap);
  g_gate = g;
  nb::object hook = nb::cpp_function([]() { close_gate(); }, nb::name("_close_native_exit_gate"));
  nb::module_::import_("atexit").attr("register")(hook);
}

namespace exit_gate {

void enter() noexcept {
  Gate* g = g_gate;
  if (!g) return;
  std::intptr_t d = depth(*g);
  if (d == 0) g->inside.fetch_add(1);
  set_depth(*g, d + 1);
}

void leave() noexcept {
  Gate* g = g_gate;
  if (!g) return;
  std::intptr_t d = depth(*g);
  if (d <= 0) return;
  set_depth(*g, d - 1);
  if (d == 1) g->inside.fetch_sub(1);
}

void park() noexcept {
  if (Gate* g = g_gate) {
    if (depth(*g) > 0) g->inside.fetch_sub(1);
    set_depth(*g, 0);
  }
  park_thread_for_exit();
}

void park_if_exiting(bool gil_held) noexcept {
  Gate* g = g_gate;
  if (!g || !g->exiting.load(std::memory_order_acquire)) return;
  if (g->exit_thread.load() == this_thread()) return;  // the thread running the exit goes on
  if (gil_held) PyEval_SaveThread();
  park();
}

}  // namespace exit_gate
}  // namespace tavro
