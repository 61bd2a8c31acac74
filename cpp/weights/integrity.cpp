// The integrity check (size, then SHA-256) and the atomic placement through which
// every complete file reaches the cache: stream to "<name>.<pid>.part" beside the
// destination, check it, rename it onto the final name in one step.
#include <algorithm>
#include <optional>
#include <string>

#include "weights/ownership.hpp"
#include "weights/streaming.hpp"

namespace tavro::weights {
namespace {

// Reads for hashing are made in blocks of `chunk` bytes, kept within these
// bounds: the digest does not depend on the block, memory and syscalls do.
constexpr Py_ssize_t kMinHashRead = Py_ssize_t{64} << 10;
constexpr Py_ssize_t kMaxHashRead = Py_ssize_t{16} << 20;

nb::str sha256(nb::handle path, nb::handle chunk) {
  Py_ssize_t n = PyNumber_AsSsize_t(chunk.ptr(), nullptr);  // clipped when enormous
  if (n == -1 && PyErr_Occurred()) raise_pending();
  if (n < 1) {
    raise_with(builtin("ValueError"),
               "chunk must be a positive number of bytes, not " + std::to_string(n));
  }
  fs::path p = to_fspath(path);
  Py_ssize_t block = std::clamp(n, kMinHashRead, kMaxHashRead);
  std::string hex = hash_file(p, static_cast<std::size_t>(block));
  return nb::str(hex.c_str());
}

// The last component of a path, as the file's name in messages.
nb::str file_name(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") return nb::str("");
  std::size_t slash = s.rfind('/');
  return path_str(fs::path(slash == std::string::npos ? s : s.substr(slash + 1)));
}

// The first 16 characters of str(value), then the ellipsis.
nb::object abbreviated(nb::handle value) {
  nb::str text = str_of(value);
  PyObject* head = PySequence_GetSlice(text.ptr(), 0, 16);
  if (!head) raise_pending();
  return nb::steal(head) + nb::str("\u2026");
}

// Raises ChecksumMismatch when the file at `p`, of `have` bytes, is not of `size`
// bytes (None: any size).
void check_size(const fs::path& p, std::int64_t have_bytes, nb::handle size) {
  if (size.is_none()) return;
  nb::int_ have(have_bytes);
  if (compare(have, size, Py_NE)) {
    raise_with_fields(checksum_mismatch_type(),
                      file_name(p) + nb::str(": size ") + str_of(have) + nb::str(" != expected ") + str_of(size),
                      {{"file", to_pypath(p)}, {"expected_size", nb::borrow(size)}, {"found_size", have},
                       {"expected_sha256", nb::none()}, {"found_sha256", nb::none()}});
  }
}

// Raises ChecksumMismatch when the digest `got` of the file at `p` is not `expected`.
void check_digest(const fs::path& p, nb::handle got, nb::handle expected) {
  if (compare(got, expected, Py_NE)) {
    raise_with_fields(checksum_mismatch_type(),
                      file_name(p) + nb::str(": sha256 ") + abbreviated(got) + nb::str(" != expected ") +
                          abbreviated(expected),
                      {{"file", to_pypath(p)}, {"expected_size", nb::none()}, {"found_size", nb::none()},
                       {"expected_sha256", nb::borrow(expected)}, {"found_sha256", nb::borrow(got)}});
  }
}

// The module's own verify, as registered: a replacement installed on the module
// is called instead of the check on the digest computed while writing.
PyObject* native_verify = nullptr;

void verify(nb::handle path, nb::handle expected, nb::handle size) {
  fs::path p = to_fspath(path);
  if (!size.is_none()) {
    StatResult st;
    {
      ReleaseGil release;
      st = stat_path(p);
    }
    if (st.err) raise_errno(st.err, p);
    check_size(p, st.size, size);
  }
  check_digest(p, self.call("sha256", path), expected);
}

void place(nb::handle src_open, nb::handle dest, nb::handle expected, nb::handle size,
           nb::handle on_progress) {
  Destination d = prepare_destination(dest);
  nb::object tmp = d.beside(nb::str(".") + str_of(process_id()) + nb::str(".part"));
  fs::path tmp_n = to_fspath(tmp);
  nb::object progress = progress_or_none(on_progress);

  // Owned from its creation until it is placed or removed: another thread of this
  // process placing the same file waits instead of writing into it.
  // Every byte written is hashed on the ring's thread meanwhile: the file is not
  // read back for the check.
  HashRing ring;
  std::optional<OwnedFile> out;
  std::optional<WriteBehind> behind;  // ends before the file is let go
  nb::object source = src_open();
  with_statement(source, [&](nb::handle src) {
    out.emplace(OwnedFile::take(tmp_n, OwnedFile::OnExit::kRemove));
    out->truncate();
    behind.emplace(out->fd(), tmp_n);
    pump(src, out->fd(), tmp_n, 0, progress, size, &ring, &*behind);
  });
  if (!out) {  // a source whose __exit__ swallowed an error of its __enter__ or first read
    out.emplace(OwnedFile::take(tmp_n, OwnedFile::OnExit::kRemove));
    out->truncate();
  }
  out->start_writeback();
  try {
    check_written(tmp, out->size(), ring, expected, size);
  } catch (nb::python_error& e) {
    // The message names the temporary file; `dest` says which file it was to become.
    if (e.matches(checksum_mismatch_type())) nb::setattr(e.value(), "dest", d.path);
    throw;
  }
  if (behind) behind->finish();
  out->place(d.native);
}

}  // namespace

void check_written(nb::handle path, std::int64_t have, HashRing& ring, nb::handle expected,
                   nb::handle size) {
  nb::object check = self.attr("verify");
  if (check.ptr() != native_verify || have != ring.bytes()) {
    check(path, expected, size);
    return;
  }
  fs::path p = to_fspath(path);
  std::string hex = ring.finish();
  check_size(p, have, size);
  check_digest(p, nb::str(hex.c_str()), expected);
}

void remember_verify(nb::module_& m) {
  native_verify = nb::getattr(m, "verify").release().ptr();  // held for good
}

void register_integrity(nb::module_& m) {
  m.def("sha256", exit_safe<&sha256>, nb::arg("path").none(), nb::arg("chunk").none() = 1048576,
        nb::sig("def sha256(path: os.PathLike[str] | str, chunk: int = 1048576) -> str"),
        "The SHA-256 of the file at `path`, in 64 lowercase hexadecimal digits.\n\n"
        "The file is read in blocks of about `chunk` bytes with the GIL released.");
  m.def("verify", exit_safe<&verify>, nb::arg("path").none(), nb::arg("expected").none(),
        nb::arg("size") = nb::none(),
        nb::sig("def verify(path: os.PathLike[str] | str, expected: str, size: int | None = None) "
                "-> None"),
        "Check the file's size (when given), then its SHA-256 against `expected`.\n\n"
        "Raises ChecksumMismatch naming the file; the digest is not computed when the size\n"
        "already differs.");
  m.def("_place", exit_safe<&place>, nb::arg("src_open").none(), nb::arg("dest").none(),
        nb::arg("expected").none(), nb::arg("size").none(), nb::arg("on_progress").none(),
        nb::sig("def _place(src_open: collections.abc.Callable[[], typing.Any], "
                "dest: os.PathLike[str] | str, expected: str, size: int, "
                "on_progress: collections.abc.Callable[[int, int], None] | None) -> None"),
        "Stream the source that `src_open()` returns into `dest`, verified.\n\n"
        "The bytes go to '<dest name>.<pid>.part' beside `dest`; after the size and SHA-256\n"
        "check it is flushed to the disk and renamed onto `dest` in one atomic step.\n"
        "`on_progress(done, size)` is called after each 1 MiB block. The temporary file is removed on every path out;\n"
        "`dest` never holds an unverified file.");
}

}  // namespace tavro::weights
