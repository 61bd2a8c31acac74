// Who may write, rename or remove the files a transfer keeps beside its
// destination, and how a finished file reaches its final name durably.
//
// A transfer owns each of its temporary files (the placement's "<name>.<pid>.part",
// the resumable "<name>.resume", the join's "<name>.<pid>.joined", the markers'
// "<name>.<pid>.tmp") through an exclusive flock held from the moment it opens the
// file until the file is renamed onto its final name or removed. So a second
// process (or thread) never writes into a file that another one is about to
// place: it waits for the lock, and by then the name holds a new, empty file or
// the owner's prefix to continue. A leftover whose lock is free belongs to no
// live transfer and may be removed.
//
// Split parts are complete, verified files that several transfers may read at
// once; a shared flock on their folder marks the use, and they are removed only
// under an exclusive one that nobody waits for.
#pragma once

#include <cstdint>
#include <string>

#include "weights/weights.hpp"

namespace tavro::weights {

class OwnedFile {
 public:
  // What happens to the file when the owner lets go without placing it.
  enum class OnExit { kRemove, kRemoveIfEmpty };

  // Opens `p` for reading and writing (created when missing, never truncated) and
  // takes its lock, waiting with the GIL released (Ctrl-C interrupts the wait).
  // The lock is on the file that the name holds once it is taken: a file that was
  // renamed or removed meanwhile is let go and the name opened again. Raises
  // OSError naming `p`.
  static OwnedFile take(const fs::path& p, OnExit on_exit);

  OwnedFile(OwnedFile&&) noexcept = default;
  OwnedFile& operator=(OwnedFile&&) = delete;
  OwnedFile(const OwnedFile&) = delete;
  ~OwnedFile();

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  // Whether another owner made take() wait.
  bool waited() const { return waited_; }

  // The file's size now. Raises OSError.
  std::int64_t size() const;
  // Empties the file; the next write goes to its start. Raises OSError.
  void truncate();
  // The next write goes to the file's end. Raises OSError.
  void seek_end();
  // Asks the disk to start writing out what of the file is not on its way yet,
  // without waiting: that overlaps the end of the check. Never fails.
  void start_writeback() noexcept;
  // Removes the file from its name, while it is still owned.
  void remove();
  // Flushes the file to the disk, renames it onto `to` in one step and flushes
  // `to`'s folder, so that after a power cut `to` holds either its earlier
  // content or the whole file. Raises OSError naming the file that failed.
  void place(const fs::path& to);

 private:
  OwnedFile() = default;
  Fd fd_;
  fs::path path_;
  OnExit on_exit_ = OnExit::kRemove;
  bool armed_ = true;
  bool waited_ = false;
};

// A lock on a folder: shared while a transfer relies on the split parts kept in
// it; exclusive, and never waited for, to remove them.
class FolderLock {
 public:
  // Takes the shared lock of `dir`, waiting (GIL released) while a removal holds
  // the exclusive one. Raises OSError naming `dir`.
  static FolderLock shared(const fs::path& dir);
  // Gives up this holder's lock and takes the exclusive one if nobody else holds
  // any. True when taken.
  bool try_exclusive();
  // The exclusive lock of `dir` if nobody holds any; an empty lock otherwise
  // (also when the folder cannot be opened).
  static FolderLock exclusive_if_free(const fs::path& dir);
  explicit operator bool() const { return static_cast<bool>(fd_) && exclusive_; }

 private:
  Fd fd_;
  bool exclusive_ = false;
};

// Writes the file `fd` to the disk; 0 or errno. Call with the GIL released.
int sync_file(int fd) noexcept;
// Flushes the folder `dir` (its entries: a rename into it); 0 or errno. File
// systems that cannot flush a folder are taken as done. Call with the GIL released.
int sync_folder(const fs::path& dir) noexcept;

// Removes `p` if no transfer owns it (its lock is free) and it is a regular file.
// True when removed. Call with the GIL released.
bool remove_if_unowned(const fs::path& p) noexcept;

// Whether the process `pid` is gone (no process of that number exists here).
bool process_gone(long pid) noexcept;

// The process identifier as the host reports it (os.getpid, looked up now): the
// "<pid>" of the temporary names.
nb::object process_id();

// The destination of a transfer, as pathlib sees it.
struct Destination {
  nb::object path;    // pathlib.Path(dest)
  nb::object folder;  // its parent folder
  fs::path native;    // the destination's native path

  // folder / (name + suffix): the names kept beside the destination.
  nb::object beside(nb::handle suffix) const;
};
// Takes `dest` as a path and creates its folder with any missing parents.
Destination prepare_destination(nb::handle dest);

// Writes `data` into `dest` through a temporary file beside it carrying the
// process identifier, flushed to the disk and renamed onto `dest` when complete.
// Raises OSError.
void write_file_atomic(const fs::path& dest, const std::string& data);

}  // namespace tavro::weights
