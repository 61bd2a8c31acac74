// The module: host aliases, the PresenceInspector class and its registration.
#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "presence.hpp"

namespace tavro::presence {

SelfModule self;

namespace {

// ---------------------------------------------------------------------------
// Declarations, each written once with the short type names of kTypes. From it
// are spelt the qualified text (nb::sig: argument errors), the text that
// inspect.signature() shows (the names a reader of the host module knows) and
// the stub's (whose class line imports numpy, Sequence and Any).
// ---------------------------------------------------------------------------

const char* const kClassStub =
    "import numpy\n"
    "from collections.abc import Sequence\n"
    "from typing import Any\n"
    "class PresenceInspector(BaseInspector)";

struct TypeName {
  const char* word;       // as written in the declarations below
  const char* qualified;  // for nb::sig
  const char* shown;      // for inspect.signature()
  const char* stub;       // for the stubs
};

constexpr TypeName kTypes[] = {
    {"Sequence", "collections.abc.Sequence", "Sequence", "Sequence"},
    {"ndarray", "numpy.ndarray", "np.ndarray", "numpy.ndarray"},
    {"Any", "typing.Any", "Any", "Any"},
    {"ModelState", "tavro.inspection.base.ModelState", "ModelState", "ModelState"},
    {"InspectionResult", "tavro.schemas.common.InspectionResult", "InspectionResult", "InspectionResult"},
};

enum Spelling { kQualified, kShown, kStub };

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// `decl` with every whole word of kTypes replaced by its spelling `how`.
std::string spell(const char* decl, Spelling how) {
  std::string out;
  const char* p = decl;
  while (*p) {
    if (!word_char(*p)) {
      out += *p++;
      continue;
    }
    const char* end = p;
    while (*end && word_char(*end)) ++end;
    std::string_view word(p, static_cast<std::size_t>(end - p));
    const char* replaced = nullptr;
    for (const TypeName& t : kTypes) {
      if (word == t.word) replaced = how == kQualified ? t.qualified : how == kShown ? t.shown : t.stub;
    }
    if (replaced) {
      out += replaced;
    } else {
      out.append(word);
    }
    p = end;
  }
  return out;
}

// The three spellings of one declaration, kept for the life of the process
// (nanobind and the signed callables read them when the class is made).
struct Declaration {
  std::string qualified, shown, stub;
  explicit Declaration(const char* decl)
      : qualified(spell(decl, kQualified)), shown(spell(decl, kShown)), stub(spell(decl, kStub)) {}
};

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
const char* const kTeach =
    "def teach(self, images: Sequence[ndarray], config: dict[str, Any]) -> ModelState";

const char* const kInspectDoc =
    "Judge one image against a taught model.\n"
    "\n"
    "Returns an InspectionResult: OK when the defect score is not above the\n"
    "threshold, else NG; an error result when the product is not taught yet.\n"
    "The overlay (Base64 JPEG heat-map) is drawn unless ``with_overlay`` is false.";
const char* const kInspect =
    "def inspect(self, image: ndarray, model_state: ModelState | None, *, with_overlay: bool = True) "
    "-> InspectionResult";

const char* const kCalibrateDoc =
    "Replace the threshold of a taught model using good and defect images.\n"
    "\n"
    "The threshold comes from the anomaly module's ``calibrate_with_defects``;\n"
    "``params`` is replaced by a copy with \"calibration\" (its metrics) and\n"
    "\"n_defect\". The template is kept. Returns the model state passed in.";
const char* const kCalibrate =
    "def calibrate_threshold(self, model_state: ModelState, good_images: list[ndarray], "
    "defect_images: list[ndarray]) -> ModelState";

}  // namespace

void define_class(nb::module_& m) {
  using namespace nb::literals;

  static const Declaration teach_decl(kTeach), inspect_decl(kInspect), calibrate_decl(kCalibrate);
  nb::object teach_fn = nb::cpp_function(
      exit_safe<&teach>,
      nb::sig(teach_decl.qualified.c_str()), "self"_a.none(), "images"_a.none(), "config"_a.none(), kTeachDoc);
  nb::object inspect_fn = nb::cpp_function(
      exit_safe<&inspect>,
      nb::sig(inspect_decl.qualified.c_str()), "self"_a.none(), "image"_a.none(), "model_state"_a.none(), nb::kw_only(),
      "with_overlay"_a.none() = true, kInspectDoc);
  nb::object calibrate_fn = nb::cpp_function(
      exit_safe<&calibrate_threshold>,
      nb::sig(calibrate_decl.qualified.c_str()), "self"_a.none(), "model_state"_a.none(), "good_images"_a.none(), "defect_images"_a.none(),
      kCalibrateDoc);

  nb::dict ns;
  ns["__doc__"] = kClassDoc;
  ns["__nb_signature__"] = kClassStub;
  ns["name"] = "presence";
  ns["teach"] = signed_function(teach_fn, teach_decl.shown.c_str(), teach_decl.stub.c_str());
  ns["inspect"] = signed_function(inspect_fn, inspect_decl.shown.c_str(), inspect_decl.stub.c_str());
  ns["calibrate_threshold"] = signed_function(calibrate_fn, calibrate_decl.shown.c_str(), calibrate_decl.stub.c_str());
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
