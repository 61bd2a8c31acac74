// Archive extraction: every entry is checked to land inside the destination
// before anything is written, and a marker holding the archive's digest, not the
// existence of the folder, says whether an archive is already unpacked.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "weights/ownership.hpp"
#include "weights/weights.hpp"

namespace tavro::weights {
namespace {

// The archive spec of a file entry: the members of its `archive` plus `sha256`
// set to the entry's own digest (replacing any `sha256` the archive holds).
nb::object archive_spec(nb::handle meta) {
  nb::dict spec;
  nb::object archive = meta.attr("get")("archive");
  // dict(archive) accepts any mapping; another value fails with the host's error.
  spec.update(builtin("dict")(archive));
  spec["sha256"] = meta.attr("get")("sha256");
  return spec;
}


// Resolves absolute paths the way the interpreter's os.path.realpath does
// (strict=False): components are taken in order, links that exist are followed,
// ".." removes the last component, and whatever does not exist is kept as it
// is written. Results of lstat/readlink are remembered for the whole call, so an
// archive of thousands of entries costs about one lstat per distinct folder.
class Resolver {
 public:
  // Resolves `rest` starting from the absolute, already resolved `path`.
  // False when a link loop (or an unreadable link) stops the resolution.
  bool join(std::string& path, const std::string& rest, int depth = 0) {
    if (depth > 40) return false;
    if (!rest.empty() && rest[0] == '/') path = "/";
    std::size_t pos = 0;
    while (pos < rest.size()) {
      std::size_t slash = rest.find('/', pos);
      std::size_t end = slash == std::string::npos ? rest.size() : slash;
      std::string name = rest.substr(pos, end - pos);
      pos = end + 1;
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        std::size_t k = path.rfind('/');
        path = k == 0 || k == std::string::npos ? "/" : path.substr(0, k);
        continue;
      }
      std::string next = path == "/" ? "/" + name : path + "/" + name;
      const Link& link = lookup(next);
      if (!link.is_link) {
        path = std::move(next);
        continue;
      }
      if (!link.ok) return false;
      auto done = resolved_.find(next);
      if (done != resolved_.end()) {
        path = done->second;
        continue;
      }
      if (!active_.insert(next).second) return false;  // a loop
      std::string target = link.target;
      if (!join(path, target, depth + 1)) return false;
      active_.erase(next);
      resolved_[next] = path;
    }
    return true;
  }

 private:
  struct Link {
    bool is_link = false;
    bool ok = true;
    std::string target;
  };

  const Link& lookup(const std::string& p) {
    auto it = links_.find(p);
    if (it != links_.end()) return it->second;
    Link l;
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      l.is_link = true;
      std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
      ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
      if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) {
        l.ok = false;
      } else {
        l.target.assign(buf.data(), static_cast<std::size_t>(n));
      }
    }
    return links_.emplace(p, std::move(l)).first->second;
  }

  std::unordered_map<std::string, Link> links_;
  std::unordered_map<std::string, std::string> resolved_;
  std::unordered_set<std::string> active_;
};

std::string current_dir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
}

bool inside(const std::string& target, const std::string& root) {
  if (root == "/" || target == root) return true;
  return target.size() > root.size() && target.compare(0, root.size(), root) == 0 &&
         target[root.size()] == '/';
}

// An archive entry name as native bytes: text (or a path-like object giving
// text), encoded like the interpreter's file-system functions do.
std::string entry_bytes(nb::handle name) {
  PyObject* p = PyOS_FSPath(name.ptr());
  if (!p) raise_pending();
  nb::object holder = nb::steal(p);
  if (!PyUnicode_Check(p)) {
    raise_with(builtin("TypeError"), "archive entry names must be text, not " +
                                         to_utf8(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(p)))
                                                     .attr("__name__")));
  }
  return to_fspath(holder).native();
}

[[noreturn]] void raise_escape(nb::handle name) {
  raise_weights_error(nb::str("archive entry escapes the destination folder: ") + repr_of(name) +
                      nb::str(kIndent) + nb::str("refusing to extract. This archive is not safe."));
}

void safe_members(nb::handle names, nb::handle dest) {
  std::string base = to_fspath(dest).native();
  std::vector<nb::object> objs;
  std::vector<std::string> raw;
  for (nb::handle n : names) {
    raw.push_back(entry_bytes(n));
    objs.push_back(nb::borrow(n));
  }
  std::size_t bad = raw.size();
  {
    ReleaseGil release;
    Resolver r;
    std::string root = "/";
    bool ok = r.join(root, base.empty() || base[0] != '/' ? current_dir() + "/" + base : base);
    // The destination itself must resolve; a loop there refuses every entry.
    for (std::size_t i = 0; i < raw.size(); ++i) {
      std::string target = root;
      if (!ok || !r.join(target, raw[i]) || !inside(target, root)) {
        bad = i;
        break;
      }
    }
  }
  if (bad != raw.size()) raise_escape(objs[bad]);
}

