// tavro.weights: procures, verifies and locates model-weight files.
//
// One file pair per concern; module.cpp creates the module's constants and
// exceptions and calls each concern's register_* function.
#pragma once

#include <initializer_list>
#include <utility>

#include "common/interop.hpp"

namespace tavro::weights {

// The module itself: every read of a constant or of the manifest cache, and every
// call between the module's functions, goes through its attributes.
extern SelfModule self;

// The module's exception classes, looked up on the module at call time.
[[noreturn]] void raise_weights_error(const std::string& message);
[[noreturn]] void raise_weights_error(nb::handle message);
[[noreturn]] void raise_not_found(const std::string& message);
[[noreturn]] void raise_checksum_mismatch(const std::string& message);
nb::object weights_error_type();
nb::object checksum_mismatch_type();
// Raises `type(message)` with the given attributes set on the instance, so that a
// caller reads what failed (file, sizes, sources) without parsing the message.
using Field = std::pair<const char*, nb::object>;
[[noreturn]] void raise_with_fields(nb::handle type, nb::handle message, std::initializer_list<Field> fields);

// The model-set name a call means: `model_set` when truthy, else MODEL_SET; a
// text is given as plain_text.
nb::object set_name(nb::handle model_set);

// The eight blanks that indent continuation lines of messages.
inline constexpr const char* kIndent = "\n        ";

// mapping.get(key), None when absent.
inline nb::object member(nb::handle mapping, const char* key) { return mapping.attr("get")(key); }

// `obj` is not None and is truthy.
inline bool present(nb::handle obj) { return !obj.is_none() && truthy(obj); }

// Helpers that several concerns call, declared with the file that holds them.

// locations.cpp. A candidate location as a native path; an empty path (no
// file) for one that holds a NUL character.
fs::path candidate_path(nb::handle candidate);
// The first of `candidates` (path objects) that is an existing regular file, or
// None. Only existence is tested, with the GIL released.
nb::object first_file(nb::handle candidates);

// sources.cpp. urllib.request.urlopen(Request(url, headers=headers), timeout=60),
// both looked up now, so that the URL library's errors reach the caller unchanged.
nb::object open_url(nb::handle url, nb::handle headers);
// A callable of no arguments that opens `url` (bound now) with the single
// header User-Agent "tavro" and returns the open response.
nb::object url_opener(nb::handle url);

// progress.cpp. print(text, file=sys.stderr), with the stream looked up at call time.
void say(nb::handle text);
inline void say(const char* text) { say(nb::str(text)); }
// `progress` when it is set (not None and truthy), else None.
nb::object progress_or_none(nb::handle progress);

// archive.cpp. Calls the module's `_extract_archive` for the entry when it is an archive.
void extract_if_archive(nb::handle path, nb::handle cache_dir, nb::handle meta, bool show);

// leftovers.cpp. Removes from the module's cache folder what transfers that died
// left behind: temporary files ("<file>.<pid>.part", ".joined", ".tmp") of
// processes that no longer exist, resume files of files that are present or no
// longer in the manifest, and the split parts of files that are present. A file
// that a live transfer owns, or whose parts it is joining, is left alone.
void clear_leftovers(nb::handle module, nb::handle model_set);

void register_manifest(nb::module_& m);        // manifest.cpp: Parts of the manifest and selection
void register_locations(nb::module_& m);       // locations.cpp: search places, model_path, status
void register_integrity(nb::module_& m);       // integrity.cpp: sha256, verify, _place
void remember_verify(nb::module_& m);          // integrity.cpp: once verify is final
void register_sources(nb::module_& m);         // sources.cpp: _url, _sources
void register_progress(nb::module_& m);        // progress.cpp: _progress, check_disk
void register_resumable(nb::module_& m);       // resumable.cpp: _place_resumable
void register_parts(nb::module_& m);           // parts.cpp: _part_path, _fetch_parts
void register_archive(nb::module_& m);         // archive.cpp: _safe_members, _extract_archive
void register_notices(nb::module_& m);         // notices.cpp: _write_notices
void register_download(nb::module_& m);        // download.cpp: download_module, ensure
void register_offline_import(nb::module_& m);  // offline_import.cpp: import_module_files
void register_purge(nb::module_& m);           // purge.cpp: purge
void register_entry_points(nb::module_& m);    // entry_points.cpp: sources, copy_verified, unpack, kept_bytes

}  // namespace tavro::weights
