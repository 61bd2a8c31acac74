// Helpers every tavro extension module uses to talk to the interpreter.
//
// The modules behave like Python modules: they look up their own attributes and
// the host's facilities at call time, take and return path objects, raise the
// Python exception a caller expects, and never hold the GIL while they wait for
// the disk.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/exit_safety.hpp"

namespace tavro {

namespace nb = nanobind;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Late binding
// ---------------------------------------------------------------------------

// A module's handle to itself. Reads of its constants and state, and calls
// between its own functions, go through the module's attributes so that a host
// (or a test) that rebinds `_place` or `_RESUME_MIN` is obeyed.
class SelfModule {
 public:
  // Keeps a strong reference for the life of the process: extension modules are
  // never unloaded, and dropping the reference at exit would race finalisation.
  void bind(nb::handle module);
  nb::handle handle() const { return nb::handle(module_); }
  nb::object attr(const char* name) const;
  void set_attr(const char* name, nb::handle value) const;
  template <typename... Args>
  nb::object call(const char* name, Args&&... args) const {
    return attr(name)(std::forward<Args>(args)...);
  }
  // True while the attribute `name` is still the object `original` (the module's
  // own function): lets a hot path take a native shortcut without ignoring a
  // host that rebound the function.
  bool is_original(const char* name, nb::handle original) const;

 private:
  PyObject* module_ = nullptr;
};

// Imports a module by its dotted name (cheap after the first time: the
// interpreter keeps it in sys.modules). Never cache the functions taken from it.
nb::object import(const char* dotted);
// `import(module).attr(name)`, looked up anew on every call.
nb::object host_attr(const char* module, const char* name);

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

bool truthy(nb::handle obj);            // the interpreter's truth test; raises on failure
std::string to_utf8(nb::handle obj);    // str(obj) as UTF-8 (surrogates escaped)
nb::str str_of(nb::handle obj);         // str(obj)
nb::str repr_of(nb::handle obj);        // repr(obj)
nb::object builtin(const char* name);   // builtins.<name>
// The plain text of a str (a str subclass copied to an exact str, so that none
// of its overrides, str() included, can change what a check saw); any other
// object unchanged.
nb::object plain_text(nb::handle obj);

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

// os.fspath(obj) as a native path: texts are encoded with the file-system
// encoding (surrogateescape), bytes are taken as they are. Raises TypeError for
// objects that are not path-like, ValueError for embedded NUL characters.
fs::path to_fspath(nb::handle obj);
// The file of the shared object this code was linked into (the extension
// module's own .so), as the loader reports it.
fs::path own_shared_object();
// A pathlib.Path for a native path.
nb::object to_pypath(const fs::path& p);
// The text form of a native path, decoded like os.fsdecode.
nb::str path_str(const fs::path& p);

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// Raise the OSError subclass that matches `err` (FileNotFoundError, ...), with
// the file name set, exactly as the interpreter's own file functions do.
[[noreturn]] void raise_errno(int err, const fs::path& filename);
[[noreturn]] void raise_errno(int err, const fs::path& filename, const fs::path& filename2);
// Raise `type(message)`.
[[noreturn]] void raise_with(nb::handle type, const std::string& message);
[[noreturn]] void raise_with(nb::handle type, nb::handle message);
// Re-raise the error the interpreter has pending.
[[noreturn]] void raise_pending();

// Makes a new exception class `qualname` in `module` deriving from `base`, with
// __module__ set to the module's name.
nb::object make_exception(nb::handle module, const char* name, nb::handle base,
                          const char* doc = nullptr);

// ---------------------------------------------------------------------------
// Files, always used with the GIL released by the caller
// ---------------------------------------------------------------------------

// Owns a file descriptor; closes it on every path out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) { reset(); fd_ = std::exchange(o.fd_, -1); }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() noexcept;
  // Closes now and reports the error of close() (0 on success).
  int close() noexcept;

 private:
  int fd_ = -1;
};

// The blocking calls below retry when a signal interrupts them, after running
// the interpreter's signal handlers (the GIL taken for that moment). When a
// handler raises (Ctrl-C), they give up with EINTR and keep the error for this
// thread; raise_errno() and the module function's boundary (exit_safe) raise it.
//
// Opens with O_CLOEXEC. Returns -errno on failure.
int open_file(const fs::path& p, int flags, int mode = 0644) noexcept;
// Writes the whole buffer, retrying short writes. 0 or errno.
int write_all(int fd, const void* data, std::size_t size) noexcept;
// One read. Bytes read, or -errno.
long read_some(int fd, void* data, std::size_t size) noexcept;
// flock(fd, operation), waiting as long as it takes. 0 or errno.
int lock_fd(int fd, int operation) noexcept;

// stat() following links: 0 and the mode, or errno.
struct StatResult {
  int err = 0;
  unsigned mode = 0;
  std::int64_t size = 0;
};
StatResult stat_path(const fs::path& p) noexcept;
bool is_file(const fs::path& p) noexcept;
bool is_dir(const fs::path& p) noexcept;

// Removes a file; a missing file is not an error. Returns 0 or errno.
int remove_file(const fs::path& p) noexcept;

// Removes `path` when it goes out of scope, unless released. Used for temporary
// files, so that every path out of a call (an exception, KeyboardInterrupt
// included) takes its temporary file with it.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path p) : path_(std::move(p)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() { if (armed_) remove_file(path_); }
  void release() { armed_ = false; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool armed_ = true;
};

}  // namespace tavro
