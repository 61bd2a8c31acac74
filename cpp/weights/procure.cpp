/*
 * Helpers shared by the procurement paths. They cover progress lines on standard error,
 * dispatching archive extraction, picking the first candidate path that is a file, atomic
 * small-file writes, and checking that a name is a single plain file name.
 */
#include "weights/procure.hpp"
#include "weights/ownership.hpp"
#include "weights/streaming.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace tavro::weights {

void say(nb::handle text) {
  nb::object err = host_attr("sys", "stderr");
  builtin("print")(text, nb::arg("file") = err);
}

// Copies the entry's archive mapping into a new dict, then sets "sha256" from the entry itself,
// overriding any "sha256" the archive mapping carried. A missing entry digest gives None.
nb::object archive_spec(nb::handle meta) {
  nb::dict spec;
  nb::object archive = meta.attr("get")("archive");
  // dict(archive) accepts any mapping; another value fails with the host's error.
  spec.update(builtin("dict")(archive));
  spec["sha256"] = meta.attr("get")("sha256");
  return spec;
}

void extract_if_archive(nb::handle path, nb::handle cache_dir, nb::handle meta, bool show) {
  nb::object archive = member(meta, "archive");
  if (!present(archive)) return;
  self.call("_extract_archive", path, cache_dir, archive_spec(meta), nb::bool_(show));
}

// An empty path names no file, so is_file reports false for it.
fs::path candidate_path(nb::handle candidate) {
  try {
    return to_fspath(candidate);
  } catch (nb::python_error& e) {
    // A path with a NUL character names no file, as the host's is_file() says.
    if (!e.matches(PyExc_ValueError)) throw;
    return {};
  }
}

// Paths are converted while the GIL is held, then checked in order without it. The loop stops at
// the first hit and returns that caller's original object, or None when none is a file.
nb::object first_file(nb::handle candidates) {
  std::vector<nb::object> objs;
  std::vector<fs::path> natives;
  for (nb::handle c : candidates) {
    objs.push_back(nb::borrow(c));
    natives.push_back(candidate_path(c));
  }
  std::size_t hit = natives.size();
  {
    ReleaseGil release;
    for (std::size_t i = 0; i < natives.size() && hit == natives.size(); ++i) {
      if (is_file(natives[i])) hit = i;
    }
  }
  return hit == natives.size() ? nb::none() : objs[hit];
}

nb::object join_path(nb::handle a, nb::handle b) { return path_type()(a, b); }

// The temporary name is "<dest>.<pid>.tmp". A write failure raises naming that temporary; place()
// then flushes it and renames it onto `dest`.
void write_file_atomic(const fs::path& dest, const std::string& data) {
  fs::path tmp = dest;
  tmp += "." + std::to_string(::getpid()) + ".tmp";
  OwnedFile out = OwnedFile::take(tmp, OwnedFile::OnExit::kRemove);
  out.truncate();
  int err;
  {
    ReleaseGil release;
    err = write_all(out.fd(), data.data(), data.size());
  }
  if (err) raise_errno(err, tmp);
  out.place(dest);
}

// Returns false for non-text, empty text, "." and "..", and any name containing "/", "\" or NUL.
// For example, "a/b" is rejected while "..x" is accepted.
bool plain_name(nb::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  Py_ssize_t n = PyUnicode_GetLength(name.ptr());
  if (n <= 0) return false;
  if (n <= 2) {
    nb::str s = nb::borrow<nb::str>(name);
    if (s.equal(nb::str(".")) || s.equal(nb::str(".."))) return false;
  }
  for (Py_UCS4 bad : {Py_UCS4('/'), Py_UCS4('\\'), Py_UCS4(0)}) {
    if (PyUnicode_FindChar(name.ptr(), bad, 0, n, 1) != -1) return false;
  }
  return true;
}

}  // namespace tavro::weights
