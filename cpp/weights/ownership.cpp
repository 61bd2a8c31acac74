// Owned temporary files, folder locks for split parts, and durable placement.
#include "weights/ownership.hpp"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace tavro::weights {
namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the flock `op` on `fd`, the GIL released, waiting as long as another
// holder keeps a conflicting one (Ctrl-C ends the wait). Returns 0 or errno;
// `waited` is set when it had to wait.
int lock_waiting(int fd, int op, bool& waited) {
  ReleaseGil release;
  return lock_fd(fd, op, &waited);
}

}  // namespace

int sync_file(int fd) noexcept {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int sync_folder(const fs::path& dir) noexcept {
  fs::path d = dir.empty() ? fs::path(".") : dir;
  Fd fd(open_file(d, O_RDONLY | O_DIRECTORY));
  if (!fd) return -fd.get();
  int err = sync_file(fd.get());
  return err == EINVAL || err == ENOTSUP || err == EROFS ? 0 : err;
}

OwnedFile OwnedFile::take(const fs::path& p, OnExit on_exit) {
  OwnedFile f;
  f.path_ = p;
  f.on_exit_ = on_exit;
  for (;;) {
    int fd;
    {
      ReleaseGil release;
      fd = open_file(p, O_RDWR | O_CREAT, 0666);
    }
    if (fd < 0) raise_errno(-fd, p);
    Fd held(fd);
    if (int err = lock_waiting(held.get(), LOCK_EX, f.waited_)) raise_errno(err, p);
    struct stat mine, named;
    bool same;
    {
      ReleaseGil release;
      same = ::fstat(held.get(), &mine) == 0 && ::stat(p.c_str(), &named) == 0 && same_file(mine, named);
    }
    if (same) {
      f.fd_ = std::move(held);
      return f;
    }
    // The owner we waited for placed or removed that file: the name is free again.
  }
}

OwnedFile::~OwnedFile() {
  if (!fd_) return;
  if (armed_) {
    struct stat mine, named;
    if (::fstat(fd_.get(), &mine) == 0 && ::stat(path_.c_str(), &named) == 0 && same_file(mine, named) &&
        (on_exit_ == OnExit::kRemove || mine.st_size == 0)) {
      ::unlink(path_.c_str());
    }
  }
  fd_.reset();  // lets go of the lock, after the name is settled
}

std::int64_t OwnedFile::size() const {
  struct stat st;
  int err = 0;
  {
    ReleaseGil release;
    if (::fstat(fd_.get(), &st) != 0) err = errno;
  }
  if (err) raise_errno(err, path_);
  return static_cast<std::int64_t>(st.st_size);
}

void OwnedFile::truncate() {
  int err = 0;
  {
    ReleaseGil release;
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) {
      err = errno;
    } else if (S_ISREG(st.st_mode) && ((st.st_size != 0 && ::ftruncate(fd_.get(), 0) != 0) ||
                                        ::lseek(fd_.get(), 0, SEEK_SET) < 0)) {
      err = errno;  // a device or a pipe in place of the file has nothing to empty
    }
  }
  if (err) raise_errno(err, path_);
}

void OwnedFile::seek_end() {
  int err = 0;
  {
    ReleaseGil release;
    if (::lseek(fd_.get(), 0, SEEK_END) < 0) err = errno;
  }
  if (err) raise_errno(err, path_);
}

void OwnedFile::start_writeback() noexcept {
  if (!fd_) return;
  ReleaseGil release;
  ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void OwnedFile::remove() {
  int err;
  {
    ReleaseGil release;
    err = remove_file(path_);
  }
  armed_ = false;
  if (err) raise_errno(err, path_);
}

void OwnedFile::place(const fs::path& to) {
  int err = 0, stage = 0;
  {
    ReleaseGil release;
    err = sync_file(fd_.get());
    if (err == EINVAL) err = 0;  // a special file in place of a regular one holds nothing to flush
    if (err != 0) {
      stage = 1;
    } else if (::rename(path_.c_str(), to.c_str()) != 0) {
      err = errno;
      stage = 2;
    } else {
      armed_ = false;
      if ((err = sync_folder(to.parent_path())) != 0) stage = 3;
    }
  }
  if (stage == 1) raise_errno(err, path_);
  if (stage == 2) raise_errno(err, path_, to);
  if (stage == 3) raise_errno(err, to.parent_path());
}

FolderLock FolderLock::shared(const fs::path& dir) {
  FolderLock l;
  int fd;
  {
    ReleaseGil release;
    fd = open_file(dir, O_RDONLY | O_DIRECTORY);
  }
  if (fd < 0) raise_errno(-fd, dir);
  l.fd_ = Fd(fd);
  bool waited = false;
  if (int err = lock_waiting(fd, LOCK_SH, waited)) raise_errno(err, dir);
  return l;
}

bool FolderLock::try_exclusive() {
  if (!fd_) return false;
  ReleaseGil release;
  // Let go first: of two holders finishing together, the later one then finds
  // the folder free.
  ::flock(fd_.get(), LOCK_UN);
  exclusive_ = ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
  return exclusive_;
}

FolderLock FolderLock::exclusive_if_free(const fs::path& dir) {
  FolderLock l;
  Fd fd(open_file(dir, O_RDONLY | O_DIRECTORY));
  if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    l.fd_ = std::move(fd);
    l.exclusive_ = true;
  }
  return l;
}

bool remove_if_unowned(const fs::path& p) noexcept {
  Fd fd(open_file(p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  struct stat mine, named;
  if (::fstat(fd.get(), &mine) != 0 || !S_ISREG(mine.st_mode) || ::lstat(p.c_str(), &named) != 0 ||
      !same_file(mine, named)) {
    return false;
  }
  return ::unlink(p.c_str()) == 0;
}

bool process_gone(long pid) noexcept {
  if (pid <= 0 || pid > 0x3fffffff) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

nb::object process_id() { return host_attr("os", "getpid")(); }

nb::object Destination::beside(nb::handle suffix) const {
  return folder.attr("joinpath")(str_of(path.attr("name")) + suffix);
}

Destination prepare_destination(nb::handle dest) {
  Destination d;
  d.path = path_type()(dest);
  d.folder = d.path.attr("parent");
  d.native = to_fspath(d.path);
  fs::path folder = to_fspath(d.folder);
  without_gil(folder, [&] { return make_dirs(folder); });
  return d;
}

void write_file_atomic(const fs::path& dest, const std::string& data) {
  fs::path tmp = dest;
  tmp += "." + std::to_string(::getpid()) + ".tmp";
  OwnedFile out = OwnedFile::take(tmp, OwnedFile::OnExit::kRemove);
  out.truncate();
  without_gil(tmp, [&] { return write_all(out.fd(), data.data(), data.size()); });
  out.place(dest);
}

}  // namespace tavro::weights
