// The three sources of candidate producers: an explicit file or folder, the
// GenTL environment variable, and the table of vendor installation patterns.
#include "io/camera/producer_scan/producer_scan.hpp"

namespace tavro::producer_scan {

namespace {

// The original `_expand`, to tell whether a host has rebound it.
nb::handle original_expand;

// The text of a path argument as the host's Path takes it: a str, or an
// os.PathLike giving a str.
Text path_text(nb::handle obj) {
  PyObject* p = PyOS_FSPath(obj.ptr());
  if (!p) raise_pending();
  nb::object holder = nb::steal(p);
  if (!PyUnicode_Check(p)) {
    raise_with(PyExc_TypeError,
               std::string("argument should be a str or an os.PathLike object where "
                           "__fspath__ returns a str, not '") +
                   Py_TYPE(p)->tp_name + "'");
  }
  return text_of(holder);
}

// A str as native bytes, or nothing when no file can have that name (the
// host's file tests then answer "no").
bool native_of(nb::handle str, std::string& out) {
  try {
    out = fs_encode(str);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return false;
  }
  return out.find('\0') == std::string::npos;
}

[[noreturn]] void raise_failure(const GlobFailure& f) {
  switch (f.kind) {
    case GlobFailure::OS: raise_errno(f.err, fs::path(f.path));
    case GlobFailure::Index: raise_with(PyExc_IndexError, f.message);
    case GlobFailure::NotImplemented: raise_with(PyExc_NotImplementedError, f.message);
    default: raise_with(PyExc_ValueError, f.message);
  }
}

// The texts of the regular files matching one absolute pattern, in the order the
// glob finds them or sorted; empty for a relative pattern and for any failure of
// the glob. Splits the pattern into its anchor and the rest as the host's path does.
std::vector<std::string> expand_native(const Text& pattern, bool sorted) {
  PurePath p = parse_posix(pattern);
  if (p.anchor.empty()) return {};
  PurePath rest{U"", p.parts};
  Text rel = format_posix(rest);
  for (char32_t& c : rel) {
    if (c == U'\\') c = U'/';
  }
  std::string anchor;
  encode_fs(p.anchor, anchor);
  ReleaseGil unlocked;
  GlobOutcome o = glob(anchor, rel, true);
  // A remainder that turns into an absolute pattern ("/\\x") cannot match
  // below the anchor: like the other failures it contributes nothing.
  if (o.failure.kind != GlobFailure::None) return {};
  if (sorted) sort_paths(o.matches);
  return std::move(o.matches);
}

// The sorted entries of `folder` (native text of a path object) matching "*" + _CTI_SUFFIX;
// a glob failure is raised as the host's glob raises it.
std::vector<std::string> folder_scan(const std::string& folder) {
  nb::object suffix = self.attr("_CTI_SUFFIX");
  PyObject* pat = PyNumber_Add(nb::str("*").ptr(), suffix.ptr());
  if (!pat) raise_pending();
  nb::object pattern = nb::steal(pat);
  if (!PyUnicode_Check(pat)) raise_with(PyExc_TypeError, "the producer suffix must be a str");
  Text ptext = text_of(pattern);
  // Below the current folder the host's glob gives bare names.
  std::string base = folder == "." ? std::string() : folder;
  GlobOutcome o;
  {
    ReleaseGil unlocked;
    o = glob(base, ptext, false);
    if (o.failure.kind == GlobFailure::None) sort_paths(o.matches);
  }
  if (o.failure.kind != GlobFailure::None) raise_failure(o.failure);
  return std::move(o.matches);
}

nb::list expand(nb::handle pattern) {
  Text t = path_text(pattern);
  std::vector<std::string> found = expand_native(t, false);
  nb::list out;
  if (found.empty()) return out;
  nb::object path_cls = path_type();
  for (const std::string& m : found) out.append(path_cls(fs_decode(m)));
  return out;
}

nb::list from_env() {
  nb::object maxsize = host_attr("sys", "maxsize");
  nb::object limit = nb::steal(PyLong_FromUnsignedLongLong(4294967296ULL));
  int big = PyObject_RichCompareBool(maxsize.ptr(), limit.ptr(), Py_GT);
  if (big < 0) raise_pending();
  const char* name = big ? "GENICAM_GENTL64_PATH" : "GENICAM_GENTL32_PATH";
  nb::object os = import("os");
  nb::object raw = os.attr("environ").attr("get")(name);
  nb::list out;
  if (raw.is_none() || !truthy(raw)) return out;
  nb::str label(("env:" + std::string(name)).c_str());
  nb::object path_cls = path_type();
  nb::object pieces = raw.attr("split")(os.attr("pathsep"));
  for (nb::handle piece : pieces) {
    nb::object folder_name = piece.attr("strip")().attr("strip")("\"");
    if (!truthy(folder_name)) continue;
    nb::object folder = path_cls(folder_name);
    nb::str folder_text = str_of(folder);
    std::string native;
    if (!native_of(folder_text, native)) continue;
    int err = 0;
    Probe kind;
    {
      ReleaseGil unlocked;
      kind = probe(native, err);
    }
    if (err) raise_errno(err, fs::path(native));
    if (kind != Probe::Dir) continue;
    for (const std::string& m : folder_scan(native)) {
      out.append(nb::make_tuple(label, path_cls(fs_decode(m))));
    }
  }
  return out;
}

nb::list from_explicit(nb::handle cti_path) {
  nb::object path_cls = path_type();
  nb::object given = path_cls(cti_path);
  nb::str text = str_of(given);
  nb::list out;
  std::string native;
  if (!native_of(text, native)) return out;
  int err = 0;
  Probe kind;
  {
    ReleaseGil unlocked;
    kind = probe(native, err);
  }
  if (err) raise_errno(err, fs::path(native));
  if (kind == Probe::File) {
    out.append(nb::make_tuple("config", given));
  } else if (kind == Probe::Dir) {
    for (const std::string& m : folder_scan(native)) {
      out.append(nb::make_tuple("config", path_cls(fs_decode(m))));
    }
  }
  return out;
}

}  // namespace

Text text_of(nb::handle str) {
  if (!PyUnicode_Check(str.ptr())) raise_with(PyExc_TypeError, "expected a str");
  Py_UCS4* buf = PyUnicode_AsUCS4Copy(str.ptr());
  if (!buf) raise_pending();
  Text t(reinterpret_cast<const char32_t*>(buf), static_cast<std::size_t>(PyUnicode_GET_LENGTH(str.ptr())));
  PyMem_Free(buf);
  return t;
}

nb::str str_from(const Text& t) {
  PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data(), static_cast<Py_ssize_t>(t.size()));
  if (!s) raise_pending();
  return nb::steal<nb::str>(s);
}

