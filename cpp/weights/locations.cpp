// Where weight files are looked for, and the per-module weights status.
//
// Nothing here opens or hashes a weight file: presence is the existence of a
// regular file, so a status over gigabytes of weights stays instant.
#include <string>
#include <vector>

#include "weights/weights.hpp"

namespace tavro::weights {
namespace {

// The module's own functions, kept to recognise when a host rebinds them.
// Borrowed for the life of the process (a reference is held, never released).
nb::handle g_search_paths_fn;
nb::handle g_cache_dir_fn;

// The layout, one rule each, shared by the path objects of the general path and
// the texts of the fast path below.

// The two search roots, looked up at call time: the weights root, the cache root.
nb::object weights_root() { return host_attr("tavro.config", "weights_root")(); }
nb::object cache_root() { return host_attr("tavro.userdirs", "cache_dir")(); }

// The folders below the roots: <weights root>/<module> and
// <cache root>/models/<model set>/<module>.
nb::tuple weights_folder_parts(nb::handle module) { return nb::make_tuple(plain_text(module)); }
nb::tuple cache_folder_parts(nb::handle module, nb::handle model_set) {
  return nb::make_tuple("models", set_name(model_set), plain_text(module));
}

// Path(root, *parts).
nb::object joined(nb::handle root, nb::handle parts) {
  return path_type()(*(nb::make_tuple(root) + nb::borrow<nb::tuple>(parts)));
}

nb::object cache_dir(nb::handle module, nb::handle model_set) {
  return joined(cache_root(), cache_folder_parts(module, model_set));
}

nb::object search_paths(nb::handle module, nb::handle filename, nb::handle model_set) {
  nb::list out;
  nb::object name = plain_text(filename);
  out.append(joined(weights_root(), weights_folder_parts(module)).attr("joinpath")(name));
  out.append(path_type()(self.call("cache_dir", module, model_set), name));
  return out;
}

// The two search roots as encoded texts, for building candidate paths natively
// while search_paths and cache_dir are the module's own and both roots are path
// objects: then "<root>/<plain>/<plain>" is exactly the text pathlib gives,
// without making path objects that are only tested and dropped. `ok` is false
// when any of that does not hold; callers then ask search_paths.
struct NativeRoots {
  bool ok = false;
  std::string weights;  // the weights root
  std::string cache;    // the cache root
};

NativeRoots native_roots() {
  NativeRoots r;
  if (!self.is_original("search_paths", g_search_paths_fn) || !self.is_original("cache_dir", g_cache_dir_fn)) {
    return r;
  }
  nb::object wroot = weights_root();
  nb::object croot = cache_root();
  nb::object pure = host_attr("pathlib", "PurePath");
  if (!nb::isinstance(wroot, pure) || !nb::isinstance(croot, pure)) return r;
  r.weights = fs_encode(str_of(wroot));
  r.cache = fs_encode(str_of(croot));
  // pathlib drops a "." folder when it joins
  r.ok = !(r.weights.empty() || r.weights == "." || r.cache.empty() || r.cache == ".");
  return r;
}

// `base` joined with `parts` as pathlib joins them when each part is one plain
// name (plain_name) and `base` is a native root (NativeRoots); false otherwise.
void append_component(std::string& base, const std::string& encoded) {
  if (base.back() != '/') base += '/';
  base += encoded;
}
bool join_text(std::string& base, nb::handle part) {
  if (!plain_name(part)) return false;
  append_component(base, fs_encode(part));
  return true;
}
bool join_text(std::string& base, const nb::tuple& parts) {
  for (nb::handle part : parts) {
    if (!join_text(base, part)) return false;
  }
  return true;
}

// The module's two candidate folders (weights root, cache), or false when a
// folder name is not one plain name.
bool native_folders(const NativeRoots& roots, nb::handle module, nb::handle model_set, std::string out[2]) {
  if (!roots.ok) return false;
  out[0] = roots.weights;
  out[1] = roots.cache;
  return join_text(out[0], weights_folder_parts(module)) && join_text(out[1], cache_folder_parts(module, model_set));
}

bool native_candidates(nb::handle module, nb::handle filename, nb::handle model_set, fs::path out[2]) {
  std::string folders[2];
  if (!native_folders(native_roots(), module, model_set, folders)) return false;
  nb::object name = plain_text(filename);
  for (int i = 0; i < 2; ++i) {
    if (!join_text(folders[i], name)) return false;
    out[i] = fs::path(std::move(folders[i]));
  }
  return true;
}

int first_native(const fs::path (&candidates)[2]) {
  ReleaseGil release;
  for (int i = 0; i < 2; ++i) {
    if (is_file(candidates[i])) return i;
  }
  return -1;
}

[[noreturn]] void raise_not_found(nb::handle module, nb::handle filename, const std::vector<nb::str>& looked) {
  nb::object msg = nb::str("'") + str_of(module) + nb::str("' weights not found: ") + str_of(filename) +
                   nb::str("\n        looked in:");
  for (const nb::str& c : looked) msg = msg + nb::str("\n          ") + c;
  msg = msg + nb::str("\n        fix: tavro models download --module ") + str_of(module) +
        nb::str("\n          or tavro models import <folder>");
  nb::list places;
  for (const nb::str& c : looked) places.append(c);
  raise_with_fields(self.attr("WeightsNotFound"), msg, {{"file", nb::borrow(filename)}, {"places", places}});
}

nb::object model_path(nb::handle module, nb::handle filename, nb::handle model_set) {
  fs::path natives[2];
  if (native_candidates(module, filename, model_set, natives)) {
    int hit = first_native(natives);
    if (hit >= 0) return to_pypath(natives[hit]);
    raise_not_found(module, filename, {path_str(natives[0]), path_str(natives[1])});
  }
  nb::object candidates = self.call("search_paths", module, filename, model_set);
  nb::object found = first_file(candidates);
  if (!found.is_none()) return found;
  std::vector<nb::str> looked;
  for (nb::handle c : candidates) looked.push_back(str_of(c));
  raise_not_found(module, filename, looked);
}

bool available(nb::handle module, nb::handle filename, nb::handle model_set) {
  fs::path natives[2];
  if (native_candidates(module, filename, model_set, natives)) return first_native(natives) >= 0;
  nb::object candidates = self.call("search_paths", module, filename, model_set);
  return !first_file(candidates).is_none();
}

struct Row {
  nb::object name;
  nb::object size;
  std::vector<fs::path> natives;  // candidate paths, in search order
  std::vector<nb::object> objs;   // their path objects, when a host rebound search_paths
  int hit = -1;
};

nb::object status(nb::handle model_set) {
  nb::object modules = self.call("known_modules", model_set);
  // While the module's own search is in force, the candidate folders are built
  // once per module and the file names appended natively; otherwise, or for a
  // name pathlib would rewrite, search_paths is asked per file.
  NativeRoots roots = native_roots();
  nb::str k_name("name"), k_size("size"), k_present("present"), k_path("path"), k_ready("ready"),
      k_files("files");
  nb::dict out;
  for (nb::handle module : modules) {
    nb::object files = self.call("module_files", module, model_set);
    std::vector<Row> rows;
    std::string bases[2];
    bool module_fast = native_folders(roots, module, model_set, bases);
    for (nb::handle item : files.attr("items")()) {
      Row row;
      row.name = item[0];
      row.size = item[1]["size"];
      if (module_fast && plain_name(row.name)) {
        std::string name = fs_encode(row.name);
        for (std::string b : bases) {
          append_component(b, name);
          row.natives.emplace_back(std::move(b));
        }
      } else {
        for (nb::handle c : self.call("search_paths", module, row.name, model_set)) {
          row.natives.push_back(candidate_path(c));
          row.objs.push_back(nb::borrow(c));
        }
      }
      rows.push_back(std::move(row));
    }
    {
      ReleaseGil release;
      for (Row& row : rows) {
        for (std::size_t i = 0; i < row.natives.size(); ++i) {
          if (is_file(row.natives[i])) {
            row.hit = static_cast<int>(i);
            break;
          }
        }
      }
    }
    nb::list list;
    bool ready = true;
    for (Row& row : rows) {
      nb::dict r;
      r[k_name] = row.name;
      r[k_size] = row.size;
      r[k_present] = nb::bool_(row.hit >= 0);
      if (row.hit < 0) {
        r[k_path] = nb::none();
      } else if (row.objs.empty()) {
        r[k_path] = path_str(row.natives[static_cast<std::size_t>(row.hit)]);
      } else {
        r[k_path] = str_of(row.objs[static_cast<std::size_t>(row.hit)]);
      }
      ready = ready && row.hit >= 0;
      list.append(r);
    }
    nb::dict entry;
    entry[k_ready] = nb::bool_(ready);
    entry[k_files] = list;
    out[module] = entry;
  }
  return out;
}

}  // namespace

void register_locations(nb::module_& m) {
  m.def("cache_dir", exit_safe<&cache_dir>, nb::arg("module").none(), nb::arg("model_set").none() = nb::none(),
        nb::sig("def cache_dir(module: str, model_set: str | None = None) -> pathlib.Path"),
        "The module's cache folder <cache root>/models/<model set>/<module> (not created).");
  m.def("search_paths", exit_safe<&search_paths>, nb::arg("module").none(), nb::arg("filename").none(),
        nb::arg("model_set").none() = nb::none(),
        nb::sig("def search_paths(module: str, filename: str, model_set: str | None = None) "
                "-> list[pathlib.Path]"),
        "Candidate locations of a weight file, in search order: the weights root, then the cache.");
  m.def("model_path", exit_safe<&model_path>, nb::arg("module").none(), nb::arg("filename").none(),
        nb::arg("model_set").none() = nb::none(),
        nb::sig("def model_path(module: str, filename: str, model_set: str | None = None) "
                "-> pathlib.Path"),
        "The first candidate that is an existing regular file.\n\n"
        "Raises WeightsNotFound naming every place looked in and what to run next.");
  m.def("available", exit_safe<&available>, nb::arg("module").none(), nb::arg("filename").none(),
        nb::arg("model_set").none() = nb::none(),
        nb::sig("def available(module: str, filename: str, model_set: str | None = None) -> bool"),
        "Whether the weight file exists in one of its search places.");
  m.def("status", exit_safe<&status>, nb::arg("model_set").none() = nb::none(),
        nb::sig("def status(model_set: str | None = None) -> dict[str, tavro.schemas.reports.WeightsModule]"),
        "Per-module weights status: {module: {ready, files: [{name, size, present, path}]}}.\n\n"
        "Only tests for the existence of files; nothing is opened or hashed.");
  g_search_paths_fn = nb::object(m.attr("search_paths")).release();
  g_cache_dir_fn = nb::object(m.attr("cache_dir")).release();
}

fs::path candidate_path(nb::handle candidate) {
  try {
    return to_fspath(candidate);
  } catch (nb::python_error& e) {
    // A path with a NUL character names no file, as the host's is_file() says.
    if (!e.matches(PyExc_ValueError)) throw;
    return {};
  }
}

nb::object first_file(nb::handle candidates) {
  std::vector<nb::object> objs;
  std::vector<fs::path> natives;
  for (nb::handle c : candidates) {
    objs.push_back(nb::borrow(c));
    natives.push_back(candidate_path(c));
  }
  std::size_t hit = natives.size();
  {
    ReleaseGil release;
    for (std::size_t i = 0; i < natives.size() && hit == natives.size(); ++i) {
      if (is_file(natives[i])) hit = i;
    }
  }
  return hit == natives.size() ? nb::none() : objs[hit];
}

}  // namespace tavro::weights
