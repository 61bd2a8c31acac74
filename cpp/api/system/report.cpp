// The status report served at GET /system: inference devices, camera set-up,
// sinks, weights readiness, engine state and product information, gathered in
// one request for the status badges of the user interface.
//
// The camera is never enumerated (that disturbs a camera that is acquiring) and
// no model is opened: the report only reads the configuration, the runner
// caches, the cached PyTorch probe and a weights status that tests files.
#include "api/system/system.hpp"

namespace tavro::sysapi {
namespace {

const char* const kSystemDoc =
    "The status report: {onnx, torch, camera, sinks, models, running, about}.\n\n"
    "Reads the configuration and the run engine through the application context, the\n"
    "inference devices from the sessions already open and the weights status; it never\n"
    "opens a model or enumerates a camera.";

nb::dict about() {
  nb::object host = import("tavro");
  nb::object platform = import("platform");
  nb::dict out;
  out["product"] = host.attr("PRODUCT_NAME");
  out["version"] = host.attr("__version__");
  out["vendor"] = host.attr("VENDOR_NAME");
  out["contact"] = host.attr("CONTACT_EMAIL");
  out["homepage"] = host.attr("HOMEPAGE");
  out["python"] = platform.attr("python_version")();
  nb::object os_name = platform.attr("system")();
  nb::object os_release = platform.attr("release")();
  PyObject* both = PyUnicode_FromFormat("%S %S", os_name.ptr(), os_release.ptr());
  if (!both) raise_pending();
  out["platform"] = nb::steal(both);
  out["executable"] = host_attr("sys", "executable");
  return out;
}

bool is_mapping(nb::handle obj) {
  if (PyDict_Check(obj.ptr())) return true;
  int r = PyObject_IsInstance(obj.ptr(), host_attr("collections.abc", "Mapping").ptr());
  if (r < 0) raise_pending();
  return r == 1;
}

// {"ready": n, "total": m} from tavro.weights.status(); any ordinary failure
// while reading or counting gives zeros, never a failed report.
nb::dict weights_count(nb::handle weights) {
  Py_ssize_t ready = 0;
  Py_ssize_t total = 0;
  try {
    nb::object status = weights.attr("status")();
    for (nb::handle entry : status.attr("values")()) {
      if (truthy(entry.attr("get")("ready"))) ++ready;
    }
    total = static_cast<Py_ssize_t>(nb::len(status));
  } catch (nb::python_error& e) {
    if (!is_ordinary(e)) throw;
    ready = 0;
    total = 0;
  }
  nb::dict out;
  out["ready"] = nb::int_(ready);
  out["total"] = nb::int_(total);
  return out;
}

nb::dict report() {
  nb::object weights = import("tavro.weights");
  nb::object get_context = host_attr("tavro.deps", "get_context");
  nb::object ctx = get_context();

  nb::object camera = nb::dict();
  nb::object sinks = nb::list();
  nb::object config = ctx.attr("config");
  if (truthy(config)) {
    nb::object io = config.attr("io");
    nb::object section = io.attr("get")("camera");
    nb::object listed = io.attr("get")("sinks");
    if (truthy(section)) camera = section;
    if (truthy(listed)) sinks = listed;
  }
  nb::dict models = weights_count(weights);

  nb::dict out;
  out["onnx"] = self.call("_onnx_device");
  out["torch"] = self.call("_torch");
  nb::dict cam;
  cam["driver"] = camera.attr("get")("driver", "file");
  cam["configured"] = nb::bool_(truthy(camera));
  out["camera"] = cam;
  nb::list types;
  for (nb::handle sink : sinks) {
    if (is_mapping(sink)) types.append(sink.attr("get")("type"));
  }
  out["sinks"] = types;
  out["models"] = models;
  nb::object engine = ctx.attr("engine");
  out["running"] = nb::bool_(truthy(engine) && truthy(engine.attr("is_running")()));
  out["about"] = self.call("_about");
  return out;
}

// The handler registered for GET /system. The web framework reads an
// endpoint's signature (parameters and return annotation) to build the route
// and its schema, so the handler is a callable object that carries a proper
// ``__signature__`` (no parameters, returns dict) and the name and docstring
// of a function.
struct Endpoint {};

}  // namespace

void register_report(nb::module_& m) {
  m.def("_about", exit_safe<&about>, nb::sig("def _about() -> tavro.schemas.reports.AboutReport"),
        "Product and environment: {product, version, vendor, contact, homepage, python,\n"
        "platform, executable}, read afresh on every call.");

  nb::class_<Endpoint>(m, "_Endpoint", nb::dynamic_attr(),
                       "A route handler with the signature of a plain function.")
      .def("__call__", [](Endpoint&) { return exit_safe<&report>(); }, nb::sig("def __call__(self) -> tavro.schemas.reports.SystemReport"),
           kSystemDoc);
  nb::object endpoint = nb::cast(Endpoint{}, nb::rv_policy::move);
  nb::object inspect = import("inspect");
  nb::object signature = inspect.attr("Signature")(nb::list(),
                                                   nb::arg("return_annotation") = builtin("dict"));
  nb::setattr(endpoint, "__name__", nb::str("system"));
  nb::setattr(endpoint, "__qualname__", nb::str("system"));
  nb::setattr(endpoint, "__module__", m.attr("__name__"));
  nb::setattr(endpoint, "__doc__", nb::str(kSystemDoc));
  nb::setattr(endpoint, "__signature__", signature);
  m.attr("system") = endpoint;

  nb::list tags;
  tags.append("system");
  nb::object router =
      host_attr("fastapi", "APIRouter")(nb::arg("prefix") = "/system", nb::arg("tags") = tags);
  router.attr("get")("")(endpoint);
  m.attr("router") = router;
}

}  // namespace tavro::sysapi
