// The transfer loop: the byte loops shared by the placement, the resumable
// download, the join of split files and the file digest.
#include "weights/streaming.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace tavro::weights {
namespace {

// Between two visits to the interpreter (to let Ctrl-C through), a GIL-free
// loop handles at most this many bytes.
constexpr std::int64_t kSignalEvery = std::int64_t{16} << 20;

void check_signals() {
  if (PyErr_CheckSignals() != 0) raise_pending();
}

// A read-only or writable view of a host buffer, released on every path out.
class Buffer {
 public:
  Buffer(nb::handle obj, int flags) {
    if (PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0) raise_pending();
    held_ = true;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  const char* data() const { return static_cast<const char*>(view_.buf); }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// Writes one block with the GIL released; raises OSError naming `out_path`.
// With a ring, the block is first copied into the ring's next slot while the GIL
// is held (no host thread can change the bytes meanwhile), written from there
// and handed to the hashing thread: the digest covers exactly the bytes written.
void write_block(int fd, const char* data, std::size_t size, const fs::path& out_path,
                 HashRing* ring, WriteBehind* behind) {
  const char* from = data;
  if (ring) {
    char* copy = ring->next_slot();
    std::memcpy(copy, data, size);
    from = copy;
  }
  without_gil(out_path, [&] {
    int err = write_all(fd, from, size);
    if (err == 0) {
      if (ring) ring->submit(size);
      if (behind) behind->wrote(size);
    }
    return err;
  });
}

// A file that open(path, "rb") returned (io.BufferedReader over io.FileIO, or
// an io.FileIO), readable, on a regular file, with nothing read ahead into its
// buffer: a copy of its descriptor, from which the rest of the file is read
// straight into the ring's slots. Anything else (a subclass, a socket, a pipe, a
// file some bytes of which sit in the reader's buffer): an empty Fd, and the
// source is read through its own methods.
Fd plain_file(nb::handle source) {
  nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(source.ptr()));
  bool buffered = type.is(host_attr("io", "BufferedReader"));
  if (!buffered && !type.is(host_attr("io", "FileIO"))) return Fd();
  if (truthy(source.attr("closed")) || !truthy(source.attr("readable")())) return Fd();
  int fd = nb::cast<int>(source.attr("fileno")());
  std::int64_t at = buffered ? nb::cast<std::int64_t>(source.attr("tell")()) : -1;
  ReleaseGil release;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
  if (buffered && ::lseek(fd, 0, SEEK_CUR) != at) return Fd();
  // Its own descriptor (sharing the offset): closing the source meanwhile, on
  // another thread, cannot make a later read land in another file.
  return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// Raises the OSError of a failed read from `source`, named as the source names
// its file (no name when it has none but a descriptor number).
[[noreturn]] void raise_read_error(int err, nb::handle source) {
  nb::object name = attr_or(source, "name");
  if (PyUnicode_Check(name.ptr()) || PyBytes_Check(name.ptr())) raise_errno(err, to_fspath(name));
  if (restore_deferred_error()) raise_pending();  // a Ctrl-C while reading comes first
  errno = err;
  PyErr_SetFromErrno(PyExc_OSError);
  raise_pending();
}

}  // namespace

WriteBehind::~WriteBehind() {
  if (!thread_.joinable()) return;
  ReleaseGil release;
  stop();
}

void WriteBehind::stop() noexcept {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void WriteBehind::wrote(std::size_t n) noexcept {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    written_ += static_cast<std::int64_t>(n);
    wake = !off_ && !stop_ && written_ - handed_ >= kStretch;
    if (wake && !started_) {
      started_ = true;
      try {
        thread_ = std::thread([this] { run(); });
      } catch (...) {
        off_ = true;  // no thread: the flush at the end does it all
        return;
      }
    }
  }
  if (wake) cv_.notify_all();
}

void WriteBehind::run() noexcept {
  std::int64_t flushed = 0;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || written_ - handed_ >= kStretch; });
    if (stop_) return;
    std::int64_t to = written_;
    lock.unlock();
    // The whole file: only its pages not yet on their way are visited.
    bool ranged = ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE) == 0 || errno == EINTR;
    int err = 0;
    if (ranged && to - flushed >= kFlushEvery) {
      while (::fdatasync(fd_) != 0) {
        if (errno != EINTR) {
          err = errno;
          break;
        }
      }
      flushed = to;
    }
    lock.lock();
    handed_ = to;
    if (!ranged || err == EINVAL || err == EROFS) {
      off_ = true;  // a pipe or a device, or a file system that does not flush
      return;
    }
    if (err) {
      err_ = err;
      off_ = true;
      return;
    }
  }
}

