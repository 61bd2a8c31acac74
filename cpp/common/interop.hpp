// The toolbox every tavro extension module uses to talk to the interpreter.
//
// The modules behave like Python modules: they look up their own attributes and
// the host's facilities at call time, take and return path objects, raise the
// Python exception a caller expects, and never hold the GIL while they wait for
// the disk. Include this header; the map of what lives where:
//
//   late_binding.hpp  SelfModule (self.attr / self.call / is_original), import,
//                     host_attr, builtin, path_type (pathlib.Path)
//   values.hpp        truthy, str_of, repr_of, to_utf8, compare (rich
//                     comparison), plain_text, unpack_pair, attr_or,
//                     with_statement (the host's `with`), special_method
//   paths.hpp         to_fspath, fs_encode / fs_decode / path_str, to_pypath,
//                     plain_name (one safe file name), own_shared_object
//   errors.hpp        raise_errno, raise_with, raise_pending, make_exception,
//                     is_ordinary (an Exception, not Ctrl-C), means_absent
//   files.hpp         Fd, open_file, read_some, write_all, lock_fd, stat_path,
//                     is_file, is_dir, remove_file, make_dirs, make_folder,
//                     RemoveOnExit, and without_gil: run a file operation with
//                     the GIL released, then raise its OSError
//   exit_safety.hpp   ReleaseGil, exit_safe<&fn>, take_gil_back, the exit gate,
//                     park_thread_for_exit, the Ctrl-C kept during a blocking call
//   classes.hpp       make_class, add_method: a Python-style class (made with
//                     type()) with native methods
//   signatures.hpp    sign_functions, signed_function: callables that answer
//                     inspect.signature() and carry their stub declaration
#pragma once

#include "common/classes.hpp"
#include "common/errors.hpp"
#include "common/exit_safety.hpp"
#include "common/files.hpp"
#include "common/late_binding.hpp"
#include "common/paths.hpp"
#include "common/signatures.hpp"
#include "common/values.hpp"
