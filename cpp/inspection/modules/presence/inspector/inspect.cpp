// inspect: one image judged against a taught model.
#include "presence.hpp"

namespace tavro::presence {

namespace {

bool has_template(nb::handle model_state) {
  if (model_state.is_none()) return false;
  int found = PySequence_Contains(model_state.attr(names.arrays).ptr(), names.template_.ptr());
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
  if (!has_template(model_state)) {
    return self.attr(names.InspectionResult).attr(names.error)(name_of(inspector),
                                                     "product is not taught yet (run teach first)");
  }
  self.attr(names.validate_image)(image);

  nb::object tmpl = model_state.attr(names.arrays)[names.template_];
  nb::object size = template_size(model_state.attr(names.params));
  nb::object pre = self.attr(names.detector).attr(names.preprocess)(image, size);
  nb::object sim = self.attr(names.detector).attr(names.similarity)(pre, tmpl);
  nb::object score = self.attr(names.detector).attr(names.defect_score)(pre, tmpl);
  nb::object threshold = model_state.attr(names.threshold);

  // The verdict is taken on the unrounded values; a score equal to the
  // threshold passes, a comparison that does not hold (NaN) fails.
  const bool passed = compare(score, threshold, Py_LE);
  nb::object verdict = self.attr(names.Verdict).attr(passed ? names.OK : names.NG);

  nb::object score_r = round_to(score, 4);
  nb::object threshold_r = round_to(threshold, 4);
  nb::object name = name_of(inspector);
  nb::dict details;
  details[names.similarity] = round_to(sim, 4);
  details[names.reason] = passed ? names.present : names.absent_or_changed;
  details[names.ratio_over_threshold] = truthy(threshold) ? round_to(divide(score, threshold), 3) : nb::none();
  // An image module that reports more of its comparison (where the shot sat, how much of it
  // clipped) adds that after the three entries above.
  nb::object detector = self.attr(names.detector);
  if (nb::hasattr(detector, names.result_details)) {
    details.attr("update")(detector.attr(names.result_details)(pre, tmpl));
  }
  nb::object overlay = nb::none();
  if (truthy(with_overlay)) {
    overlay = self.attr(names.overlay_render).attr(names.render_overlay)(image, pre, tmpl, score, nb::bool_(passed));
  }

  return call_kw(self.attr(names.InspectionResult), {verdict, score_r, threshold_r, name, details, overlay},
                 names.result_fields);
}

}  // namespace tavro::presence
