// Entry points for what the host's tools ask of the weights module beyond the
// download and the import: where a file would be fetched from, a verified copy of
// one file, the unpacking of an archive placed by such a copy, and how much of an
// unfinished download is kept. Each runs the module's own steps (its source list,
// placement, progress line and extraction), looked up at call time, so that the
// host never needs their private names nor the names of the files they keep.
#include <sys/stat.h>

#include "weights/ownership.hpp"
#include "weights/weights.hpp"

namespace tavro::weights {
namespace {

nb::object entry_of(nb::handle module, nb::handle name, nb::handle model_set) {
  return self.call("module_files", module, model_set)[name];
}

nb::object sources(nb::handle module, nb::handle name, nb::handle model_set, nb::handle mirror_first) {
  nb::object entry = self.call("manifest", model_set);
  return builtin("list")(self.call("_sources", entry["repo"], entry["tag"], name,
                                   entry_of(module, name, model_set), mirror_first));
}

void copy_verified(nb::handle module, nb::handle name, nb::handle src, nb::handle dest,
                   nb::handle model_set, nb::handle show) {
  nb::object meta = entry_of(module, name, model_set);
  nb::object opener = host_attr("functools", "partial")(builtin("open"), src, "rb");
  nb::object progress = truthy(show) ? self.call("_progress", name) : nb::none();
  self.call("_place", opener, dest, meta["sha256"], meta["size"], progress);
}

void unpack(nb::handle module, nb::handle name, nb::handle path, nb::handle model_set, nb::handle show) {
  extract_if_archive(path, self.call("cache_dir", module, model_set), entry_of(module, name, model_set),
                     truthy(show));
}

std::int64_t file_size(nb::handle path) {
  fs::path p = to_fspath(path);
  StatResult st;
  {
    ReleaseGil release;
    st = stat_path(p);
  }
  return st.err == 0 && S_ISREG(st.mode) ? static_cast<std::int64_t>(st.size) : 0;
}

nb::int_ kept_bytes(nb::handle module, nb::handle name, nb::handle model_set) {
  nb::object meta = entry_of(module, name, model_set);
  nb::object dest = path_type()(self.call("cache_dir", module, model_set), name);
  Destination d{dest, dest.attr("parent"), to_fspath(dest)};
  std::int64_t total = file_size(d.beside(nb::str(".resume")));
  nb::object parts = member(meta, "parts");
  if (present(parts)) {
    for (nb::handle part : parts) {
      nb::object p;
      try {
        p = self.call("_part_path", dest, part);
      } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        continue;  // a part name that names no file here
      }
      total += file_size(p);
      Destination pd{p, p.attr("parent"), to_fspath(p)};
      total += file_size(pd.beside(nb::str(".resume")));
    }
  }
  return nb::int_(total);
}

}  // namespace

void register_entry_points(nb::module_& m) {
  m.def("sources", exit_safe<&sources>, nb::arg("module").none(), nb::arg("name").none(),
        nb::arg("model_set").none() = nb::none(), nb::arg("mirror_first").none() = false,
        nb::sig("def sources(module: str, name: str, model_set: str | None = None, "
                "mirror_first: bool = False) -> list[str]"),
        "The URLs a download of the file `name` of `module` tries, in order.");
  m.def("copy_verified", exit_safe<&copy_verified>, nb::arg("module").none(), nb::arg("name").none(),
        nb::arg("src").none(), nb::arg("dest").none(), nb::arg("model_set").none() = nb::none(),
        nb::arg("show").none() = true,
        nb::sig("def copy_verified(module: str, name: str, src: os.PathLike[str] | str, "
                "dest: os.PathLike[str] | str, model_set: str | None = None, show: bool = True) -> None"),
        "Copies the file `src` to `dest` through the module's placement: verified against the\n"
        "manifest entry of `name` (size and SHA-256) before it takes its name, with the\n"
        "progress line when `show`. Raises ChecksumMismatch for a copy that differs.");
  m.def("unpack", exit_safe<&unpack>, nb::arg("module").none(), nb::arg("name").none(),
        nb::arg("path").none(), nb::arg("model_set").none() = nb::none(), nb::arg("show").none() = true,
        nb::sig("def unpack(module: str, name: str, path: os.PathLike[str] | str, "
                "model_set: str | None = None, show: bool = True) -> None"),
        "Unpacks the placed file `path` into the module's cache folder when the manifest\n"
        "entry of `name` says it is an archive, as a download does; nothing otherwise.");
  m.def("kept_bytes", exit_safe<&kept_bytes>, nb::arg("module").none(), nb::arg("name").none(),
        nb::arg("model_set").none() = nb::none(),
        nb::sig("def kept_bytes(module: str, name: str, model_set: str | None = None) -> int"),
        "Bytes of an unfinished download of `name` that the next download continues from:\n"
        "the resumable transfer's kept bytes and the parts already fetched.");
}

}  // namespace tavro::weights
