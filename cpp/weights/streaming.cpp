// The transfer loop: the byte loops shared by the placement, the resumable
// download, the join of split files and the file digest.
#include "weights/streaming.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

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
void write_block(int fd, const char* data, std::size_t size, const fs::path& out_path) {
  without_gil(out_path, [&] { return write_all(fd, data, size); });
}

}  // namespace

// Reads the file `p` to its end in blocks of `block` bytes with the GIL released
// and hands each block to `sink(data, size)`, which returns 0 or an errno about
// `sink_path`. Raises OSError naming the file that failed.
template <typename Sink>
void each_block(const fs::path& p, std::size_t block, Sink&& sink, const fs::path& sink_path) {
  std::unique_ptr<char[]> buf(new char[block]);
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
  const fs::path* failed = &p;
  for (bool eof = false; !eof;) {
    {
      ReleaseGil release;
      for (std::int64_t round = 0; round < kSignalEvery;) {
        long n = read_some(fd.get(), buf.get(), block);
        if (n < 0) {
          err = static_cast<int>(-n);
          break;
        }
        if (n == 0) {
          eof = true;
          break;
        }
        if ((err = sink(buf.get(), static_cast<std::size_t>(n))) != 0) {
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

std::string hash_file(const fs::path& p, std::size_t block) {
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

std::int64_t pump(nb::handle source, int fd, const fs::path& out_path, std::int64_t start,
                  nb::handle progress, nb::handle total) {
  std::int64_t done = start;
  auto after_block = [&](std::size_t n) {
    done += static_cast<std::int64_t>(n);
    check_signals();
    if (!progress.is_none()) progress(nb::int_(done), total);
  };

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
      write_block(fd, held.data(), static_cast<std::size_t>(n), out_path);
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
      write_block(fd, data.data(), n, out_path);
    }
    after_block(n);
  }
  return done;
}

void append_file(const fs::path& src, int fd, const fs::path& out_path) {
  each_block(
      src, kBlock, [fd](const char* data, std::size_t n) { return write_all(fd, data, n); },
      out_path);
}

}  // namespace tavro::weights