void WriteBehind::finish() {
  if (thread_.joinable()) {
    ReleaseGil release;
    stop();
  }
  if (err_) raise_errno(err_, path_);
}

HashRing::HashRing() {
  for (auto& s : slots_) s.reset(new char[kBlock]);
  thread_ = std::thread([this] { run(); });
}

HashRing::~HashRing() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  ReleaseGil release;
  thread_.join();
}

void HashRing::run() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return stop_ || prefix_fd_ >= 0 || queued_blocks_ != 0; });
  if (prefix_fd_ >= 0) {
    // The prefix is read here, beside the transfer; its blocks count as one.
    int fd = prefix_fd_;
    std::int64_t length = prefix_length_;
    lock.unlock();
    std::unique_ptr<char[]> buf(new char[kBlock]);
    int err = 0;
    bool ok = true;
    for (std::int64_t at = 0; at < length && ok && err == 0;) {
      std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kBlock, length - at));
      ssize_t n = ::pread(fd, buf.get(), want, at);
      if (n < 0) {
        if (errno != EINTR) err = errno;
        continue;
      }
      if (n == 0) {
        err = EIO;  // the file is shorter than the prefix it held
        break;
      }
      ok = sha_.update(buf.get(), static_cast<std::size_t>(n));
      at += n;
      std::lock_guard<std::mutex> check(mu_);
      if (stop_) return;
    }
    lock.lock();
    prefix_err_ = err;
    if (!ok || err) failed_ = true;
    prefix_fd_ = -1;
    --queued_blocks_;
    cv_.notify_all();
  }
  for (int slot = 0;; slot = (slot + 1) % kSlots) {
    cv_.wait(lock, [&] { return stop_ || pending_[slot] != 0; });
    if (stop_) return;
    std::size_t n = pending_[slot];
    lock.unlock();
    bool ok = failed_ || sha_.update(slots_[slot].get(), n);
    lock.lock();
    if (!ok) failed_ = true;
    pending_[slot] = 0;
    --queued_blocks_;
    cv_.notify_all();
  }
}

bool HashRing::direct(const char* data, std::size_t size) noexcept {
  // Nothing is queued: the ring's thread does not touch the digest until the
  // next submit(), whose lock orders these updates before its own.
  bool ok = sha_.update(data, size);
  bytes_ += static_cast<std::int64_t>(size);
  return ok;
}

void HashRing::prefix(int fd, std::int64_t length, const fs::path& p) {
  if (length <= 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    prefix_path_ = p;
    prefix_length_ = length;
    prefix_fd_ = fd;
    ++queued_blocks_;
  }
  cv_.notify_all();
  bytes_ += length;
}

char* HashRing::next_slot_released() {
  int slot = next_;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return pending_[slot] == 0; });
  return slots_[slot].get();
}

char* HashRing::next_slot() {
  ReleaseGil release;
  return next_slot_released();
}

void HashRing::submit(std::size_t size) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_[next_] = size;
    ++queued_blocks_;
  }
  cv_.notify_all();
  next_ = (next_ + 1) % kSlots;
  bytes_ += static_cast<std::int64_t>(size);
}

std::string HashRing::finish() {
  bool failed;
  int prefix_err;
  {
    ReleaseGil release;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return queued_blocks_ == 0; });
    failed = failed_;
    prefix_err = prefix_err_;
  }
  if (prefix_err) raise_errno(prefix_err, prefix_path_);
  if (failed) {
    raise_with(builtin("RuntimeError"),
               "SHA-256 failed while the file was written; try again (the file was not placed)");
  }
  return sha_.hex();
}

