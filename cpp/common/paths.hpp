// Paths: between the host's path objects and texts and native file-system paths.
#pragma once

#include <nanobind/nanobind.h>

#include <filesystem>
#include <string>

namespace tavro {

namespace nb = nanobind;
namespace fs = std::filesystem;

// os.fspath(obj) as a native path: texts are encoded with the file-system
// encoding (surrogateescape), bytes are taken as they are. Raises TypeError for
// objects that are not path-like, ValueError for embedded NUL characters.
fs::path to_fspath(nb::handle obj);
// os.fsencode of a str, as bytes in a std::string (NUL characters kept).
std::string fs_encode(nb::handle text);
// os.fsdecode of native bytes: a file-system name as text.
nb::str fs_decode(const std::string& native);
// The text form of a native path, decoded like os.fsdecode.
inline nb::str path_str(const fs::path& p) { return fs_decode(p.native()); }
// A pathlib.Path for a native path.
nb::object to_pypath(const fs::path& p);
// The file of the shared object this code was linked into (the extension
// module's own .so), as the loader reports it.
fs::path own_shared_object();

// Whether `name` is one plain file name, safe to join onto a folder on any
// platform: a non-empty str that is not "." or ".." and holds no "/", "\" or
// NUL. Anything else (a non-text included) is not.
bool plain_name(nb::handle name);

}  // namespace tavro
