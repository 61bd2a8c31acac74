// Whether PyTorch can be used and whether it sees a GPU, measured once per
// process: the import takes seconds and sets up a GPU context, so the result is
// kept in a one-entry cache (``_torch.cache_clear()`` forgets it).
#include "api/system/system.hpp"

namespace tavro::sysapi {
namespace {

constexpr Py_ssize_t kErrorChars = 200;

nb::dict base_report(bool available, const char* device, nb::handle version, nb::handle gpu_name) {
  nb::dict out;
  out["available"] = nb::bool_(available);
  out["device"] = device;
  out["version"] = version;
  out["gpu_name"] = gpu_name;
  return out;
}

// The text of an error, cut to its first 200 characters. An error whose text
// cannot be made is described by its type's name.
nb::object error_text(const nb::python_error& e) {
  nb::object text;
  try {
    text = str_of(e.value());
  } catch (nb::python_error& inner) {
    if (!is_ordinary(inner)) throw;
    text = nb::getattr(e.type(), "__name__", nb::str("error"));
    if (!PyUnicode_Check(text.ptr())) text = nb::str("error");
  }
  PyObject* cut = PyUnicode_Substring(text.ptr(), 0, kErrorChars);
  if (!cut) raise_pending();
  return nb::steal(cut);
}

nb::dict broken(const nb::python_error& e) {
  nb::str empty("");
  nb::dict out = base_report(false, "broken", empty, empty);
  out["error"] = error_text(e);
  return out;
}

nb::dict torch_probe() {
  nb::str empty("");
  // Looked up without importing it; a lookup that fails (a "torch" entry in
  // sys.modules without a spec, a broken finder) reports PyTorch as broken.
  nb::object spec;
  try {
    spec = host_attr("importlib.util", "find_spec")("torch");
  } catch (nb::python_error& e) {
    if (!is_ordinary(e)) throw;
    return broken(e);
  }
  if (spec.is_none()) return base_report(false, "none", empty, empty);

  nb::object torch;
  try {
    torch = host_attr("importlib", "import_module")("torch");
  } catch (nb::python_error& e) {
    if (!is_ordinary(e)) throw;
    return broken(e);
  }

  nb::object name = empty;
  bool cuda = false;
  try {
    nb::object torch_cuda = torch.attr("cuda");
    cuda = truthy(torch_cuda.attr("is_available")());
    if (cuda) name = torch_cuda.attr("get_device_name")(0);
  } catch (nb::python_error& e) {
    if (!is_ordinary(e)) throw;
    cuda = false;
  }
  nb::object version = empty;
  try {
    version = torch.attr("__version__");
  } catch (nb::python_error& e) {
    if (!is_ordinary(e)) throw;
  }
  return base_report(true, cuda ? "gpu" : "cpu", version, name);
}

}  // namespace

void register_torch(nb::module_& m) {
  nb::object probe = nb::cpp_function(
      exit_safe<&torch_probe>, nb::scope(m), nb::name("_torch"),
      nb::sig("def _torch() -> dict[str, typing.Any]"),
      "Whether PyTorch is usable: {available, device, version, gpu_name[, error]}.\n\n"
      "device is \"gpu\", \"cpu\", \"none\" (not installed) or \"broken\" (its import failed;\n"
      "error holds the first 200 characters of the failure). Computed on the first call and\n"
      "kept for the life of the process; never raises for a missing or broken PyTorch.");
  nb::object cache = host_attr("functools", "lru_cache")(nb::arg("maxsize") = 1);
  m.attr("_torch") = cache(probe);
}

}  // namespace tavro::sysapi
