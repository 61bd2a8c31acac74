/*
 * Thin wrappers over POSIX file calls that return an errno code instead of raising, so they can
 * run with the GIL released. without_gil and make_folder later turn that code into an OSError.
 * Each blocking call retries on EINTR unless signal_handler_raised reports that a handler raised,
 * and then returns the interrupted error. Fd owns a descriptor and closes it on reset, close or
 * destruction.
 */
#include "common/files.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavro {

void Fd::reset() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// fd_ becomes -1 even when close() fails, so the destructor never closes the number a second time.
int Fd::close() noexcept {
  if (fd_ < 0) return 0;
  int r = ::close(fd_);
  fd_ = -1;
  return r == 0 ? 0 : errno;
}

int open_file(const fs::path& p, int flags, int mode) noexcept {
  for (;;) {
    // O_CLOEXEC is always added, whatever flags the caller passes.
    int fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    // The error is negated so that a caller can tell it apart from a descriptor, which is never
    // negative.
    if (errno != EINTR || signal_handler_raised()) return -errno;
  }
}

int write_all(int fd, const void* data, std::size_t size) noexcept {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR && !signal_handler_raised()) continue;
      return errno;
    }
    // A short write only advances: with 10 bytes, a write of 4 loops again with 6 left at p + 4.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

long read_some(int fd, void* data, std::size_t size) noexcept {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR || signal_handler_raised()) return -errno;
  }
}

int lock_fd(int fd, int operation, bool* waited) noexcept {
  // Trying without blocking first tells whether another holder had the lock; EWOULDBLOCK sets
  // *waited, while an EINTR leaves it alone, and both fall through to the blocking loop.
  if (waited) {
    if (::flock(fd, operation | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    if (errno == EWOULDBLOCK) *waited = true;
  }
  for (;;) {
    if (::flock(fd, operation) == 0) return 0;
    if (errno != EINTR || signal_handler_raised()) return errno;
  }
}

StatResult stat_path(const fs::path& p) noexcept {
  StatResult r;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    r.err = errno;
    return r;
  }
  r.mode = st.st_mode;
  r.size = static_cast<std::int64_t>(st.st_size);
  return r;
}

bool is_file(const fs::path& p) noexcept {
  StatResult r = stat_path(p);
  return r.err == 0 && S_ISREG(r.mode);
}

bool is_dir(const fs::path& p) noexcept {
  StatResult r = stat_path(p);
  return r.err == 0 && S_ISDIR(r.mode);
}

int remove_file(const fs::path& p) noexcept {
  if (::unlink(p.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

int make_dirs(const fs::path& p, fs::path* failed) noexcept {
  if (p.empty() || is_dir(p)) return 0;  // the usual case, in one call
  if (::mkdir(p.c_str(), 0777) == 0) return 0;
  int err = errno;
  // ENOENT means a parent is missing: the parents are made first, then this folder is tried again.
  if (err == ENOENT) {
    fs::path parent = p.parent_path();
    // At the root, parent_path() returns the path itself, which ends the recursion.
    if (!parent.empty() && parent != p) {
      if (int up = make_dirs(parent, failed)) return up;
      if (::mkdir(p.c_str(), 0777) == 0) return 0;
      err = errno;
    }
  }
  if (is_dir(p)) return 0;  // made meanwhile by another process, or already there
  // A failure in a parent has already set `failed` to that parent and returned above.
  if (failed) *failed = p;
  return err;
}

void make_folder(const fs::path& dir) {
  // An error is raised for `dir` itself, not for the parent that make_dirs may report.
  without_gil(dir, [&] { return make_dirs(dir); });
}

}  // namespace tavro