// Opens `p` for one sequential read (the GIL released meanwhile); raises OSError naming it.
static Fd open_sequential(const fs::path& p) {
  Fd fd;
  int err = 0;
  {
    ReleaseGil release;
    int f = open_file(p, O_RDONLY);
    if (f < 0) {
      err = -f;
    } else {
      fd = Fd(f);
      ::posix_fadvise(f, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
  }
  if (err) raise_errno(err, p);
  return fd;
}

// Reads the file `p` to its end in blocks of `block` bytes with the GIL released
// and hands each block to `sink(data, size)`, which returns 0 or an errno about
// `sink_path`. Raises OSError naming the file that failed.
// With `ring`, each block is read into the ring's next slot (block <= kBlock).
// `each_block_of` reads on from `fd`, already open on `p`, where it stands.
template <typename Sink>
void each_block_of(Fd& fd, const fs::path& p, std::size_t block, Sink&& sink, const fs::path& sink_path,
                   HashRing* ring = nullptr) {
  std::unique_ptr<char[]> own(ring ? nullptr : new char[block]);
  int err = 0;
  const fs::path* failed = &p;
  for (bool eof = false; !eof;) {
    {
      ReleaseGil release;
      for (std::int64_t round = 0; round < kSignalEvery;) {
        char* buf = ring ? ring->next_slot_released() : own.get();
        long n = read_some(fd.get(), buf, block);
        if (n < 0) {
          err = static_cast<int>(-n);
          break;
        }
        if (n == 0) {
          eof = true;
          break;
        }
        if ((err = sink(buf, static_cast<std::size_t>(n))) != 0) {
          failed = &sink_path;
          break;
        }
        round += n;
      }
    }
    if (err) raise_errno(err, *failed);
    check_signals();
  }
}

template <typename Sink>
void each_block(const fs::path& p, std::size_t block, Sink&& sink, const fs::path& sink_path,
                HashRing* ring = nullptr) {
  Fd fd = open_sequential(p);
  each_block_of(fd, p, block, std::forward<Sink>(sink), sink_path, ring);
}

// The read of a file whose pages are resident: one thread reads and hashes,
// in blocks that stay in the processor's cache between the copy and the hash.
constexpr std::size_t kResidentBlock = std::size_t{128} << 10;

// Reads from `fd` at its offset only what the page cache already holds
// (preadv2 with RWF_NOWAIT): the count, 0 at the end, -EAGAIN when the next
// bytes would have to come from the disk (or the file system cannot tell).
long read_resident(int fd, void* buf, std::size_t size) noexcept {
  struct iovec iov {buf, size};
  for (;;) {
    ssize_t n = ::preadv2(fd, &iov, 1, -1, RWF_NOWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return -EAGAIN;
    return -errno;
  }
}

std::string hash_file(const fs::path& p, std::size_t block) {
  if (block > kBlock) {  // larger reads than the ring's slots: one thread
    Sha256 sha;
    each_block(
        p, block,
        [&](const char* data, std::size_t n) {
          sha.update(data, n);
          return 0;
        },
        p);
    return sha.hex();
  }
  // While the file's pages are in memory, reading costs little next to hashing
  // and a hand-off to another thread would cost more than it saves: read and
  // hash here. From the first block that would wait for the disk on, the next
  // blocks are read while the earlier ones are hashed on the ring's thread.
  HashRing ring;
  Fd fd = open_sequential(p);
  int err = 0;
  bool cold = false;
  std::unique_ptr<char[]> buf(new char[kResidentBlock]);
  for (bool eof = false; !eof && !cold;) {
    {
      ReleaseGil release;
      for (std::int64_t round = 0; round < kSignalEvery;) {
        long n = read_resident(fd.get(), buf.get(), kResidentBlock);
        if (n == -EAGAIN) {
          cold = true;
          break;
        }
        if (n < 0) {
          err = static_cast<int>(-n);
          break;
        }
        if (n == 0) {
          eof = true;
          break;
        }
        if (!ring.direct(buf.get(), static_cast<std::size_t>(n))) {
          err = EIO;
          break;
        }
        round += n;
      }
    }
    if (err == EIO) {
      raise_with(builtin("RuntimeError"), "SHA-256 failed; try again");
    }
    if (err) raise_errno(err, p);
    check_signals();
  }
  if (cold) {
    buf.reset();
    each_block_of(
        fd, p, block,
        [&ring](const char*, std::size_t n) {
          ring.submit(n);
          return 0;
        },
        p, &ring);
  }
  return ring.finish();
}

std::int64_t pump(nb::handle source, int fd, const fs::path& out_path, std::int64_t start,
                  nb::handle progress, nb::handle total, HashRing* ring, WriteBehind* behind) {
  std::int64_t done = start;
  auto after_block = [&](std::size_t n) {
    done += static_cast<std::int64_t>(n);
    check_signals();
    if (!progress.is_none()) progress(nb::int_(done), total);
  };

  if (ring) {
    if (Fd file = plain_file(source)) {
      // Each block goes from the file into a slot, from there to `fd` and to the
      // hashing thread, without a copy and without the GIL.
      for (;;) {
        long n;
        int err = 0;
        {
          ReleaseGil release;
          char* slot = ring->next_slot_released();
          n = read_some(file.get(), slot, kBlock);
          if (n > 0 && (err = write_all(fd, slot, static_cast<std::size_t>(n))) == 0) {
            ring->submit(static_cast<std::size_t>(n));
            if (behind) behind->wrote(static_cast<std::size_t>(n));
          }
        }
        if (n < 0) raise_read_error(static_cast<int>(-n), source);
        if (err) raise_errno(err, out_path);
        if (n == 0) return done;
        after_block(static_cast<std::size_t>(n));
      }
    }
  }

  nb::object readinto = attr_or(source, "readinto");
  if (!readinto.is_none() && PyCallable_Check(readinto.ptr())) {
    // One host-owned buffer for the whole transfer: a source that keeps a view
    // of it cannot make it vanish, and the export held here keeps it from being
    // resized while a write reads it without the GIL.
    PyObject* raw = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(kBlock));
    if (!raw) raise_pending();
    nb::object block = nb::steal(raw);
    Buffer held(block, PyBUF_WRITABLE);
    PyObject* mv = PyMemoryView_FromObject(block.ptr());
    if (!mv) raise_pending();
    nb::object view = nb::steal(mv);
    for (;;) {
      nb::object got = readinto(view);
      if (got.is_none()) break;
      Py_ssize_t n = PyNumber_AsSsize_t(got.ptr(), PyExc_OverflowError);
      if (n == -1 && PyErr_Occurred()) raise_pending();
      if (n < 0 || static_cast<std::size_t>(n) > kBlock) {
        raise_with(builtin("OSError"), "readinto() returned invalid length " +
                                           std::to_string(n) + " (should have been between 0 and " +
                                           std::to_string(kBlock) + ")");
      }
      if (n == 0) break;
      write_block(fd, held.data(), static_cast<std::size_t>(n), out_path, ring, behind);
      after_block(static_cast<std::size_t>(n));
    }
    return done;
  }

  nb::object read = source.attr("read");
  nb::object want = nb::int_(kBlock);
  for (;;) {
    nb::object got = read(want);
    if (got.is_none()) break;
    std::size_t n;
    {
      Buffer data(got, PyBUF_SIMPLE);
      n = data.size();
      if (n == 0) break;
      write_block(fd, data.data(), n, out_path, ring, behind);
    }
    after_block(n);
  }
  return done;
}

void append_file(const fs::path& src, int fd, const fs::path& out_path, HashRing* ring,
                 WriteBehind* behind) {
  // With a ring, read straight into its slots: each block is written from there
  // and hashed beside the next read.
  each_block(
      src, kBlock,
      [fd, ring, behind](const char* data, std::size_t n) {
        int err = write_all(fd, data, n);
        if (err == 0) {
          if (ring) ring->submit(n);
          if (behind) behind->wrote(n);
        }
        return err;
      },
      out_path, ring);
}

}  // namespace tavro::weights
