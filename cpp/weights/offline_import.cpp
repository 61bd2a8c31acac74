// Offline import: copies a module's weight files from a folder on disk into its
// cache folder, with the same verification and post-processing as a download.
#include "weights/weights.hpp"

namespace tavro::weights {
namespace {

// A callable of no arguments that opens `src` for reading as bytes.
nb::object file_opener(nb::object src) {
  // The lambda captures `src` by value, which keeps the path object alive as long as the callable.
  // Each call opens a new binary read handle.
  return nb::cpp_function([src]() { return builtin("open")(src, "rb"); });
}

// For each entry selected by `needs` and `model_set`, it finds the source file, then copies it
// unless the cache already has it. Whether copied or not, each entry may then be unpacked. The
// licence notices are written only after every entry is handled, so a missing file raises before
// any notices are written.
nb::object import_module_files(nb::handle module, nb::handle source, nb::handle model_set,
                               nb::handle force_arg, nb::handle show_arg, nb::handle needs) {
  // Any truthy value counts, not only a real bool.
  bool force = truthy(force_arg), show = truthy(show_arg);
  nb::list out;
  nb::object files = self.call("module_files_for", module, needs, model_set);
  for (nb::handle item : files.attr("items")()) {
    nb::object name = item[0], meta = item[1];
    nb::list candidates;
    // Two places are checked, in this order: source/name, then source/module/name.
    candidates.append(path_type()(source, name));
    candidates.append(path_type()(path_type()(source, module), name));
    // The source folder is asked first: a file the cache already holds must
    // still be there.
    nb::object src = first_file(candidates);
    // With module "m" and file "a.bin", the message reads "'m' file not found: a.bin", then the
    // indent, then "looked in: <source>/a.bin · <source>/m/a.bin".
    if (src.is_none()) {
      raise_with(self.attr("WeightsNotFound"),
                 nb::str("'") + str_of(module) + nb::str("' file not found: ") + str_of(name) +
                     nb::str(kIndent) + nb::str("looked in: ") + str_of(candidates[0]) +
                     nb::str(" \u00b7 ") + str_of(candidates[1]));
    }
    nb::object cache = self.call("cache_dir", module, model_set);
    nb::object dest = path_type()(cache, name);
    bool cached;
    {
      // The path is converted while the GIL is held, because that conversion calls into Python;
      // only the file check runs without it.
      fs::path d = to_fspath(dest);
      ReleaseGil release;
      cached = is_file(d);
    }
    // An existing cache file is reused without being verified again; only `force` makes it be
    // copied over.
    if (cached && !force) {
      out.append(dest);
      if (show) say(nb::str("  ") + str_of(name) + nb::str("  already present"));
    } else {
      if (show) say(nb::str("  ") + str_of(name) + nb::str("  <- ") + str_of(src));
      nb::object progress = show ? self.call("_progress", name) : nb::none();
      // `meta` must have both "sha256" and "size" keys, since a missing key raises here.
      // `progress` is None when not showing.
      self.call("_place", file_opener(src), dest, meta["sha256"], meta["size"], progress);
      if (show) say("");
      out.append(dest);
    }
    // This runs for files that were already present as well as fresh copies.
    extract_if_archive(dest, cache, meta, show);
  }
  // The file list is fetched again from module_files_for rather than reusing `files`.
  self.call("_write_notices", module, self.call("module_files_for", module, needs, model_set),
            self.call("cache_dir", module, model_set));
  return out;
}

}  // namespace

void register_offline_import(nb::module_& m) {
  m.def("import_module_files", exit_safe<&import_module_files>, nb::arg("module").none(), nb::arg("source").none(),
        nb::arg("model_set").none() = nb::none(), nb::arg("force").none() = false, nb::arg("show").none() = true,
        nb::arg("needs").none() = nb::none(),
        nb::sig("def import_module_files(module: str, source: os.PathLike[str] | str, "
                "model_set: str | None = None, force: bool = False, show: bool = True, "
                "needs: str | None = None) -> list[pathlib.Path]"),
        "Copies the selected weight files of `module` from the folder `source` (each file\n"
        "directly in it or in its sub-folder named after the module) into the cache.\n\n"
        "Every copy is verified by size and SHA-256 and placed atomically; a file the cache\n"
        "already holds is kept unless `force`. Archives are unpacked and LICENSES.txt is\n"
        "written. Returns the cache paths in manifest order. Raises WeightsNotFound when a\n"
        "file is in neither place, ChecksumMismatch when a copy differs from the manifest.");
}

}  // namespace tavro::weights
