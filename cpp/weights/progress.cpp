// The progress line of a transfer and the free-space check before a download.
#include "weights/weights.hpp"

namespace tavro::weights {
namespace {

constexpr long kMB = 1048576;     // the progress line's MB
constexpr long kGB = 1073741824;  // the disk message's GB

// True division through the C API, so two integers still give a float: divided(1048576, 2097152)
// is 0.5. A failure raises the pending Python error as a C++ exception.
nb::object divided(nb::handle a, nb::handle b) {
  PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
  if (!r) raise_pending();
  return nb::steal(r);
}

nb::object times(nb::handle a, nb::handle b) {
  PyObject* r = PyNumber_Multiply(a.ptr(), b.ptr());
  if (!r) raise_pending();
  return nb::steal(r);
}

// Calls the builtin format(value, layout), so `layout` is a format spec such as "7.1f".
nb::object formatted(nb::handle value, const char* layout) {
  return builtin("format")(value, layout);
}

// "\r  <name>  <done MB:7.1f> / <total MB:.1f>MB  <pct:5.1f>%"
void show_line(nb::handle name, nb::handle done, nb::handle total) {
  // A falsy total (0) gives 0 percent instead of dividing by zero. For example, done 524288 and
  // total 1048576 print "    0.5 / 1.0MB   50.0%". The leading carriage return makes each call
  // overwrite the previous line.
  nb::int_ mb(kMB);
  nb::object pct = truthy(total) ? times(divided(done, total), nb::int_(100)) : nb::int_(0);
  nb::object line = nb::str("\r  ") + name + nb::str("  ") + formatted(divided(done, mb), "7.1f") +
                    nb::str(" / ") + formatted(divided(total, mb), ".1f") + nb::str("MB  ") +
                    formatted(pct, "5.1f") + nb::str("%");
  // Standard error is fetched at each call, so a stream replaced after the callback was made still
  // receives the line. The flush shows the line even though it never ends with a newline.
  nb::object err = host_attr("sys", "stderr");
  err.attr("write")(line);
  err.attr("flush")();
}

nb::object progress(nb::handle name) {
  nb::object err = host_attr("sys", "stderr");
  // The terminal test runs once, when the callback is made. Off a terminal, a no-op with the same
  // signature is returned, so callers can call it without testing.
  bool terminal = !err.is_none() && truthy(err.attr("isatty")());
  if (!terminal) {
    return nb::cpp_function([](nb::handle, nb::handle) {}, nb::arg("done").none(),
                            nb::arg("total").none(), nb::name("show"),
                            nb::sig("def show(done: int, total: int) -> None"));
  }
  // The name is turned into text once and captured by value in the callback.
  nb::str label = str_of(name);
  return nb::cpp_function(
      [label](nb::handle done, nb::handle total) { show_line(label, done, total); },
      nb::arg("done").none(), nb::arg("total").none(), nb::name("show"),
      nb::sig("def show(done: int, total: int) -> None"));
}

// A falsy size (0 or None) means there is nothing to check.
void check_disk(nb::handle module, nb::handle needs, nb::handle model_set) {
  nb::object need = self.call("module_size", module, needs, model_set);
  if (!truthy(need)) return;
  nb::object probe = self.call("cache_dir", module, model_set);
  // Walks up from the cache folder, which may not exist yet, to the nearest existing ancestor. The
  // loop stops at the root, whose parent equals itself.
  for (;;) {
    if (truthy(probe.attr("exists")())) break;
    nb::object parent = probe.attr("parent");
    if (parent.equal(probe)) break;
    probe = parent;
  }
  nb::object usage;
  try {
    usage = host_attr("shutil", "disk_usage")(probe);
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_OSError)) return;  // the check is skipped
    throw;
  }
  nb::object free = usage.attr("free");
  // Twice the size is required. For example, a need of 3221225472 bytes requires 6442450944 free,
  // shown as "need about 6.0GB free".
  nb::object twice = times(need, nb::int_(2));
  if (compare(free, twice, Py_LT)) {
    nb::int_ gb(kGB);
    raise_weights_error(nb::str("not enough disk space for '") + str_of(module) +
                        nb::str("': need about ") + formatted(divided(twice, gb), ".1f") +
                        nb::str("GB free, ") + formatted(divided(free, gb), ".1f") +
                        nb::str("GB available at ") + str_of(probe) + nb::str(kIndent) +
                        nb::str("(twice the download size - the temporary file and the final one "
                                "exist together while it is being verified)"));
  }
}

}  // namespace

void register_progress(nb::module_& m) {
  m.def("_progress", exit_safe<&progress>, nb::arg("name").none(),
        nb::sig("def _progress(name: str) -> collections.abc.Callable[[int, int], None]"),
        "The progress callback show(done, total) of the file `name`.\n\n"
        "On a terminal it rewrites one line on standard error with a carriage return; when\n"
        "standard error is not a terminal (tested now, once) the callback prints nothing.");
  m.def("check_disk", exit_safe<&check_disk>, nb::arg("module").none(), nb::arg("needs") = nb::none(),
        nb::arg("model_set") = nb::none(),
        nb::sig("def check_disk(module: str, needs: str | None = None, "
                "model_set: str | None = None) -> None"),
        "Raise WeightsError when the disk of the module's cache folder has less free space\n"
        "than twice the module's download size.\n\n"
        "The nearest existing folder on the way to the cache folder is measured; when the\n"
        "free-space query itself fails, the check is skipped.");
}

// Standard error is looked up at call time and passed as print's file, so print adds its usual
// newline.
void say(nb::handle text) {
  nb::object err = host_attr("sys", "stderr");
  builtin("print")(text, nb::arg("file") = err);
}

// Turns None or a falsy callable into None, so callers only have to test is_none().
nb::object progress_or_none(nb::handle progress) {
  if (progress.is_none() || !truthy(progress)) return nb::none();
  return nb::borrow(progress);
}

}  // namespace tavro::weights
