// The resumable download of a large single file: the bytes received so far stay
// in "<name>.resume" beside the destination, the next attempt asks the server
// for the rest with a Range request, and the file is placed only after the
// whole-file check.
#include <sys/stat.h>

#include <string>

#include "weights/ownership.hpp"
#include "weights/streaming.hpp"

namespace tavro::weights {
namespace {

// Opens the request and appends to (or rewrites) the owned resume file from the
// response. Returns the bytes the resume file holds afterwards.
// Every byte of the resume file goes through `ring`: the prefix kept is hashed on
// the ring's thread while the rest arrives.
std::int64_t transfer(nb::handle url, OwnedFile& resume, std::int64_t have, nb::handle size,
                      nb::handle progress, HashRing& ring, WriteBehind& behind) {
  nb::dict headers;
  headers["User-Agent"] = "tavro";
  if (have != 0) headers["Range"] = "bytes=" + std::to_string(have) + "-";
  nb::object response = open_url(url, headers);
  std::int64_t done = 0;
  with_statement(response, [&](nb::handle resp) {
    bool resumed = compare(resp.attr("status"), nb::int_(206), Py_EQ);
    // A server that ignores the range sends the whole file from byte 0:
    // appending it to the prefix would corrupt the file.
    if (resumed) {
      resume.seek_end();
      ring.prefix(resume.fd(), have, resume.path());
    } else {
      resume.truncate();
    }
    done = pump(resp, resume.fd(), resume.path(), resumed ? have : 0, progress, size, &ring,
                &behind);
  });
  return done;
}

// After waiting for another owner of the resume file: whether that one placed
// the verified file at `dest` meanwhile.
bool placed_meanwhile(const Destination& d, nb::handle expected, nb::handle size) {
  bool there;
  {
    ReleaseGil release;
    there = is_file(d.native);
  }
  if (!there) return false;
  try {
    self.call("verify", d.path, expected, size);
    return true;
  } catch (nb::python_error& e) {
    if (e.matches(weights_error_type()) || e.matches(PyExc_OSError)) return false;
    throw;
  }
}

void place_resumable(nb::handle url, nb::handle dest, nb::handle expected, nb::handle size,
                     nb::handle on_progress) {
  Destination d = prepare_destination(dest);
  nb::object resume = d.beside(nb::str(".resume"));
  fs::path resume_n = to_fspath(resume);
  nb::object progress = progress_or_none(on_progress);

  // The resume file is owned for the whole transfer: a second process downloading
  // the same file waits here, then finds the file placed, or continues the prefix
  // of an owner that died. An empty resume file is not left behind.
  OwnedFile held = OwnedFile::take(resume_n, OwnedFile::OnExit::kRemoveIfEmpty);
  if (held.waited() && placed_meanwhile(d, expected, size)) {
    held.remove();
    return;
  }
  std::int64_t have = held.size();
  if (compare(nb::int_(have), size, Py_GT)) {
    // Longer than the file: it cannot be a prefix of it.
    held.truncate();
    have = 0;
  }

  std::int64_t kept = have;
  // Declared before the resume file's use below; when the transfer does not run
  // to its end (the file was already whole), the check reads the file instead.
  HashRing ring;
  WriteBehind behind(held.fd(), resume_n);
  try {
    kept = transfer(url, held, have, size, progress, ring, behind);
  } catch (nb::python_error& e) {
    nb::object http_error = host_attr("urllib.error", "HTTPError");
    bool complete = e.matches(http_error) &&
                    compare(nb::getattr(e.value(), "code", nb::none()), nb::int_(416), Py_EQ) &&
                    compare(nb::int_(have), size, Py_EQ);
    if (!complete) throw;  // the resume file keeps what arrived, for the next attempt
    // The server has nothing past the end: the resume file already holds every byte.
    try {
      e.value().attr("close")();
    } catch (nb::python_error&) {
    }
  }
  // A response that ends early without an error is a cut transfer like any
  // other: keep the prefix and say so, instead of failing the check and losing it.
  if (compare(nb::int_(kept), size, Py_LT)) {
    PyObject* missing = PyNumber_Subtract(size.ptr(), nb::int_(kept).ptr());
    if (!missing) raise_pending();
    nb::object cut = host_attr("http.client", "IncompleteRead")(nb::bytes(""), nb::steal(missing));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(cut.ptr())), cut.ptr());
    raise_pending();
  }
  held.start_writeback();
  try {
    check_written(resume, held.size(), ring, expected, size);
  } catch (nb::python_error& e) {
    // A finished file that fails its check must not be resumed forever.
    if (e.matches(weights_error_type())) {
      try {
        held.remove();
      } catch (nb::python_error&) {
        // the check's failure is the one to report
      }
    }
    throw;
  }
  behind.finish();
  held.place(d.native);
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
        "checked by size and SHA-256, flushed to the disk and renamed onto `dest`; one that\n"
        "fails the check is deleted and ChecksumMismatch raised. HTTP errors reach the caller\n"
        "unchanged. The resume file is locked for the whole transfer: a second caller waits\n"
        "and returns once the first one has placed the file (or continues its prefix).");
}

}  // namespace tavro::weights