void close_quietly(nb::handle archive) {
  try {
    archive.attr("close")();
  } catch (nb::python_error&) {
    // The error that is already on its way out is the one to report.
  }
}

[[noreturn]] void refuse_member(nb::handle name, const char* why) {
  raise_weights_error(nb::str("archive member refused: ") + repr_of(name) + nb::str(" (") +
                      nb::str(why) + nb::str(")") + nb::str(kIndent) +
                      nb::str("refusing to extract. This archive is not safe."));
}

// Extraction where the tar reader has no "data" filter: the same rules applied
// member by member before each one is written.
void extract_tar_checked(nb::handle tf, nb::handle out) {
  for (nb::handle m : tf.attr("getmembers")()) {
    nb::object name = m.attr("name");
    bool sym = truthy(m.attr("issym")()), hard = truthy(m.attr("islnk")());
    bool file = truthy(m.attr("isfile")()), dir = truthy(m.attr("isdir")());
    if (!(sym || hard || file || dir)) refuse_member(name, "device, pipe or other special file");
    if (sym || hard) {
      nb::object link = m.attr("linkname");
      std::string target = entry_bytes(link);
      if (!target.empty() && target[0] == '/') refuse_member(name, "link with an absolute target");
      // A symbolic link is relative to its own folder, a hard link to the root.
      nb::object where = sym ? builtin("str")(path_type()(path_type()(out, name).attr("parent"), link))
                             : builtin("str")(path_type()(out, link));
      nb::list probe;
      probe.append(where);
      try {
        safe_members(probe, out);
      } catch (nb::python_error& e) {
        if (!e.matches(weights_error_type())) throw;
        refuse_member(name, "link pointing outside the destination folder");
      }
    }
    // Plain data: no set-id or sticky bits, nothing writable by others.
    nb::object mode = m.attr("mode");
    if (!mode.is_none()) {
      nb::object keep = nb::steal(PyNumber_And(mode.ptr(), nb::int_(0755).ptr()));
      if (!keep.is_valid()) raise_pending();
      nb::object owner = nb::int_(file ? 0600 : dir ? 0700 : 0);
      nb::object v = nb::steal(PyNumber_Or(keep.ptr(), owner.ptr()));
      if (!v.is_valid()) raise_pending();
      m.attr("mode") = v;
    }
    tf.attr("extract")(m, out, nb::arg("set_attrs") = true);
  }
}

// Creates, ahead of the archive reader, the folders its entries go into. The
// readers create a missing folder with a call that fails when another process
// creates it first; with the folders in place, processes that unpack the same
// archive at once all succeed. Names are taken component by component without
// "", "." and "..", so only folders lexically inside `out` are made, and nothing
// is made at or below the name of a link member (the reader puts the link there).
void make_entry_folders(nb::handle out, const std::vector<std::string>& names,
                        const std::vector<std::string>& links) {
  fs::path root = to_fspath(out);
  auto clean = [](const std::string& name, bool whole) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= name.size()) {
      std::size_t slash = name.find('/', pos);
      std::size_t end = slash == std::string::npos ? name.size() : slash;
      std::string c = name.substr(pos, end - pos);
      if (!c.empty() && c != "." && c != "..") parts.push_back(c);
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    bool is_dir_entry = !name.empty() && name.back() == '/';
    if (!whole && !is_dir_entry && !parts.empty()) parts.pop_back();
    std::string joined;
    for (const std::string& c : parts) joined += (joined.empty() ? "" : "/") + c;
    return joined;
  };
  std::vector<std::string> blocked;
  for (const std::string& l : links) blocked.push_back(clean(l, true));
  std::unordered_set<std::string> made;
  ReleaseGil release;
  for (const std::string& n : names) {
    std::string d = clean(n, false);
    if (d.empty() || !made.insert(d).second) continue;
    bool under_link = false;
    for (const std::string& b : blocked) {
      if (!b.empty() && (d == b || d.compare(0, b.size() + 1, b + "/") == 0)) under_link = true;
    }
    // A failure here is left to the reader, which reports it in its own words.
    if (!under_link) (void)make_dirs(root / d);
  }
}

void extract_tar(nb::handle src, nb::handle out) {
  nb::object tf = host_attr("tarfile", "open")(src);
  try {
    nb::object names = tf.attr("getnames")();
    self.call("_safe_members", names, out);
    std::vector<std::string> raw, links;
    for (nb::handle m : tf.attr("getmembers")()) {
      std::string name = entry_bytes(m.attr("name"));
      if (truthy(m.attr("issym")()) || truthy(m.attr("islnk")())) links.push_back(name);
      raw.push_back(std::move(name));
    }
    make_entry_folders(out, raw, links);
    bool no_filter = false;
    try {
      tf.attr("extractall")(out, nb::arg("filter") = "data");
    } catch (nb::python_error& e) {
      // An old tar reader rejects the argument itself; any other TypeError is
      // the extraction's own and passes through.
      if (!e.matches(builtin("TypeError")) || to_utf8(e.value()).find("filter") == std::string::npos)
        throw;
      no_filter = true;
    }
    if (no_filter) extract_tar_checked(tf, out);
  } catch (...) {
    close_quietly(tf);
    throw;
  }
  tf.attr("close")();
}

