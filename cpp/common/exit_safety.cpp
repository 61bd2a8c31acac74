#include "common/exit_safety.hpp"

#include <pythread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tavro {

namespace nb = nanobind;

namespace {

// One per process, shared by every tavro module through a capsule on the tavro
// package: a thread may be inside functions of several modules at once.
struct Gate {
  std::atomic<bool> exiting{false};
  std::atomic<unsigned long> exit_thread{0};
  std::mutex mu;  // guards `depth`; held only for a map update, never around a wait
  std::unordered_map<unsigned long, int> depth;
};

constexpr const char* kCapsuleName = "tavro._native_exit_gate";
Gate* g_gate = nullptr;  // this module's pointer to the shared gate

// How long the exit hook waits for other threads to leave the modules.
constexpr auto kExitWait = std::chrono::seconds(3);

unsigned long this_thread() noexcept { return PyThread_get_thread_ident(); }

int others_inside(Gate& g, unsigned long me) {
  std::lock_guard<std::mutex> lock(g.mu);
  int n = 0;
  for (const auto& [tid, d] : g.depth) n += (tid != me && d > 0);
  return n;
}

// The exit hook: close the gate, then give the other threads time to reach a
// safe point and park there.
void close_gate() {
  Gate* g = g_gate;
  if (!g) return;
  unsigned long me = this_thread();
  g->exit_thread.store(me);
  g->exiting.store(true);
  auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (others_inside(*g, me) > 0 && std::chrono::steady_clock::now() < deadline) {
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
  std::lock_guard<std::mutex> lock(g->mu);
  ++g->depth[this_thread()];
}

void leave() noexcept {
  Gate* g = g_gate;
  if (!g) return;
  std::lock_guard<std::mutex> lock(g->mu);
  auto it = g->depth.find(this_thread());
  if (it != g->depth.end() && --it->second <= 0) g->depth.erase(it);
}

void park() noexcept {
  if (Gate* g = g_gate) {
    std::lock_guard<std::mutex> lock(g->mu);
    g->depth.erase(this_thread());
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
