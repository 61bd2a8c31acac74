// inspect: one image judged against a taught model.
#include "presence.hpp"

namespace tavro::presence {

namespace {

bool has_template(nb::handle model_state) {
  if (model_state.is_none()) return false;
  nb::object arrays = nb::getattr(model_state, "arrays");
  int found = PySequence_Contains(arrays.ptr(), nb::str("template").ptr());
  if (found < 0) raise_pending();
  return found == 1;
}

nb::object divide(nb::handle a, nb::handle b) {
  PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
  if (!r) raise_pending();
  return nb::steal(r);
}

}  // namespace

nb::object inspect(nb::handle inspector, nb::handle image, nb::handle model_state, nb::handle with_overlay) {
  using namespace nb::literals;
  if (!has_template(model_state)) {
    return self.attr("InspectionResult").attr("error")(name_of(inspector),
                                                       "product is not taught yet (run teach first)");
  }
  self.call("validate_image", image);

  nb::object tmpl = nb::getattr(model_state, "arrays")["template"];
  nb::object size = template_size(nb::getattr(model_state, "params"));
  nb::object pre = self.attr("detector").attr("preprocess")(image, size);
  nb::object sim = self.attr("detector").attr("similarity")(pre, tmpl);
  nb::object score = self.attr("detector").attr("defect_score")(pre, tmpl);
  nb::object threshold = nb::getattr(model_state, "threshold");

  // The verdict is taken on the unrounded values; a score equal to the
  // threshold passes, a comparison that does not hold (NaN) fails.
  int le = PyObject_RichCompareBool(score.ptr(), threshold.ptr(), Py_LE);
  if (le < 0) raise_pending();
  const bool passed = le == 1;
  nb::object verdict = self.attr("Verdict").attr(passed ? "OK" : "NG");

  nb::object round = builtin("round");
  nb::object score_r = round(score, 4);
  nb::object threshold_r = round(threshold, 4);
  nb::object module = name_of(inspector);
  nb::dict details;
  details["similarity"] = round(sim, 4);
  details["reason"] = passed ? "present" : "absent_or_changed";
  details["ratio_over_threshold"] = truthy(threshold) ? round(divide(score, threshold), 3) : nb::none();
  nb::object overlay = nb::none();
  if (truthy(with_overlay)) {
    overlay = self.attr("overlay_render").attr("render_overlay")(image, pre, tmpl, score, nb::bool_(passed));
  }

  return self.attr("InspectionResult")("verdict"_a = verdict, "score"_a = score_r, "threshold"_a = threshold_r,
                                       "module"_a = module, "details"_a = details, "overlay"_a = overlay);
}

}  // namespace tavro::presence
