// The resumable download of a large single file: the bytes received so far stay
// in "<name>.resume" beside the destination, the next attempt asks the server
// for the rest with a Range request, and the file is placed only after the
// whole-file check.
#include <sys/stat.h>

#include <string>

#include "weights/streaming.hpp"

namespace tavro::weights {
namespace {

bool compares(nb::handle a, nb::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) raise_pending();
  return r == 1;
}

void remove_or_raise(const fs::path& p) {
  int err;
  {
    ReleaseGil release;
    err = remove_file(p);
  }
  if (err) raise_errno(err, p);
}

// Opens the request and appends (or rewrites) the resume file from the response.
// Returns the bytes the resume file holds afterwards.
std::int64_t transfer(nb::handle url, const fs::path& resume, std::int64_t have,
                      nb::handle size, nb::handle progress) {
  nb::dict headers;
  headers["User-Agent"] = "tavro";
  if (have != 0) headers["Range"] = "bytes=" + std::to_string(have) + "-";
  nb::object response = open_url(url, headers);
  std::int64_t done = 0;
  with_context(response, [&](nb::handle resp) {
    bool resumed = compares(resp.attr("status"), nb::int_(206), Py_EQ);
    // A server that ignores the range sends the whole file from byte 0:
    // appending it to the prefix would corrupt the file.
    if (have != 0 && !resumed) remove_or_raise(resume);
    Fd out = open_for_writing(resume, resumed ? O_APPEND : O_TRUNC);
    done = pump(resp, out.get(), resume, resumed ? have : 0, progress, size);
    close_or_raise(out, resume);
  });
  return done;
}

void place_resumable(nb::handle url, nb::handle dest, nb::handle expected, nb::handle size,
                     nb::handle on_progress) {
  Destination d = prepare_destination(dest);
  nb::object resume = d.beside(nb::str(".resume"));
  fs::path resume_n = to_fspath(resume);
  nb::object progress = progress_or_none(on_progress);

  StatResult st;
  {
    ReleaseGil release;
    st = stat_path(resume_n);
  }
  std::int64_t have = st.err == 0 && S_ISREG(st.mode) ? st.size : 0;
  if (compares(nb::int_(have), size, Py_GT)) {
    // Longer than the file: it cannot be a prefix of it.
    remove_or_raise(resume_n);
    have = 0;
  }

  std::int64_t held = have;
  try {
    held = transfer(url, resume_n, have, size, progress);
  } catch (nb::python_error& e) {
    nb::object http_error = host_attr("urllib.error", "HTTPError");
    bool complete = e.matches(http_error) &&
                    compares(nb::getattr(e.value(), "code", nb::none()), nb::int_(416), Py_EQ) &&
                    compares(nb::int_(have), size, Py_EQ);
    if (!complete) throw;  // the resume file keeps what arrived, for the next attempt
    // The server has nothing past the end: the resume file already holds every byte.
    try {
      e.value().attr("close")();
    } catch (nb::python_error&) {
    }
  }
  // A response that ends early without an error is a cut transfer like any
  // other: keep the prefix and say so, instead of failing the check and losing it.
  if (compares(nb::int_(held), size, Py_LT)) {
    PyObject* missing = PyNumber_Subtract(size.ptr(), nb::int_(held).ptr());
    if (!missing) raise_pending();
    nb::object cut = host_attr("http.client", "IncompleteRead")(nb::bytes(""), nb::steal(missing));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(cut.ptr())), cut.ptr());
    raise_pending();
  }
  try {
    self.call("verify", resume, expected, size);
  } catch (nb::python_error& e) {
    // A finished file that fails its check must not be resumed forever.
    if (e.matches(weights_error_type())) remove_file(resume_n);
    throw;
  }
  replace_or_raise(resume_n, d.native);
}

}  // namespace

void register_resumable(nb::module_& m) {
  m.def("_place_resumable", exit_safe<&place_resumable>, nb::arg("url").none(), nb::arg("dest").none(),
        nb::arg("expected").none(), nb::arg("size").none(), nb::arg("on_progress").none(),
        nb::sig("def _place_resumable(url: str, dest: os.PathLike[str] | str, expected: str, "
                "size: int, on_progress: collections.abc.Callable[[int, int], None] | None) "
                "-> None"),
        "Download `url` into `dest`, resuming an earlier interrupted attempt.\n\n"
        "The bytes received so far are kept in '<dest name>.resume' beside `dest`; when it\n"
        "exists, the request asks for the rest with a Range header. A transfer that is cut\n"
        "(an error, or a response that ends before `size` bytes are held, raised as\n"
        "http.client.IncompleteRead) keeps that file for the next attempt. A complete file is\n"
        "checked by size and SHA-256, then renamed onto `dest`; one that fails the check is\n"
        "deleted and ChecksumMismatch raised. HTTP errors reach the caller unchanged.");
}

}  // namespace tavro::weights
