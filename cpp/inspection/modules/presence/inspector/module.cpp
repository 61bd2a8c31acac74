// The module: host aliases, the PresenceInspector class and its registration.
#include <nanobind/nanobind.h>

#include "presence.hpp"

namespace tavro::presence {

SelfModule self;

namespace {

// ---------------------------------------------------------------------------
// Declarations: for argument errors (nb::sig), for inspect.signature() (the
// names a reader of the host module knows) and for the generated stubs. The
// stub's class line imports numpy, Sequence and Any.
// ---------------------------------------------------------------------------

const char* const kClassStub =
    "import numpy\n"
    "from collections.abc import Sequence\n"
    "from typing import Any\n"
    "class PresenceInspector(BaseInspector)";

const char* const kClassDoc =
    "Presence/absence inspection against an averaged template of good images.\n"
    "\n"
    "``teach`` learns the template and an automatic threshold from a few good\n"
    "images, ``inspect`` judges one image OK (defect score not above the\n"
    "threshold) or NG, and ``calibrate_threshold`` replaces the threshold using\n"
    "good and defect images. Everything learnt lives in the ModelState, so one\n"
    "instance serves any number of products.";

const char* const kTeachDoc =
    "Learn the template and threshold of a product from good images.\n"
    "\n"
    "``config`` may hold \"template_size\" (default: the image module's\n"
    "TEMPLATE_SIZE), \"sigma\" (default 3.0) and \"product_id\" (default\n"
    "\"unknown\"). Raises ValueError for an empty list, and the image check's\n"
    "error for an unusable image.";
const char* const kTeachSig =
    "def teach(self, images: collections.abc.Sequence[numpy.ndarray], config: dict[str, typing.Any]) -> "
    "tavro.inspection.base.ModelState";
const char* const kTeachShown =
    "def teach(self, images: Sequence[np.ndarray], config: dict[str, Any]) -> ModelState";
const char* const kTeachStub =
    "def teach(self, images: Sequence[numpy.ndarray], config: dict[str, Any]) -> ModelState";

const char* const kInspectDoc =
    "Judge one image against a taught model.\n"
    "\n"
    "Returns an InspectionResult: OK when the defect score is not above the\n"
    "threshold, else NG; an error result when the product is not taught yet.\n"
    "The overlay (Base64 JPEG heat-map) is drawn unless ``with_overlay`` is false.";
const char* const kInspectSig =
    "def inspect(self, image: numpy.ndarray, model_state: tavro.inspection.base.ModelState | None, *, "
    "with_overlay: bool = True) -> tavro.schemas.common.InspectionResult";
const char* const kInspectShown =
    "def inspect(self, image: np.ndarray, model_state: ModelState | None, *, with_overlay: bool = True) "
    "-> InspectionResult";
const char* const kInspectStub =
    "def inspect(self, image: numpy.ndarray, model_state: ModelState | None, *, with_overlay: bool = True) "
    "-> InspectionResult";

const char* const kCalibrateDoc =
    "Replace the threshold of a taught model using good and defect images.\n"
    "\n"
    "The threshold comes from the anomaly module's ``calibrate_with_defects``;\n"
    "``params`` is replaced by a copy with \"calibration\" (its metrics) and\n"
    "\"n_defect\". The template is kept. Returns the model state passed in.";
const char* const kCalibrateSig =
    "def calibrate_threshold(self, model_state: tavro.inspection.base.ModelState, "
    "good_images: list[numpy.ndarray], defect_images: list[numpy.ndarray]) -> tavro.inspection.base.ModelState";
const char* const kCalibrateShown =
    "def calibrate_threshold(self, model_state: ModelState, good_images: list[np.ndarray], "
    "defect_images: list[np.ndarray]) -> ModelState";
const char* const kCalibrateStub =
    "def calibrate_threshold(self, model_state: ModelState, good_images: list[numpy.ndarray], "
    "defect_images: list[numpy.ndarray]) -> ModelState";

}  // namespace

void define_class(nb::module_& m) {
  using namespace nb::literals;

  nb::object teach_fn = nb::cpp_function(
      exit_safe<&teach>,
      nb::sig(kTeachSig), "self"_a.none(), "images"_a.none(), "config"_a.none(), kTeachDoc);
  nb::object inspect_fn = nb::cpp_function(
      exit_safe<&inspect>,
      nb::sig(kInspectSig), "self"_a.none(), "image"_a.none(), "model_state"_a.none(), nb::kw_only(),
      "with_overlay"_a.none() = true, kInspectDoc);
  nb::object calibrate_fn = nb::cpp_function(
      exit_safe<&calibrate_threshold>,
      nb::sig(kCalibrateSig), "self"_a.none(), "model_state"_a.none(), "good_images"_a.none(), "defect_images"_a.none(),
      kCalibrateDoc);

  nb::dict ns;
  ns["__doc__"] = kClassDoc;
  ns["__nb_signature__"] = kClassStub;
  ns["name"] = "presence";
  ns["teach"] = signed_function(teach_fn, kTeachShown, kTeachStub);
  ns["inspect"] = signed_function(inspect_fn, kInspectShown, kInspectStub);
  ns["calibrate_threshold"] = signed_function(calibrate_fn, kCalibrateShown, kCalibrateStub);
  nb::object cls = make_class(m, "PresenceInspector", nb::make_tuple(m.attr("BaseInspector")), ns);
  // The registry's class decorator, applied once; its result is the class to bind.
  m.attr("PresenceInspector") = host_attr("tavro.inspection.registry", "register")(cls);
}

}  // namespace tavro::presence

NB_MODULE(inspector, m) {
  using namespace tavro;
  using namespace tavro::presence;
  self.bind(m);
  m.doc() =
      "Presence/absence inspection: teaches a product from a few good images (an averaged\n"
      "template and an automatic threshold), judges each image OK or NG by how far it departs\n"
      "from the template, and recalibrates the threshold with images of the fault.";
  init_names();

  // Host modules and records, read back through the module at every call.
  m.attr("detector") = import("tavro.inspection.modules.presence.detector");
  m.attr("overlay_render") = import("tavro.inspection.modules.presence.overlay");
  m.attr("anomaly_detector") = import("tavro.inspection.modules.anomaly.detector");
  m.attr("validate_image") = host_attr("tavro.utils.imaging", "validate_image");
  m.attr("BaseInspector") = host_attr("tavro.inspection.base", "BaseInspector");
  m.attr("ModelState") = host_attr("tavro.inspection.base", "ModelState");
  m.attr("InspectionResult") = host_attr("tavro.schemas.common", "InspectionResult");
  m.attr("Verdict") = host_attr("tavro.schemas.common", "Verdict");

  define_class(m);
  // Last: every function defined above gets its inspect.Signature.
  tavro::sign_functions(m);
}