void extract_zip(nb::handle src, nb::handle out) {
  nb::object zf = host_attr("zipfile", "ZipFile")(src);
  try {
    nb::object names = zf.attr("namelist")();
    self.call("_safe_members", names, out);
    std::vector<std::string> raw;
    for (nb::handle n : names) raw.push_back(entry_bytes(n));
    make_entry_folders(out, raw, {});
    zf.attr("extractall")(out);
  } catch (...) {
    close_quietly(zf);
    throw;
  }
  zf.attr("close")();
}

// The marker's text with surrounding white space removed; nullopt when there is
// no marker file. Undecodable bytes never match a digest.
std::optional<std::string> read_marker(const fs::path& p) {
  ReleaseGil release;
  if (!is_file(p)) return std::nullopt;
  Fd fd(open_file(p, O_RDONLY));
  if (!fd) return std::nullopt;
  std::string s;
  char buf[4096];
  long n;
  while ((n = read_some(fd.get(), buf, sizeof buf)) > 0) {
    s.append(buf, static_cast<std::size_t>(n));
    if (s.size() > (1u << 20)) return std::string("\x01");  // no digest is that long
  }
  return s;
}

void extract_archive(nb::handle src, nb::handle dest, nb::handle spec, nb::handle show_arg) {
  bool show = truthy(show_arg);
  nb::object extract_to = member(spec, "extract_to");
  nb::object folder =
      present(extract_to) ? extract_to : nb::object(path_type()(src).attr("stem"));
  nb::object out = path_type()(dest, folder);
  nb::object stamp = nb::object(out.attr("parent")).attr("joinpath")(
      nb::str(out.attr("name")) + nb::str(".extracted"));
  nb::object digest = member(spec, "sha256");
  nb::str expected = present(digest) ? str_of(digest) : nb::str("");

  if (std::optional<std::string> marker = read_marker(to_fspath(stamp))) {
    PyObject* text = PyUnicode_DecodeUTF8(marker->data(), static_cast<Py_ssize_t>(marker->size()),
                                          "replace");
    if (!text) raise_pending();
    nb::object stripped = nb::steal(text).attr("strip")();
    if (stripped.equal(expected)) {
      if (show) say(nb::str("    already extracted -> ") + str_of(out));
      return;
    }
  }
  if (show) say(nb::str("    extracting -> ") + str_of(out));
  make_folder(to_fspath(out));

  if (truthy(host_attr("zipfile", "is_zipfile")(src))) {
    extract_zip(src, out);
  } else {
    extract_tar(src, out);
  }
  // The marker vouches for the unpacked files: they reach the disk before it does.
  {
    fs::path unpacked = to_fspath(out);
    int err = 0;
    {
      ReleaseGil release;
      Fd fd(open_file(unpacked, O_RDONLY | O_DIRECTORY));
      if (!fd || ::syncfs(fd.get()) != 0) err = fd ? errno : -fd.get();
    }
    if (err) raise_errno(err, unpacked);
  }
  nb::bytes encoded(expected.attr("encode")("utf-8"));
  write_file_atomic(to_fspath(stamp), std::string(encoded.c_str(), encoded.size()));
}

}  // namespace

void register_archive(nb::module_& m) {
  m.def("_safe_members", exit_safe<&safe_members>, nb::arg("names").none(), nb::arg("dest").none(),
        nb::sig("def _safe_members(names: collections.abc.Iterable[str], dest: os.PathLike[str] | str) -> None"),
        "Returns when every archive entry name lands inside `dest` (links on disk\n"
        "followed, '..' resolved); raises WeightsError at the first one that does not.");
  m.def("_extract_archive", exit_safe<&extract_archive>, nb::arg("src").none(), nb::arg("dest").none(), nb::arg("spec").none(),
        nb::arg("show").none(),
        nb::sig("def _extract_archive(src: os.PathLike[str] | str, dest: os.PathLike[str] | str, spec: dict, "
                "show: bool) -> None"),
        "Unpacks the zip or tar archive `src` into dest/<spec['extract_to'] or the archive's\n"
        "stem>, unless the marker <folder>.extracted already holds spec['sha256'].\n\n"
        "Every entry is checked before anything is written; tar members go through the\n"
        "'data' extraction filter. The marker is written after a complete extraction.");
}

void extract_if_archive(nb::handle path, nb::handle cache_dir, nb::handle meta, bool show) {
  nb::object archive = member(meta, "archive");
  if (!present(archive)) return;
  self.call("_extract_archive", path, cache_dir, archive_spec(meta), nb::bool_(show));
}

}  // namespace tavro::weights
