// Which execution provider ONNX Runtime really uses, read from the sessions the
// model runners have already opened.
//
// The providers an installation declares available say nothing about what a
// session ends up on (a CUDA build falls back to the CPU when a GPU library is
// missing), so the device is taken only from a provider that an open session
// recorded; before any model is opened the answer is "unknown".
#include <nanobind/stl/string.h>

#include "api/system/system.hpp"

namespace tavro::sysapi {
namespace {

// Runner modules whose caches of open sessions are read, in probe order, and
// the names of their readers.
struct Runner {
  const char* module;
  const char* reader;
  const char* signature;
};
constexpr Runner kRunners[] = {
    {"tavro.inspection.modules.patchcore.backbone", "_read_patchcore_backbone",
     "def _read_patchcore_backbone() -> str"},
    {"tavro.inspection.detect.dfine_runner", "_read_dfine_runner", "def _read_dfine_runner() -> str"},
    {"tavro.inspection.modules.crane.runner", "_read_crane_runner", "def _read_crane_runner() -> str"},
};
constexpr std::size_t kRunnerCount = sizeof(kRunners) / sizeof(kRunners[0]);

// _from(module_path): the provider recorded by the first open runner of the
// module that has one, or "".
nb::object from_module(nb::handle module_path) {
  nb::object module;
  try {
    module = host_attr("importlib", "import_module")(module_path);
  } catch (nb::python_error& e) {
    if (!is_ordinary(e)) throw;
    return nb::str("");
  }
  nb::object cache = attr_or(module, "_CACHE", nb::none());
  if (!truthy(cache)) return nb::str("");
  nb::object empty = nb::str("");
  for (nb::handle runner : cache.attr("values")()) {
    nb::object provider = attr_or(runner, "provider", empty);
    if (truthy(provider)) return provider;
  }
  return empty;
}

nb::tuple provider_probes() {
  PyObject* tuple = PyTuple_New(kRunnerCount);
  if (!tuple) raise_pending();
  nb::tuple out = nb::steal<nb::tuple>(tuple);
  for (std::size_t i = 0; i < kRunnerCount; ++i)
    PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), self.attr(kRunners[i].reader).release().ptr());
  return out;
}

// A provider name that begins with one of the module's GPU prefixes (compared
// case-sensitively, as text). A provider that is not text counts as CPU.
bool is_gpu_provider(nb::handle provider) {
  if (!PyUnicode_Check(provider.ptr())) return false;
  for (nb::handle prefix : self.attr("_GPU_PREFIXES")) {
    Py_ssize_t hit = PyUnicode_Tailmatch(provider.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (hit < 0) raise_pending();
    if (hit) return true;
  }
  return false;
}

// sorted(set(providers))
nb::list sorted_distinct(nb::handle providers) {
  PyObject* set = PySet_New(providers.ptr());
  if (!set) raise_pending();
  nb::object owner = nb::steal(set);
  PyObject* list = PySequence_List(set);
  if (!list) raise_pending();
  nb::list out = nb::steal<nb::list>(list);
  if (PyList_Sort(list) != 0) raise_pending();
  return out;
}

nb::dict onnx_device() {
  nb::object ort = import("onnxruntime");
  // Every reader is asked, even after a hit; the first one that found a
  // provider decides.
  nb::object provider;
  for (nb::handle reader : self.call("_provider_probes")) {
    try {
      nb::object value = reader();
      if (!provider.is_valid() && truthy(value)) provider = std::move(value);
    } catch (nb::python_error& e) {
      if (!is_ordinary(e)) throw;
    }
  }
  nb::dict out;
  if (provider.is_valid()) {
    out["device"] = is_gpu_provider(provider) ? "gpu" : "cpu";
    out["provider"] = provider;
  } else {
    out["device"] = "unknown";
    out["provider"] = "";
  }
  out["version"] = ort.attr("__version__");
  out["build"] = sorted_distinct(ort.attr("get_available_providers")());
  return out;
}

}  // namespace

void register_probes(nb::module_& m) {
  // Names ONNX Runtime gives its GPU execution providers (CUDA, TensorRT,
  // DirectML, ROCm), matched as case-sensitive prefixes.
  m.attr("_GPU_PREFIXES") = nb::make_tuple("CUDA", "Tensorrt", "DML", "ROCm", "Dml", "ROCM");

  m.def("_from", exit_safe<&from_module>, nb::arg("module_path").none(),
        nb::sig("def _from(module_path: str) -> str"),
        "The provider recorded by the first open runner in the module's ``_CACHE``, or \"\".\n\n"
        "The module is imported by its dotted path (which opens no model); a module that\n"
        "cannot be imported, or has no usable ``_CACHE``, gives \"\".");
  for (std::size_t i = 0; i < kRunnerCount; ++i) {
    const char* module_path = kRunners[i].module;
    // Each reader is a module attribute of its own name; `_provider_probes`
    // collects them at call time.
    nb::cpp_function([module_path]() -> nb::object { return self.call("_from", module_path); },
                     nb::scope(m), nb::name(kRunners[i].reader), nb::sig(kRunners[i].signature),
                     "The provider recorded by this runner module's open sessions, or \"\".");
  }
  m.def("_provider_probes", exit_safe<&provider_probes>,
        nb::sig("def _provider_probes() -> tuple[typing.Callable[[], str], ...]"),
        "The readers of the runner modules, in probe order: the anomaly backbone, the object\n"
        "detector, the crane module. A new tuple on every call.");
  m.def("_onnx_device", exit_safe<&onnx_device>, nb::sig("def _onnx_device() -> dict[str, typing.Any]"),
        "What ONNX Runtime runs on: {device, provider, version, build}.\n\n"
        "device is \"gpu\" or \"cpu\" from the provider of the first runner that opened a\n"
        "session, \"unknown\" while none has; build lists the providers the installation\n"
        "declares, for information only.");
}

}  // namespace tavro::sysapi
