// Module download: brings every weight file a module needs into its cache
// folder, trying each file's sources in order with the split, resumable or plain
// transfer, then unpacks archives and writes the licence notices.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "weights/ownership.hpp"
#include "weights/weights.hpp"

namespace tavro::weights {
namespace {

// `url` up to its last "/" (the whole of it when it holds none).
nb::object parts_base(nb::handle url) {
  nb::object cut = nb::str(url).attr("rpartition")("/");
  nb::str sep = nb::borrow<nb::str>(nb::object(cut[1]));
  return sep.equal(nb::str("")) ? nb::borrow(url) : nb::object(cut[0]);
}

// Which file a name holds: a placement by another process renames a new file
// onto the name, so its identity changes.
struct FileId {
  bool regular = false;
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId& o) const { return regular == o.regular && dev == o.dev && ino == o.ino; }
};

FileId file_id(const fs::path& p) {
  ReleaseGil release;
  struct stat st;
  FileId id;
  if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    id.regular = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  return id;
}

// After a failed attempt: whether another process downloading the same module
// placed the file meanwhile (its final name only ever holds a verified file).
// Its split parts, which this attempt may have left behind, are removed.
bool placed_by_another(nb::python_error& e, nb::handle dest, const FileId& before, nb::handle meta) {
  if (!is_ordinary(e)) return false;  // Ctrl-C is never absorbed
  FileId now = file_id(to_fspath(dest));
  if (!now.regular || now == before) return false;
  nb::object parts = member(meta, "parts");
  if (present(parts)) {
    std::vector<fs::path> paths;
    for (nb::handle part : parts) paths.push_back(to_fspath(self.call("_part_path", dest, part)));
    fs::path folder = to_fspath(dest).parent_path();
    ReleaseGil release;
    // Unless another process is still joining them.
    if (FolderLock free = FolderLock::exclusive_if_free(folder)) {
      for (const fs::path& p : paths) remove_file(p);
    }
  }
  return true;
}

// One attempt at one source; returns normally when the file is placed at `dest`.
void transfer(nb::handle url, nb::handle name, nb::handle meta, nb::handle dest, bool show) {
  nb::object origin = member(meta, "origin");
  if (present(member(meta, "parts")) && !compare(url, origin, Py_EQ)) {
    self.call("_fetch_parts", parts_base(url), dest, meta, nb::bool_(show));
    return;
  }
  nb::object progress = show ? self.call("_progress", name) : nb::none();
  nb::object size = meta["size"];
  nb::tuple web = nb::make_tuple("http://", "https://");
  if (truthy(nb::str(url).attr("startswith")(web)) && compare(size, self.attr("_RESUME_MIN"), Py_GE)) {
    self.call("_place_resumable", url, dest, meta["sha256"], size, progress);
  } else {
    self.call("_place", url_opener(url), dest, meta["sha256"], size, progress);
  }
}

nb::object download_module(nb::handle module, nb::handle model_set, nb::handle force_arg,
                           nb::handle show_arg, nb::handle needs, nb::handle mirror_first) {
  bool force = truthy(force_arg), show = truthy(show_arg);
  nb::object entry = self.call("manifest", model_set);
  nb::object repo = entry["repo"], tag = entry["tag"];
  nb::list out;
  // What killed transfers left behind counts against the free space.
  clear_leftovers(module, model_set);
  self.call("check_disk", module, needs, model_set);
  nb::object files = self.call("module_files_for", module, needs, model_set);
  nb::object http_error = host_attr("urllib.error", "HTTPError");
  nb::object url_error = host_attr("urllib.error", "URLError");
  for (nb::handle item : files.attr("items")()) {
    nb::object name = item[0], meta = item[1];
    nb::object existing = first_file(self.call("search_paths", module, name, model_set));
    if (!existing.is_none() && !force) {
      out.append(existing);
      if (show) say(nb::str("  ") + str_of(name) + nb::str("  already present"));
      extract_if_archive(existing, self.call("cache_dir", module, model_set), meta, show);
      continue;
    }
    nb::object cache = self.call("cache_dir", module, model_set);
    nb::object dest = path_type()(cache, name);
    nb::object urls = self.call("_sources", repo, tag, name, meta, mirror_first);
    nb::list failures, tried;
    nb::object expected_size = nb::none(), found_size = nb::none();
    FileId before = file_id(to_fspath(dest));
    bool fetched = false;
    std::size_t i = 0;
    for (nb::handle url : urls) {
      if (show) {
        bool from_origin = compare(url, member(meta, "origin"), Py_EQ);
        say(nb::str("  ") + str_of(name) + nb::str("  <- ") + str_of(url) + nb::str("  [") +
            nb::str(from_origin ? "origin" : "mirror") + nb::str("]") +
            nb::str(i != 0 ? "  (retrying elsewhere)" : ""));
      }
      ++i;
      tried.append(url);
      try {
        transfer(url, name, meta, dest, show);
        fetched = true;
        break;
      } catch (nb::python_error& e) {
        // Another process fetching the same file may have finished it first
        // (and removed the parts this attempt was joining).
        if (placed_by_another(e, dest, before, meta)) {
          fetched = true;
          break;
        }
        // Only a failure of this source is recorded; anything else ends the call.
        nb::object exc = nb::borrow(e.value());
        if (e.matches(http_error)) {
          failures.append(str_of(url) + nb::str(" -> HTTP ") + str_of(exc.attr("code")));
        } else if (e.matches(url_error)) {
          failures.append(str_of(url) + nb::str(" -> ") + str_of(exc.attr("reason")));
        } else if (e.matches(checksum_mismatch_type())) {
          failures.append(str_of(url) + nb::str(" -> ") + str_of(exc));
          nb::object found = nb::getattr(exc, "found_size", nb::none());
          if (found_size.is_none() && !found.is_none()) {
            found_size = found;
            expected_size = nb::getattr(exc, "expected_size", nb::none());
          }
        } else {
          throw;
        }
      }
      if (show) say("");
    }
    if (!fetched) {
      // The fields: the file, the sources tried with why each failed, and the sizes of the
      // first source that sent a file of the wrong size.
      raise_with_fields(weights_error_type(),
                        nb::str("could not fetch '") + str_of(name) + nb::str("' from any source:") +
                            nb::str(kIndent) + nb::str(kIndent).attr("join")(failures) + nb::str(kIndent) +
                            nb::str("offline? use `tavro models import <folder>`"),
                        {{"file", nb::borrow(name)}, {"sources", tried}, {"failures", failures},
                         {"expected_size", expected_size}, {"found_size", found_size}});
    }
    extract_if_archive(dest, cache, meta, show);
    if (show) say("");
    out.append(dest);
  }
  self.call("_write_notices", module, self.call("module_files_for", module, needs, model_set),
            self.call("cache_dir", module, model_set));
  return out;
}

void ensure(nb::handle module, nb::handle model_set, nb::handle download) {
  nb::list missing;
  for (nb::handle name : self.call("module_files", module, model_set)) {
    if (!truthy(self.call("available", module, name, model_set))) missing.append(name);
  }
  if (nb::len(missing) == 0) return;
  nb::object model_dir = host_attr("os", "environ").attr("get")("TAVRO_MODEL_DIR");
  if (!truthy(download) || present(model_dir)) {
    nb::list names;
    for (nb::handle n : missing) names.append(str_of(n));
    raise_with(self.attr("WeightsNotFound"),
               nb::str("'") + str_of(module) + nb::str("' weights are missing: ") +
                   nb::str(", ").attr("join")(names) + nb::str(kIndent) +
                   nb::str("fix: tavro models download --module ") + str_of(module));
  }
  self.call("download_module", module, model_set);
}

}  // namespace

