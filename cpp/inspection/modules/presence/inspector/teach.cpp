// teach: template and automatic threshold from good images.
#include "presence.hpp"

namespace tavro::presence {

nb::object teach(nb::handle inspector, nb::handle images, nb::handle config) {
  using namespace nb::literals;
  if (!truthy(images)) {
    raise_with(PyExc_ValueError,
               "teach: good samples (the OK reference state) are required (5-10 recommended)");
  }
  // Every image is checked before any work is done.
  for (nb::handle image : nb::iter(images)) self.call("validate_image", image);

  nb::object size = template_size(config);
  nb::list pre;
  for (nb::handle image : nb::iter(images)) pre.append(self.attr("detector").attr("preprocess")(image, size));
  nb::object tmpl = self.attr("detector").attr("build_template")(pre);

  // The good samples are scored against the template made from themselves.
  nb::list scores;
  for (nb::handle p : pre) scores.append(self.attr("detector").attr("defect_score")(p, tmpl));

  PyObject* sigma_raw = PyNumber_Float(get_or(config, "sigma", nb::float_(3.0)).ptr());
  if (!sigma_raw) raise_pending();
  nb::object sigma = nb::steal(sigma_raw);
  nb::object threshold = self.attr("anomaly_detector").attr("auto_threshold")(scores, "sigma"_a = sigma);

  nb::object product_id = get_or(config, "product_id", nb::str("unknown"));
  Py_ssize_t n_good = PyObject_Length(images.ptr());
  if (n_good < 0) raise_pending();
  nb::object numpy = import("numpy");
  nb::object as_float = builtin("float");
  nb::dict params;
  params["template_size"] = size;
  params["sigma"] = sigma;
  params["n_good"] = nb::int_(n_good);
  params["good_score_mean"] = as_float(numpy.attr("mean")(scores));
  params["good_score_max"] = as_float(numpy.attr("max")(scores));
  nb::dict arrays;
  arrays["template"] = tmpl;

  return self.attr("ModelState")("module"_a = name_of(inspector), "product_id"_a = product_id,
                                 "threshold"_a = threshold, "params"_a = params, "arrays"_a = arrays);
}

}  // namespace tavro::presence
