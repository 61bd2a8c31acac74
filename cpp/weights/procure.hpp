// Helpers shared by the lookup and procurement flows of tavro.weights: the
// search places, the archive extraction, the licence notices, the module
// download, the offline import and the purge.
#pragma once

#include <string>

#include "weights/weights.hpp"

namespace tavro::weights {

// print(text, file=sys.stderr), with the stream looked up at call time.
void say(nb::handle text);
inline void say(const char* text) { say(nb::str(text)); }

// mapping.get(key), None when absent.
inline nb::object member(nb::handle mapping, const char* key) { return mapping.attr("get")(key); }

// `obj` is not None and is truthy.
inline bool present(nb::handle obj) { return !obj.is_none() && truthy(obj); }

// The archive spec of a file entry: the members of its `archive` plus `sha256`
// set to the entry's own digest (replacing any `sha256` the archive holds).
nb::object archive_spec(nb::handle meta);

// Calls the module's `_extract_archive` for the entry when it is an archive.
void extract_if_archive(nb::handle path, nb::handle cache_dir, nb::handle meta, bool show);

// The first of `candidates` (path objects) that is an existing regular file, or
// None. Only existence is tested, with the GIL released.
// A candidate location as a native path; an empty path (no file) for one that
// holds a NUL character.
fs::path candidate_path(nb::handle candidate);
nb::object first_file(nb::handle candidates);

// `Path(a, b)` of the host's pathlib.
nb::object join_path(nb::handle a, nb::handle b);

// Writes `data` into `dest` through a temporary file beside it carrying the
// process identifier, flushed to the disk and renamed onto `dest` when complete.
// Raises OSError.
void write_file_atomic(const fs::path& dest, const std::string& data);

// Removes from the module's cache folder what transfers that died left behind:
// temporary files ("<file>.<pid>.part", ".joined", ".tmp") of processes that no
// longer exist, resume files of files that are present or no longer in the
// manifest, and the split parts of files that are present. A file that a live
// transfer owns, or whose parts it is joining, is left alone.
void clear_leftovers(nb::handle module, nb::handle model_set);

}  // namespace tavro::weights
