// calibrate_threshold: a new threshold from good and defect images.
#include "presence.hpp"

#include <string>

namespace tavro::presence {

namespace {

nb::list scores_of(nb::handle images, nb::handle size, nb::handle tmpl) {
  nb::list scores;
  for (nb::handle image : nb::iter(images)) scores.append(score_of(image, size, tmpl));
  return scores;
}

}  // namespace

nb::object calibrate_threshold(nb::handle, nb::handle model_state, nb::handle good_images,
                               nb::handle defect_images) {
  nb::object tmpl = model_state.attr(names.arrays)[names.template_];
  nb::object size = template_size(model_state.attr(names.params));

  // Each image is validated just before it is scored.
  nb::list good = scores_of(good_images, size, tmpl);
  nb::list defect = scores_of(defect_images, size, tmpl);
  auto [threshold, metrics] =
      unpack_pair(self.attr(names.anomaly_detector).attr(names.calibrate_with_defects)(good, defect));

  // The threshold first; then the parameters, replaced by an extended copy so
  // that the mapping the model state held before is left as it was.
  nb::setattr(model_state, names.threshold, threshold);
  nb::object params = builtin("dict")(model_state.attr(names.params));
  params[names.calibration] = metrics;
  params[names.n_defect] = nb::int_(nb::len(defect));
  nb::setattr(model_state, names.params, params);
  return nb::borrow(model_state);
}

}  // namespace tavro::presence
