// _crop: the region of interest of an image, clipped to the image, as a view.

#include <algorithm>
#include <climits>

#include "management/result_journal/journal.hpp"

namespace tavro::journal {

namespace {

// A Python int as a long long; values beyond its range are clamped, which keeps
// every comparison below with sizes of a real image exact.
long long clamped(nb::handle value) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow > 0) return LLONG_MAX;
  if (overflow < 0) return LLONG_MIN;
  if (v == -1 && PyErr_Occurred()) raise_pending();
  return v;
}

long long index_of(nb::handle value) {
  PyObject* n = PyNumber_Index(value.ptr());
  if (!n) raise_pending();
  return clamped(nb::steal(n));
}

// int(roi.get(key, fallback)), the host's integer conversion.
long long entry(nb::handle roi, const char* key, long long fallback) {
  nb::object value = roi.attr("get")(key, fallback);
  PyObject* n = PyNumber_Long(value.ptr());
  if (!n) raise_pending();
  return clamped(nb::steal(n));
}

nb::object crop(nb::handle image, nb::handle roi) {
  if (!truthy(roi)) return nb::borrow(image);
  nb::object shape = image.attr("shape");
  long long H = index_of(shape[0]);
  long long W = index_of(shape[1]);
  long long rx = entry(roi, "x", 0);
  long long ry = entry(roi, "y", 0);
  long long rw = entry(roi, "w", W);
  long long rh = entry(roi, "h", H);
  long long x = std::max(0LL, std::min(rx, W - 1));
  long long y = std::max(0LL, std::min(ry, H - 1));
  long long cw = std::max(1LL, std::min(rw, W - x));
  long long ch = std::max(1LL, std::min(rh, H - y));
  nb::object rows = nb::steal(PySlice_New(nb::int_(y).ptr(), nb::int_(y + ch).ptr(), nullptr));
  nb::object cols = nb::steal(PySlice_New(nb::int_(x).ptr(), nb::int_(x + cw).ptr(), nullptr));
  if (!rows.is_valid() || !cols.is_valid()) raise_pending();
  return image[nb::make_tuple(rows, cols)];
}

}  // namespace

void register_crop(nb::module_& m) {
  m.def("_crop", exit_safe<&crop>, nb::arg("image").none(), nb::arg("roi").none(),
        nb::sig("def _crop(image, roi)"),
        "The part of `image` that the region of interest `roi` covers, clipped to the image.\n\n"
        "`roi` is None or a mapping with the optional entries x, y (left and top edge,\n"
        "default 0) and w, h (width and height, default the image's), each converted with\n"
        "int() in the order x, y, w, h. The edges are clamped into the image first, then the\n"
        "sizes to what remains, at least 1 pixel. A falsy `roi` gives `image` itself; otherwise\n"
        "the result is a slice of `image` (a view, no pixel is copied).");
}

}  // namespace tavro::journal
