// tavro.weights: procures, verifies and locates model-weight files.
//
// One file pair per concern; module.cpp creates the module's constants and
// exceptions and calls each concern's register_* function.
#pragma once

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

// The model-set name a call means: `model_set` when truthy, else MODEL_SET; a
// text is given as plain_text.
nb::object set_name(nb::handle model_set);

// The eight blanks that indent continuation lines of messages.
inline constexpr const char* kIndent = "\n        ";

void register_manifest(nb::module_& m);        // manifest.cpp: Parts of the manifest and selection
void register_locations(nb::module_& m);       // locations.cpp: search places, model_path, status
void register_integrity(nb::module_& m);       // integrity.cpp: sha256, verify, _place
void register_sources(nb::module_& m);         // sources.cpp: _url, _sources
void register_progress(nb::module_& m);        // progress.cpp: _progress, check_disk
void register_resumable(nb::module_& m);       // resumable.cpp: _place_resumable
void register_parts(nb::module_& m);           // parts.cpp: _part_path, _fetch_parts
void register_archive(nb::module_& m);         // archive.cpp: _safe_members, _extract_archive
void register_notices(nb::module_& m);         // notices.cpp: _write_notices
void register_download(nb::module_& m);        // download.cpp: download_module, ensure
void register_offline_import(nb::module_& m);  // offline_import.cpp: import_module_files
void register_purge(nb::module_& m);           // purge.cpp: purge

}  // namespace tavro::weights
