// Interned attribute names and keys, made once at module initialisation.
//
// Every host function is still looked up at call time; interned names only
// spare the interpreter from building a new text object for each lookup.
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::presence {

namespace nb = nanobind;

#define TAVRO_PRESENCE_NAMES(X)                                                                      \
  X(detector) X(overlay_render) X(anomaly_detector) X(validate_image) X(InspectionResult) X(Verdict) \
  X(ModelState) X(TEMPLATE_SIZE) X(preprocess) X(build_template) X(similarity) X(defect_score)       \
  X(render_overlay) X(auto_threshold) X(calibrate_with_defects) X(error) X(OK) X(NG) X(name)        \
  X(arrays) X(params) X(threshold) X(get) X(round) X(reason) X(ratio_over_threshold) X(present)     \
  X(absent_or_changed) X(template_size) X(sigma) X(product_id) X(n_good) X(good_score_mean)         \
  X(good_score_max) X(calibration) X(n_defect) X(unknown) X(mean) X(max) X(result_details)

struct Names {
#define TAVRO_DECLARE(n) nb::handle n;
  TAVRO_PRESENCE_NAMES(TAVRO_DECLARE)
#undef TAVRO_DECLARE
  nb::handle template_;       // "template"
  nb::handle result_fields;   // ("verdict", "score", "threshold", "module", "details", "overlay")
  nb::handle state_fields;    // ("module", "product_id", "threshold", "params", "arrays")
  nb::handle sigma_keyword;   // ("sigma",)
  nb::handle missing;         // a private object() that marks an absent mapping entry
};

// Filled by init_names(); the objects live for the rest of the process.
extern Names names;
void init_names();

}  // namespace tavro::presence
