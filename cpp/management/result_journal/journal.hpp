// tavro.management.result_journal: the per-product journal of inspection
// results, with the images and heat-maps of NG and ERROR results.
//
// ResultJournal is a plain Python class (made with type()) whose methods are
// native. Its state is the instance attributes `_root` and `_lock`, read at each
// call, so a host that rebinds them (or `_log_dir` in a subclass) is obeyed.
#pragma once

#include <string>
#include <utility>

#include "common/interop.hpp"

namespace tavro::journal {

// The module itself: `_crop` and `_TAIL_BLOCK` are read through it at call time.
extern SelfModule self;

// Holds the instance's `_lock` (any object with acquire/release) for a scope.
// Acquiring calls the lock's own `acquire()`, which waits with the GIL released.
class LockHold {
 public:
  explicit LockHold(nb::handle journal);
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  ~LockHold();
  void release();  // releases now; errors of the lock's release() propagate

 private:
  nb::object lock_;
  bool held_ = false;
};

// Waits for an advisory lock on the open journal file (flock `LOCK_EX` or
// `LOCK_SH`), so that writers and readers in other instances and processes see
// each line whole. Call without the GIL. Released when the file is closed (also
// when its process dies). A file system without such locks is used unlocked.
// 0, or EINTR when Ctrl-C (a signal handler that raised) ended the wait.
int lock_file(int fd, int operation) noexcept;

// `tavro.paths.product_logs_dir(product_id, journal._root)`, looked up at call time.
nb::object logs_dir_of(nb::handle journal, nb::handle product_id);
// `journal._log_dir(product_id)`: the instance's (possibly overridden) method.
nb::object log_dir(nb::handle journal, nb::handle product_id);

void register_crop(nb::module_& m);                        // crop.cpp: _crop
void register_store(nb::handle cls);                       // store.cpp: __init__, _log_dir, image_path, delete, clear_logs
void register_append(nb::handle cls);                      // append.cpp: append
void register_tail(nb::handle cls);                        // tail.cpp: tail

}  // namespace tavro::journal
