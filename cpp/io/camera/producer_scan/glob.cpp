// The host's path glob, natively: the same selectors in the same order, and
// the same reaction to every file-system error. A permission error ends the
// selector that met it (the rest of the pattern goes on); a missing file, a
// non-folder, a bad descriptor or a link loop only mean "not there"; any
// other error fails the whole glob.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <unordered_set>

#include "io/camera/producer_scan/producer_scan.hpp"

namespace tavro::producer_scan {

namespace {

// An error of a file-system call made by a selector: a permission error ends
// that selector, others fail the glob.
struct OsError {
  int err;
  std::string path;
};
// An error of the file test applied to the glob's results: fails the glob.
struct FileTestError {
  int err;
  std::string path;
};

bool permission(int err) { return err == EACCES || err == EPERM; }

// The current folder is spelt "" in path texts (children are then bare
// names) and "." to the system.
const char* sys_path(const std::string& p) { return p.empty() ? "." : p.c_str(); }

// Path.exists() / Path.is_dir() / Path.is_file(): an ignored error or a name
// the system cannot take (an embedded NUL) is "no"; any other error is raised.
enum class Want { Exists, Dir, File };
bool test(const std::string& path, Want want) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st;
  if (::stat(sys_path(path), &st) != 0) {
    int err = errno;
    if (means_absent(err)) return false;
    throw OsError{err, path};
  }
  switch (want) {
    case Want::Dir: return S_ISDIR(st.st_mode);
    case Want::File: return S_ISREG(st.st_mode);
    default: return true;
  }
}

struct Entry {
  std::string name;
  unsigned char type;
};

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

using Dir = std::unique_ptr<DIR, DirCloser>;

// The entries of a folder (without "." and ".."); `open` receives the still
// open folder when asked for.
std::vector<Entry> scandir(const std::string& dir, Dir* open = nullptr) {
  Dir d(::opendir(sys_path(dir)));
  if (!d) throw OsError{errno, dir};
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) throw OsError{errno, dir};
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    entries.push_back({std::string(n), e->d_type});
  }
  if (open) *open = std::move(d);
  return entries;
}

// DirEntry.is_dir(): the type the folder listing gave, unless it gave none or
// a link must be followed; a vanished entry is not a folder.
bool entry_is_dir(const std::string& path, unsigned char type, bool follow) {
  if (type != DT_UNKNOWN && !(follow && type == DT_LNK)) return type == DT_DIR;
  struct stat st;
  int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) {
    if (errno == ENOENT) return false;
    throw OsError{errno, path};
  }
  return S_ISDIR(st.st_mode);
}

struct Part {
  enum Kind { Terminate, Precise, Wild, Recursive } kind = Terminate;
  std::string name;    // Precise: the name as bytes
  bool valid = true;   // Precise: false when no file can have this name
  std::optional<NameMatcher> matcher;
};

class Walker {
 public:
  // With `files_only`, a name pattern at the end keeps only regular files
  // (the caller then needs no file test of its own).
  Walker(const std::vector<Part>& parts, bool files_only) : parts_(parts), files_only_(files_only) {
    // Below a "**", one start folder can reach a path that another reaches
    // too only through a second "**": only then are duplicates possible.
    dedup_after_.assign(parts.size(), false);
    bool later = false;
    for (std::size_t i = parts.size(); i-- > 0;) {
      dedup_after_[i] = later;
      if (parts[i].kind == Part::Recursive) later = true;
    }
  }

  void select(std::size_t i, const std::string& parent, std::vector<std::string>& out) {
    if (i >= parts_.size() || parts_[i].kind == Part::Terminate) {
      out.push_back(parent);
      return;
    }
    try {
      switch (parts_[i].kind) {
        case Part::Precise: precise(i, parent, out); break;
        case Part::Wild: wild(i, parent, out); break;
        default: recursive(i, parent, out); break;
      }
    } catch (const OsError& e) {
      if (!permission(e.err)) throw;  // a permission error ends this selector only
    }
  }

 private:
  bool dironly(std::size_t i) const { return i + 1 < parts_.size(); }

  void precise(std::size_t i, const std::string& parent, std::vector<std::string>& out) {
    const Part& part = parts_[i];
    if (!part.valid) return;
    std::string path = child_path(parent, part.name);
    if (test(path, dironly(i) ? Want::Dir : Want::Exists)) select(i + 1, path, out);
  }

  void wild(std::size_t i, const std::string& parent, std::vector<std::string>& out) {
    Dir open;
    const bool test_files = files_only_ && !dironly(i);
    std::vector<Entry> entries = scandir(parent, test_files ? &open : nullptr);
    cache_dir_ = parent;
    cache_ = entries;
    for (const Entry& e : entries) {
      if (dironly(i)) {
        try {
          if (!entry_is_dir(child_path(parent, e.name), e.type, true)) continue;
        } catch (const OsError& err) {
          if (!means_absent(err.err)) throw;
          continue;
        }
      }
      if (!parts_[i].matcher->matches(decode_fs(e.name))) continue;
      if (test_files) {
        // The file test of the results, made here relative to the open folder
        // rather than by walking the whole path again.
        if (is_file_in(::dirfd(open.get()), parent, e.name)) out.push_back(child_path(parent, e.name));
      } else {
        select(i + 1, child_path(parent, e.name), out);
      }
    }
  }

