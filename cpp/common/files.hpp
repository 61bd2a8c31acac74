// Files and blocking calls, always made with the GIL released by the caller.
//
// The blocking calls retry when a signal interrupts them, after running the
// interpreter's signal handlers (the GIL taken for that moment). When a handler
// raises (Ctrl-C), they give up with EINTR and keep the error for this thread;
// raise_errno() and the module function's boundary (exit_safe) raise it.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "common/errors.hpp"
#include "common/exit_safety.hpp"

namespace tavro {

namespace fs = std::filesystem;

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

// Opens with O_CLOEXEC. Returns the descriptor, or -errno on failure.
int open_file(const fs::path& p, int flags, int mode = 0644) noexcept;
// Writes the whole buffer, retrying short writes. 0 or errno.
int write_all(int fd, const void* data, std::size_t size) noexcept;
// One read. Bytes read, or -errno.
long read_some(int fd, void* data, std::size_t size) noexcept;
// flock(fd, operation), waiting as long as another holder keeps a conflicting
// lock. 0 or errno. `waited`, when given, is set when the lock was not free.
int lock_fd(int fd, int operation, bool* waited = nullptr) noexcept;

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
// Creates a folder with any missing parents, as Path.mkdir(parents=True,
// exist_ok=True): 0, or errno with `failed` (when given) set to the folder the
// error concerns.
int make_dirs(const fs::path& p, fs::path* failed = nullptr) noexcept;

// The idiom of every file operation a module function makes: `op` (returning 0
// or errno) runs with the GIL released, then the matching OSError for `path` is
// raised when it failed (a Ctrl-C that interrupted it first).
//   without_gil(dest, [&] { return write_all(fd, data, n); });
template <typename Op>
void without_gil(const fs::path& path, Op&& op) {
  int err;
  {
    ReleaseGil release;
    err = op();
  }
  if (err) raise_errno(err, path);
}

// Creates a folder with any missing parents (an existing folder is fine), with
// the GIL released. Raises the matching OSError.
void make_folder(const fs::path& dir);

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
