// The progress line of a transfer and the free-space check before a download.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "weights/weights.hpp"

namespace tavro::weights {
namespace {

constexpr long kMB = 1048576;     // the progress line's MB
constexpr long kGB = 1073741824;  // the disk message's GB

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

nb::object formatted(nb::handle value, const char* layout) {
  return builtin("format")(value, layout);
}

// On a terminal the line is redrawn at most this often (and when the total is reached).
constexpr double kRedraw = 0.25;
// The rate is measured over about this many seconds of the transfer.
constexpr double kRateWindow = 5.0;

// "  <name>  <done MB:7.1f> / <total MB:.1f>MB  <pct:5.1f>%"
nb::object counts(nb::handle name, nb::handle done, nb::handle total) {
  nb::int_ mb(kMB);
  nb::object pct = truthy(total) ? times(divided(done, total), nb::int_(100)) : nb::int_(0);
  return nb::str("  ") + name + nb::str("  ") + formatted(divided(done, mb), "7.1f") +
         nb::str(" / ") + formatted(divided(total, mb), ".1f") + nb::str("MB  ") +
         formatted(pct, "5.1f") + nb::str("%");
}

double as_double(nb::handle value) {
  double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) raise_pending();
  return v;
}

// "h:mm:ss" or "m:ss".
std::string clock_text(double seconds) {
  if (!(seconds >= 0)) seconds = 0;  // not a number, too
  long s = seconds > 3599999 ? 3599999 : static_cast<long>(std::ceil(seconds));
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

// What one file's progress callback keeps between calls.
struct Progress {
  nb::str label;
  bool terminal = false;
  double drawn_at = -1;     // when the line was last drawn (terminal); -1: never
  bool end_drawn = false;   // the line of the whole total was drawn (terminal)
  long tenths = 0;          // tenths of the total already reported (off a terminal)
  std::deque<std::pair<double, double>> samples;  // (time, done) of the last seconds

  // Remembers (now, done); returns the rate in bytes per second over the last
  // few seconds, or a negative number while there is none yet.
  double rate(double now, double done) {
    if (samples.empty() || now - samples.back().first >= kRedraw) samples.emplace_back(now, done);
    while (samples.size() > 2 && now - samples[1].first >= kRateWindow) samples.pop_front();
    double span = now - samples.front().first;
    return span > 0 ? (done - samples.front().second) / span : -1;
  }

  void show(nb::handle done, nb::handle total) {
    double d = as_double(done), t = as_double(total);
    double now = as_double(host_attr("time", "monotonic")());
    double bps = rate(now, d);
    bool whole = t > 0 && d >= t;
    if (terminal) {
      bool draw = drawn_at < 0 || now - drawn_at >= kRedraw || (whole && !end_drawn);
      if (!draw) return;
      drawn_at = now;
      end_drawn = end_drawn || whole;
    } else {
      double share = t > 0 ? d / t * 10 : 0;
      long reached = share >= 1e9 ? 1000000000L : share >= 0 ? static_cast<long>(share) : 0;
      if (reached <= tenths) return;
      tenths = reached;
    }
    nb::object line = counts(label, done, total);
    if (bps >= 0) {
      std::string left = whole ? "0:00" : bps > 0 ? clock_text((t - d) / bps) : "-:--";
      char tail[64];
      std::snprintf(tail, sizeof tail, "  %6.1f MB/s  %7s left", bps / kMB, left.c_str());
      line = line + nb::str(tail);
    }
    nb::object err = host_attr("sys", "stderr");
    if (err.is_none()) return;
    err.attr("write")(terminal ? nb::str("\r") + line : line + nb::str("\n"));
    err.attr("flush")();
  }
};

nb::object progress(nb::handle name) {
  nb::object err = host_attr("sys", "stderr");
  if (err.is_none()) {
    return nb::cpp_function([](nb::handle, nb::handle) {}, nb::arg("done").none(),
                            nb::arg("total").none(), nb::name("show"),
                            nb::sig("def show(done: int, total: int) -> None"));
  }
  auto state = std::make_shared<Progress>();
  state->label = str_of(name);
  state->terminal = truthy(err.attr("isatty")());
  return nb::cpp_function(
      [state](nb::handle done, nb::handle total) { state->show(done, total); },
      nb::arg("done").none(), nb::arg("total").none(), nb::name("show"),
      nb::sig("def show(done: int, total: int) -> None"));
}

void check_disk(nb::handle module, nb::handle needs, nb::handle model_set) {
  nb::object need = self.call("module_size", module, needs, model_set);
  if (!truthy(need)) return;
  nb::object probe = self.call("cache_dir", module, model_set);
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
        "The line gives the MB done of the total, the percentage, and from the second\n"
        "call on the rate (over the last few seconds) and the time left. On a terminal it\n"
        "rewrites one line on standard error with a carriage return, at most four times a\n"
        "second (and once the total is reached); when standard error is not a terminal\n"
        "(tested now, once) it prints one whole line each time another tenth of the total\n"
        "is done, without carriage returns, so that a log shows how a transfer went.");
  m.def("check_disk", exit_safe<&check_disk>, nb::arg("module").none(), nb::arg("needs") = nb::none(),
        nb::arg("model_set") = nb::none(),
        nb::sig("def check_disk(module: str, needs: str | None = None, "
                "model_set: str | None = None) -> None"),
        "Raise WeightsError when the disk of the module's cache folder has less free space\n"
        "than twice the module's download size.\n\n"
        "The nearest existing folder on the way to the cache folder is measured; when the\n"
        "free-space query itself fails, the check is skipped.");
}

void say(nb::handle text) {
  nb::object err = host_attr("sys", "stderr");
  builtin("print")(text, nb::arg("file") = err);
}

nb::object progress_or_none(nb::handle progress) {
  if (progress.is_none() || !truthy(progress)) return nb::none();
  return nb::borrow(progress);
}

}  // namespace tavro::weights
