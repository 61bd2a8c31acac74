// tail: the newest records of a journal, read backwards from the file's end.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "management/result_journal/journal.hpp"

namespace tavro::journal {

namespace {

// The end of a file read backwards: holds bytes [off, size) and reads earlier
// blocks on demand, each at least as large as what is held, so that the total
// read stays proportional to what is needed.
class BackReader {
 public:
  BackReader(int fd, std::int64_t size, std::size_t block) : fd_(fd), off_(size), block_(block) {}

  // Makes the byte at `pos` available; 0 or an errno. A file that shrank under
  // us ends the reading as if its start had been reached.
  int need(std::int64_t pos) {
    while (pos < off_ && !truncated_) {
      std::int64_t want = static_cast<std::int64_t>(std::max(block_, buf_.size()));
      want = std::min(want, off_);
      std::string chunk(static_cast<std::size_t>(want), '\0');
      std::int64_t start = off_ - want;
      std::size_t got = 0;
      while (got < chunk.size()) {
        ssize_t n = ::pread(fd_, chunk.data() + got, chunk.size() - got, start + static_cast<std::int64_t>(got));
        if (n < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got < chunk.size()) {  // truncated meanwhile: what is held is all there is
        truncated_ = true;
        return 0;
      }
      buf_.insert(0, chunk);
      off_ = start;
    }
    return 0;
  }
  bool has(std::int64_t pos) const { return pos >= off_; }
  char at(std::int64_t pos) const { return buf_[static_cast<std::size_t>(pos - off_)]; }
  const char* data(std::int64_t pos) const { return buf_.data() + (pos - off_); }

  // The position of the last line break (LF or CR) at or before `pos`, or -1 if
  // there is none down to the start of the file; 0 or an errno in `err`.
  std::int64_t last_break(std::int64_t pos, int& err) {
    err = 0;
    while (pos >= 0) {
      if ((err = need(pos)) != 0 || !has(pos)) return -1;
      const char* base = buf_.data();
      for (std::int64_t k = pos - off_; k >= 0; --k) {
        if (base[k] == '\n' || base[k] == '\r') return off_ + k;
      }
      pos = off_ - 1;
    }
    return -1;
  }

 private:
  int fd_;
  std::int64_t off_;
  std::size_t block_;
  bool truncated_ = false;
  std::string buf_;
};

// The last `limit` lines of the file (LF, CR LF and CR end a line; the last
// line needs no break), newest first, as the same split of the whole file gives.
int last_lines(int fd, std::int64_t size, std::int64_t limit, std::size_t block,
               std::vector<std::string>& out) {
  if (size <= 0) return 0;
  BackReader r(fd, size, block);
  int err = r.need(size - 1);
  if (err) return err;
  // The byte at `pos`, or 0 where it cannot be read.
  auto byte = [&](std::int64_t pos) -> char {
    if (pos < 0 || r.need(pos) != 0 || !r.has(pos)) return 0;
    return r.at(pos);
  };

  // The file's final line break ends the last line and opens no new one.
  std::int64_t end = size;
  char last = byte(size - 1);
  if (last == '\n' || last == '\r') {
    end = size - 1;
    if (last == '\n' && byte(end - 1) == '\r') --end;
  }
  while (static_cast<std::int64_t>(out.size()) < limit) {
    std::int64_t brk = r.last_break(end - 1, err);
    if (err) return err;
    std::int64_t begin = brk + 1;
    if (brk < 0 && !r.has(0)) begin = std::max<std::int64_t>(begin, end);  // shrunk meanwhile
    out.emplace_back(r.data(begin), static_cast<std::size_t>(end - begin));
    if (brk < 0) break;
    end = brk;
    if (r.at(brk) == '\n' && byte(brk - 1) == '\r') end = brk - 1;
  }
  return 0;
}

// The module setting _TAIL_BLOCK, read at call time: a whole number of bytes
// from 1 to 64 MiB.
std::size_t tail_block() {
  nb::object value = self.attr("_TAIL_BLOCK");
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) raise_pending();
  long long n = PyLong_AsLongLong(index);
  Py_DECREF(index);
  if (n == -1 && PyErr_Occurred()) PyErr_Clear();
  if (n < 1 || n > (64LL << 20)) {
    raise_with(PyExc_ValueError, "_TAIL_BLOCK must be a whole number of bytes from 1 to 67108864");
  }
  return static_cast<std::size_t>(n);
}

nb::list tail(nb::handle self_, nb::handle product_id, nb::handle limit) {
  nb::object folder = log_dir(self_, product_id);
  fs::path path = to_fspath(folder) / "results.jsonl";
  StatResult st;
  {
    ReleaseGil release;
    st = stat_path(path);
  }
  if (st.err == ENOENT) return nb::list();

  PyObject* index = PyNumber_Index(limit.ptr());
  if (!index) raise_pending();
  Py_ssize_t wanted = PyNumber_AsSsize_t(nb::steal(index).ptr(), nullptr);
  if (wanted == -1 && PyErr_Occurred()) raise_pending();
  if (wanted <= 0) return nb::list();
  std::size_t block = tail_block();
  block = std::max<std::size_t>(block, 1);

  std::vector<std::string> lines;  // newest first
  int err = 0;
  {
    LockHold hold(self_);
    {
      ReleaseGil release;
      Fd fd(open_file(path, O_RDONLY | O_NONBLOCK));
      if (!fd) {
        err = -fd.get();
      } else {
        struct stat info;
        err = lock_file(fd.get(), LOCK_SH);
        if (err == 0 && ::fstat(fd.get(), &info) != 0) err = errno;
        if (err == 0) err = last_lines(fd.get(), static_cast<std::int64_t>(info.st_size), wanted, block, lines);
      }
    }
    hold.release();
  }
  if (err == ENOENT) return nb::list();  // removed by a concurrent clear_logs
  if (err) raise_errno(err, path);

  // Decoded oldest first; a line that is not UTF-8 or not JSON is skipped, and so is one nested too
  // deeply for the decoder (RecursionError): no line the journal writes comes near that depth.
  nb::object loads = host_attr("json", "loads");
  std::vector<nb::object> records;
  records.reserve(lines.size());
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    PyObject* text = PyUnicode_DecodeUTF8(it->data(), static_cast<Py_ssize_t>(it->size()), nullptr);
    if (!text) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) raise_pending();
      PyErr_Clear();
      continue;
    }
    nb::object line = nb::steal(text);
    try {
      records.push_back(loads(line));
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
    }
  }
  nb::list result;
  for (auto it = records.rbegin(); it != records.rend(); ++it) result.append(*it);
  return result;
}

}  // namespace

void register_tail(nb::handle cls) {
  add_method(cls, "tail", exit_safe<&tail>, nb::arg("product_id").none(), nb::arg("limit").none() = 100,
         nb::sig("def tail(self, product_id: str, limit: int = 100) -> list[dict[str, typing.Any]]"),
         "The records of the last `limit` lines of the product's journal, newest first.\n\n"
         "Lines end at LF, CR LF or CR. A line that is not valid UTF-8 or not valid JSON (an\n"
         "empty line, a line torn by a crash) is skipped and not replaced by an earlier one,\n"
         "so fewer than `limit` records can come back. The journal is read backwards from\n"
         "its end, so the cost does not grow with its length. A `limit` of 0 or below, or an\n"
         "absent journal, gives an empty list.");
}

}  // namespace tavro::journal
