// teach: template and automatic threshold from good images.
#include "presence.hpp"

namespace tavro::presence {

nb::object teach(nb::handle inspector, nb::handle images, nb::handle config) {
  if (!truthy(images)) {
    raise_with(PyExc_ValueError,
               "teach: good samples (the OK reference state) are required (5-10 recommended)");
  }
  // Every image is checked before any work is done.
  for (nb::handle image : nb::iter(images)) self.attr(names.validate_image)(image);

  nb::object size = template_size(config);
  nb::list pre;
  for (nb::handle image : nb::iter(images)) pre.append(self.attr(names.detector).attr(names.preprocess)(image, size));
  nb::object tmpl = self.attr(names.detector).attr(names.build_template)(pre);

  // The good samples are scored against the template made from themselves.
  nb::list scores;
  // Iterated as Python would, so a host function that changes the list cannot
  // make the loop read past its end.
  for (nb::handle p : nb::iter(pre)) scores.append(self.attr(names.detector).attr(names.defect_score)(p, tmpl));

  PyObject* sigma_raw = PyNumber_Float(get_or(config, names.sigma, nb::float_(3.0)).ptr());
  if (!sigma_raw) raise_pending();
  nb::object sigma = nb::steal(sigma_raw);
  nb::object threshold =
      call_kw(self.attr(names.anomaly_detector).attr(names.auto_threshold), {scores, sigma}, names.sigma_keyword);

  nb::object product_id = get_or(config, names.product_id, names.unknown);
  Py_ssize_t n_good = PyObject_Length(images.ptr());
  if (n_good < 0) raise_pending();
  nb::object numpy = import("numpy");
  nb::object as_float = builtin("float");
  nb::dict params;
  params[names.template_size] = size;
  params[names.sigma] = sigma;
  params[names.n_good] = nb::int_(n_good);
  params[names.good_score_mean] = as_float(numpy.attr(names.mean)(scores));
  params[names.good_score_max] = as_float(numpy.attr(names.max)(scores));
  nb::dict arrays;
  arrays[names.template_] = tmpl;

  return call_kw(self.attr(names.ModelState), {name_of(inspector), product_id, threshold, params, arrays},
                 names.state_fields);
}

}  // namespace tavro::presence
