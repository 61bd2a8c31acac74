// inspect: one image judged against a taught model.
#include "presence.hpp"

namespace tavro::presence {

namespace {

bool has_template(nb::handle model_state) {
  if (model_state.is_none()) return false;
  int found = PySequence_Contains(attr(model_state, names.arrays).ptr(), names.template_.ptr());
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
  nb::handle module = self.handle();
  if (!has_template(model_state)) {
    return host(names.InspectionResult, names.error)(name_of(inspector),
                                                     "product is not taught yet (run teach first)");
  }
  attr(module, names.validate_image)(image);

  nb::object tmpl = attr(model_state, names.arrays)[names.template_];
  nb::object size = template_size(attr(model_state, names.params));
  nb::object pre = host(names.detector, names.preprocess)(image, size);
  nb::object sim = host(names.detector, names.similarity)(pre, tmpl);
  nb::object score = host(names.detector, names.defect_score)(pre, tmpl);
  nb::object threshold = attr(model_state, names.threshold);

  // The verdict is taken on the unrounded values; a score equal to the
  // threshold passes, a comparison that does not hold (NaN) fails.
  int le = PyObject_RichCompareBool(score.ptr(), threshold.ptr(), Py_LE);
  if (le < 0) raise_pending();
  const bool passed = le == 1;
  nb::object verdict = host(names.Verdict, passed ? names.OK : names.NG);

  nb::object score_r = round_to(score, 4);
  nb::object threshold_r = round_to(threshold, 4);
  nb::object name = name_of(inspector);
  nb::dict details;
  details[names.similarity] = round_to(sim, 4);
  details[names.reason] = passed ? names.present : names.absent_or_changed;
  details[names.ratio_over_threshold] = truthy(threshold) ? round_to(divide(score, threshold), 3) : nb::none();
  nb::object overlay = nb::none();
  if (truthy(with_overlay)) {
    overlay = host(names.overlay_render, names.render_overlay)(image, pre, tmpl, score, nb::bool_(passed));
  }

  return call_kw(attr(module, names.InspectionResult), {verdict, score_r, threshold_r, name, details, overlay},
                 names.result_fields);
}

}  // namespace tavro::presence
