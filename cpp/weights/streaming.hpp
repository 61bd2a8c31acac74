// The transfer loop of the weights module: pumping a readable host object into
// a file, copying one file into another, and hashing a file.
//
// Memory stays bounded by a few blocks whatever the file's size (the hashing
// ring's slots); every write and every hash runs with the GIL released, and the
// interpreter's signal handlers get a chance to run between blocks, so Ctrl-C
// interrupts a long transfer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "weights/sha256.hpp"
#include "weights/weights.hpp"

namespace tavro::weights {

// The read block of every transfer: 1 MiB.
inline constexpr std::size_t kBlock = std::size_t{1} << 20;

// The SHA-256 of the file at `p`, read in blocks of `block` bytes. Called with the
// GIL held; releases it while reading and hashing. Raises OSError naming `p`.
std::string hash_file(const fs::path& p, std::size_t block);

// SHA-256 on a thread of its own, beside the reading and writing. The transfer
// copies each block into the ring's next slot (next_slot()), writes it from there
// and hands it over (submit()); the hashing thread works through the slots in
// order while the transfer goes on with the next block. A slot is given out
// again only once it is hashed, so memory stays at kSlots blocks. The hashing
// thread never touches the interpreter; every wait here runs with the GIL
// released. Used by one transfer thread at a time.
class HashRing {
 public:
  static constexpr int kSlots = 4;
  HashRing();
  ~HashRing();  // stops the thread, dropping what is not hashed yet
  HashRing(const HashRing&) = delete;
  HashRing& operator=(const HashRing&) = delete;

  // Has the hashing thread read and hash the first `length` bytes of the open
  // file `fd` before any block handed over later (the prefix a resumed transfer
  // already holds). At most once, before the first submit(); `fd` stays open
  // until finish(). A read error is raised by finish(), naming `p`.
  void prefix(int fd, std::int64_t length, const fs::path& p);
  // Hashes `size` bytes on the calling thread (GIL released or not), as the
  // next bytes of the stream. Only while nothing handed over is still being
  // hashed: before the first submit() or prefix(). False: hashing failed.
  bool direct(const char* data, std::size_t size) noexcept;
  // The slot the next block goes to, of kBlock bytes; waits (GIL released)
  // until its earlier block is hashed.
  char* next_slot();
  // The same, for a caller that runs without the GIL.
  char* next_slot_released();
  // Hands the first `size` bytes of that slot to the hashing thread. Never blocks.
  void submit(std::size_t size);
  // Waits (GIL released) for every block handed over; returns the digest of
  // them all. Raises RuntimeError when hashing failed.
  std::string finish();
  // The bytes handed over so far, the prefix included.
  std::int64_t bytes() const { return bytes_; }

 private:
  void run();
  Sha256 sha_;
  std::unique_ptr<char[]> slots_[kSlots];
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t pending_[kSlots] = {};  // bytes waiting in each slot; 0: free
  int queued_blocks_ = 0;
  bool failed_ = false;
  int prefix_fd_ = -1;
  std::int64_t prefix_length_ = 0;
  int prefix_err_ = 0;
  fs::path prefix_path_;
  bool stop_ = false;
  int next_ = 0;            // transfer thread only
  std::int64_t bytes_ = 0;  // transfer thread only
  std::thread thread_;
};

// Writes a file out to the disk while it is still being written, on a thread
// of its own: each stretch of kStretch bytes is handed to the disk as soon as it
// is written, and every kFlushEvery bytes the file is flushed. On a disk whose
// flush costs as much as its writes (a virtual disk whose host caches them), the
// flush before the rename then finds little left, instead of the whole file.
// Durability is unchanged: that flush still comes, and a flush that failed here
// is reported by finish() (the failure would not be reported twice). The thread
// starts with the first full stretch; the transfer thread never waits for it.
class WriteBehind {
 public:
  static constexpr std::int64_t kStretch = std::int64_t{8} << 20;
  static constexpr std::int64_t kFlushEvery = std::int64_t{32} << 20;
  // `p` names the file `fd` in errors.
  WriteBehind(int fd, fs::path p) noexcept : fd_(fd), path_(std::move(p)) {}
  ~WriteBehind();  // stops the thread, after the flush it may be making
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // After `n` more bytes were written. Never blocks for long, never fails.
  void wrote(std::size_t n) noexcept;
  // Stops the thread (waiting, GIL released, for a flush under way); raises
  // OSError naming the file when one of its flushes failed.
  void finish();

 private:
  void run() noexcept;
  void stop() noexcept;
  int fd_;
  fs::path path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t written_ = 0;  // bytes written so far
  std::int64_t handed_ = 0;   // of them, handed to the disk (the thread's mark)
  bool started_ = false;
  bool off_ = false;  // the descriptor cannot be written out by range, or flushing failed
  bool stop_ = false;
  int err_ = 0;
  std::thread thread_;
};

// Reads `source` to its end in blocks of kBlock bytes (readinto into one reused
// buffer when the source offers it, else read) and writes every block to `fd`.
// `done` starts at `start` and grows by each block; after each block `progress`,
// unless None, is called with (done, total) while the GIL is held. Returns
// `done`. Write errors raise OSError naming `out_path`; errors of the source or
// the callback propagate unchanged.
// With `ring`, every block written is also handed to it for hashing, and a plain
// file that open() returned is read from its descriptor straight into the ring's
// slots with the GIL released (read errors raise OSError naming the file).
// With `behind`, it is told of every block written.
std::int64_t pump(nb::handle source, int fd, const fs::path& out_path, std::int64_t start,
                  nb::handle progress, nb::handle total, HashRing* ring = nullptr,
                  WriteBehind* behind = nullptr);

// Appends the whole file `src` to `fd` in blocks of kBlock bytes, with the GIL
// released, handing every block to `ring` when there is one. Raises OSError
// naming the file that failed.
void append_file(const fs::path& src, int fd, const fs::path& out_path, HashRing* ring = nullptr,
                 WriteBehind* behind = nullptr);

// The check of a file just written through `ring` (size, then SHA-256, as the
// module's verify makes it, with the same messages), from the digest computed
// while it was written. `have` is the file's size now. When the module's verify
// was replaced, or the ring did not see every byte of the file, the module's
// verify(path, expected, size) is called instead.
void check_written(nb::handle path, std::int64_t have, HashRing& ring, nb::handle expected,
                   nb::handle size);

}  // namespace tavro::weights