std::vector<Candidate> vendor_candidates(bool paths) {
  std::vector<Candidate> out;
  nb::object table = self.attr("_VENDOR_GLOBS");
  nb::object path_cls = paths ? path_type() : nb::object();
  for (nb::handle item : table.attr("items")()) {
    auto [label, patterns] = unpack_pair(item);
    for (nb::handle pattern : patterns) {
      if (self.is_original("_expand", original_expand)) {
        for (const std::string& m : expand_native(path_text(pattern), true)) {
          Candidate c{label, nb::object(), fs_decode(m)};
          if (paths) c.path = path_cls(c.text);
          out.push_back(std::move(c));
        }
      } else {
        nb::object found = builtin("sorted")(self.call("_expand", pattern));
        for (nb::handle p : found) out.push_back({label, nb::borrow(p), nb::object()});
      }
    }
  }
  return out;
}

void register_sources(nb::module_& m) {
  m.def("_expand", exit_safe<&expand>, nb::arg("pattern"),
        nb::sig("def _expand(pattern: str) -> list[pathlib.Path]"),
        "The regular files matching one absolute glob pattern, in the order the glob finds\n"
        "them. A relative pattern, or a drive-letter pattern on this system, finds nothing;\n"
        "so does a pattern whose search fails (OSError, ValueError, IndexError).");
  nb::object expand_fn = m.attr("_expand");
  original_expand = expand_fn.release();
  m.def("_from_env", exit_safe<&from_env>,
        nb::sig("def _from_env() -> list[tuple[str, pathlib.Path]]"),
        "Candidates from GENICAM_GENTL64_PATH (GENICAM_GENTL32_PATH in a 32-bit process):\n"
        "the *.cti entries of every listed folder, each folder's entries sorted.");
  m.def("_from_vendor_paths",
        []() {
          nb::list out;
          for (Candidate& c : vendor_candidates(true)) out.append(nb::make_tuple(c.label, c.path));
          return out;
        },
        nb::sig("def _from_vendor_paths() -> list[tuple[str, pathlib.Path]]"),
        "Candidates from the vendor table: every pattern of every vendor in table order,\n"
        "the files of each pattern sorted.");
  m.def("_from_explicit", exit_safe<&from_explicit>, nb::arg("cti_path"),
        nb::sig("def _from_explicit(cti_path: str) -> list[tuple[str, pathlib.Path]]"),
        "Candidates from an explicit path: the file itself (any suffix), or the sorted *.cti\n"
        "entries of a folder; nothing when the path does not exist.");
}

}  // namespace tavro::producer_scan