void register_download(nb::module_& m) {
  m.def("download_module", exit_safe<&download_module>, nb::arg("module").none(), nb::arg("model_set").none() = nb::none(),
        nb::arg("force").none() = false, nb::arg("show").none() = true, nb::arg("needs").none() = nb::none(),
        nb::arg("mirror_first").none() = false,
        nb::sig("def download_module(module: str, model_set: str | None = None, force: bool = False, "
                "show: bool = True, needs: str | None = None, mirror_first: bool = False) "
                "-> list[pathlib.Path]"),
        "Brings every selected weight file of `module` into its cache folder.\n\n"
        "Checks free disk space first; a file already present (weights root or cache) is\n"
        "kept unless `force`. Otherwise its sources are tried in order (upstream first,\n"
        "the mirror first with `mirror_first`); every file is verified by size and SHA-256\n"
        "and placed atomically. Archives are unpacked and LICENSES.txt is written.\n"
        "Returns the selected files' paths in manifest order. Raises WeightsError when a\n"
        "file could be fetched from no source.");
  m.def("ensure", exit_safe<&ensure>, nb::arg("module").none(), nb::arg("model_set").none() = nb::none(),
        nb::arg("download").none() = true,
        nb::sig("def ensure(module: str, model_set: str | None = None, download: bool = True) -> None"),
        "Returns when every file of `module` is available, downloading the missing ones when\n"
        "`download` is true and TAVRO_MODEL_DIR is not set; raises WeightsNotFound otherwise.");
}

}  // namespace tavro::weights