  // Path.is_file() of parent/name: a missing entry or the like is "no"; any
  // other error fails the glob.
  static bool is_file_in(int dir_fd, const std::string& parent, const std::string& name) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) {
      int err = errno;
      if (means_absent(err)) return false;
      throw FileTestError{err, child_path(parent, name)};
    }
    return S_ISREG(st.st_mode);
  }

  void recursive(std::size_t i, const std::string& parent, std::vector<std::string>& out) {
    std::unordered_set<std::string> yielded;
    std::vector<std::string> found;
    const bool dedup = dedup_after_[i];
    walk_dirs(parent, [&](const std::string& start) {
      if (!dedup) {
        select(i + 1, start, out);
        return;
      }
      found.clear();
      select(i + 1, start, found);
      for (std::string& p : found) {
        if (yielded.insert(p).second) out.push_back(std::move(p));
      }
    });
  }

  // The folder itself, then every folder below it (links to folders are not
  // followed), depth first in listing order.
  template <typename Visit>
  void walk_dirs(const std::string& dir, Visit&& visit) {
    visit(dir);
    try {
      std::vector<Entry> entries;
      if (cache_dir_ && *cache_dir_ == dir) {
        entries = std::move(cache_);  // listed a moment ago by the name selector
        cache_dir_.reset();
      } else {
        entries = scandir(dir);
      }
      for (const Entry& e : entries) {
        std::string path = child_path(dir, e.name);
        bool is_dir = false;
        try {
          is_dir = entry_is_dir(path, e.type, false);
        } catch (const OsError& err) {
          if (!means_absent(err.err)) throw;
        }
        if (is_dir) walk_dirs(path, visit);
      }
    } catch (const OsError& e) {
      if (!permission(e.err)) throw;
    }
  }

  const std::vector<Part>& parts_;
  const bool files_only_;
  std::vector<bool> dedup_after_;
  std::optional<std::string> cache_dir_;
  std::vector<Entry> cache_;
};

bool has_wildcard(const Text& s) {
  return s.find(U'*') != Text::npos || s.find(U'?') != Text::npos || s.find(U'[') != Text::npos;
}

GlobOutcome fail(GlobFailure::Kind kind, std::string message) {
  GlobOutcome o;
  o.failure.kind = kind;
  o.failure.message = std::move(message);
  return o;
}

GlobOutcome failed(int err, const std::string& path) {
  GlobOutcome o;
  o.failure.kind = GlobFailure::OS;
  o.failure.err = err;
  o.failure.path = path;
  return o;
}

}  // namespace

Probe probe(const std::string& path, int& err) noexcept {
  err = 0;
  if (path.find('\0') != std::string::npos) return Probe::No;
  struct stat st;
  if (::stat(sys_path(path), &st) != 0) {
    if (!means_absent(errno)) err = errno;
    return Probe::No;
  }
  if (S_ISREG(st.st_mode)) return Probe::File;
  if (S_ISDIR(st.st_mode)) return Probe::Dir;
  return Probe::Other;
}

GlobOutcome glob(const std::string& base, const Text& pattern, bool files_only) {
  if (pattern.empty()) return fail(GlobFailure::Value, "Unacceptable pattern: ''");
  if (pattern[0] == U'/') return fail(GlobFailure::NotImplemented, "Non-relative patterns are unsupported");
  PurePath parsed = parse_posix(pattern);
  if (pattern.back() == U'/') parsed.parts.emplace_back();
  if (parsed.parts.empty()) return fail(GlobFailure::Index, "tuple index out of range");

  std::vector<Part> parts;
  for (const Text& t : parsed.parts) {
    Part p;
    if (t.empty()) {
      p.kind = Part::Terminate;
    } else if (t == U"**") {
      p.kind = Part::Recursive;
    } else if (t.find(U"**") != Text::npos) {
      return fail(GlobFailure::Value, "Invalid pattern: '**' can only be an entire path component");
    } else if (has_wildcard(t)) {
      p.kind = Part::Wild;
      p.matcher.emplace(t);
    } else {
      p.kind = Part::Precise;
      p.valid = encode_fs(t, p.name) && p.name.find('\0') == std::string::npos;
    }
    parts.push_back(std::move(p));
  }

  GlobOutcome outcome;
  try {
    if (!test(base, Want::Dir)) return outcome;
    Walker walker(parts, files_only);
    walker.select(0, base, outcome.matches);
    if (files_only && parts.back().kind != Part::Wild) {
      std::vector<std::string> files;
      for (std::string& m : outcome.matches) {
        try {
          if (test(m, Want::File)) files.push_back(std::move(m));
        } catch (const OsError& e) {
          throw FileTestError{e.err, e.path};
        }
      }
      outcome.matches = std::move(files);
    }
  } catch (const OsError& e) {
    outcome = failed(e.err, e.path);
  } catch (const FileTestError& e) {
    outcome = failed(e.err, e.path);
  }
  return outcome;
}

}  // namespace tavro::producer_scan
