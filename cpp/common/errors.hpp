// Errors: raising the Python exception a caller expects, and telling which
// errors are ordinary.
#pragma once

#include <nanobind/nanobind.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace tavro {

namespace nb = nanobind;
namespace fs = std::filesystem;

// Raise the OSError subclass that matches `err` (FileNotFoundError, ...), with
// the file name set, exactly as the interpreter's own file functions do. A
// Ctrl-C that interrupted the blocking call is raised instead.
[[noreturn]] void raise_errno(int err, const fs::path& filename);
[[noreturn]] void raise_errno(int err, const fs::path& filename, const fs::path& filename2);
// Raise `type(message)`.
[[noreturn]] void raise_with(nb::handle type, const std::string& message);
[[noreturn]] void raise_with(nb::handle type, nb::handle message);
// Re-raise the error the interpreter has pending.
[[noreturn]] void raise_pending();

// Makes a new exception class `name` in `module` deriving from `base`, with
// __module__ set to the module's name.
nb::object make_exception(nb::handle module, const char* name, nb::handle base,
                          const char* doc = nullptr);

// An ordinary failure (an Exception) that a caller may absorb or turn into a
// result; KeyboardInterrupt, SystemExit and the like always go on.
inline bool is_ordinary(const nb::python_error& e) { return e.matches(PyExc_Exception); }

// Errors of stat() and friends that mean "no such entry", as the host's
// pathlib treats them (exists() false, glob() skips the entry).
inline bool means_absent(int err) {
  return err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP;
}

}  // namespace tavro
