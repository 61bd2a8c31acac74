// calibrate_threshold: a new threshold from good and defect images.
#include "presence.hpp"

#include <string>

namespace tavro::presence {

namespace {

// `a, b = value`, with the interpreter's own errors.
std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
    }
    raise_pending();
  }
  nb::object iter = nb::steal(it);
  nb::object items[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* item = PyIter_Next(it);
    if (!item) {
      if (PyErr_Occurred()) raise_pending();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      raise_pending();
    }
    items[i] = nb::steal(item);
  }
  PyObject* extra = PyIter_Next(it);
  if (extra) {
    Py_DECREF(extra);
    raise_with(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) raise_pending();
  return {std::move(items[0]), std::move(items[1])};
}

nb::list scores_of(nb::handle images, nb::handle size, nb::handle tmpl) {
  nb::list scores;
  for (nb::handle image : nb::iter(images)) scores.append(score_of(image, size, tmpl));
  return scores;
}

}  // namespace

nb::object calibrate_threshold(nb::handle, nb::handle model_state, nb::handle good_images,
                               nb::handle defect_images) {
  nb::object tmpl = attr(model_state, names.arrays)[names.template_];
  nb::object size = template_size(attr(model_state, names.params));

  // Each image is validated just before it is scored.
  nb::list good = scores_of(good_images, size, tmpl);
  nb::list defect = scores_of(defect_images, size, tmpl);
  auto [threshold, metrics] =
      unpack_pair(host(names.anomaly_detector, names.calibrate_with_defects)(good, defect));

  // The threshold first; then the parameters, replaced by an extended copy so
  // that the mapping the model state held before is left as it was.
  nb::setattr(model_state, names.threshold, threshold);
  nb::object params = builtin("dict")(attr(model_state, names.params));
  params[names.calibration] = metrics;
  params[names.n_defect] = nb::int_(nb::len(defect));
  nb::setattr(model_state, names.params, params);
  return nb::borrow(model_state);
}

}  // namespace tavro::presence
