// Where weight files are looked for, and the per-module weights status.
//
// Nothing here opens or hashes a weight file: presence is the existence of a
// regular file, so a status over gigabytes of weights stays instant.
#include <string>
#include <vector>

#include "weights/procure.hpp"

namespace tavro::weights {
namespace {

// The module's own functions, kept to recognise when a host rebinds them.
// Borrowed for the life of the process (a reference is held, never released).
nb::handle g_search_paths_fn;
nb::handle g_cache_dir_fn;

nb::object path_cls() { return host_attr("pathlib", "Path"); }

nb::object cache_dir(nb::handle module, nb::handle model_set) {
  nb::object root = host_attr("tavro.userdirs", "cache_dir")();
  return path_cls()(root, "models", set_name(model_set), module);
}

nb::object search_paths(nb::handle module, nb::handle filename, nb::handle model_set) {
  nb::object wroot = host_attr("tavro.config", "weights_root")();
  nb::list out;
  out.append(path_cls()(wroot, module, filename));
  out.append(path_cls()(self.call("cache_dir", module, model_set), filename));
  return out;
}

nb::object model_path(nb::handle module, nb::handle filename, nb::handle model_set) {
  nb::object candidates = self.call("search_paths", module, filename, model_set);
  nb::object found = first_file(candidates);
  if (!found.is_none()) return found;
  nb::object msg = nb::str("'") + str_of(module) + nb::str("' weights not found: ") + str_of(filename) +
                   nb::str("\n        looked in:");
  for (nb::handle c : candidates) msg = msg + nb::str("\n          ") + str_of(c);
  msg = msg + nb::str("\n        fix: tavro models download --module ") + str_of(module) +
        nb::str("\n          or tavro models import <folder>");
  raise_with(self.attr("WeightsNotFound"), msg);
}

bool available(nb::handle module, nb::handle filename, nb::handle model_set) {
  nb::object candidates = self.call("search_paths", module, filename, model_set);
  return !first_file(candidates).is_none();
}

// A file name that pathlib joins onto a folder as one plain component, so that
// "<folder text>/<name>" is exactly the text of Path(folder, name).
bool plain_component(nb::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  Py_ssize_t n = PyUnicode_GetLength(name.ptr());
  if (n <= 0) return false;
  if (n <= 2) {
    std::string s = nb::cast<std::string>(nb::handle(name));
    if (s == "." || s == "..") return false;
  }
  return PyUnicode_FindChar(name.ptr(), '/', 0, n, 1) == -1 &&
         PyUnicode_FindChar(name.ptr(), '\0', 0, n, 1) == -1;
}

struct Row {
  nb::object name;
  nb::object size;
  std::vector<nb::object> texts;  // candidate path texts, in search order
  std::vector<fs::path> natives;
  int hit = -1;
};

nb::object status(nb::handle model_set) {
  nb::object modules = self.call("known_modules", model_set);
  // While search_paths and cache_dir are the module's own, the two candidate
  // folders are computed once per module and the file names appended natively;
  // a host that rebinds either function is called per file instead.
  bool fast = self.is_original("search_paths", g_search_paths_fn) &&
              self.is_original("cache_dir", g_cache_dir_fn);
  nb::object wroot = fast ? host_attr("tavro.config", "weights_root")() : nb::object();
  nb::dict out;
  for (nb::handle module : modules) {
    nb::object files = self.call("module_files", module, model_set);
    std::vector<Row> rows;
    std::vector<nb::str> bases;
    if (fast) {
      bases.push_back(str_of(path_cls()(wroot, module)));
      bases.push_back(str_of(self.call("cache_dir", module, model_set)));
      for (const nb::str& b : bases) {
        std::string t = nb::cast<std::string>(b);
        if (t == "." || t.empty()) fast = false;  // pathlib drops a "." folder
      }
    }
    for (nb::handle item : files.attr("items")()) {
      Row row;
      row.name = item[0];
      row.size = item[1]["size"];
      if (fast && plain_component(row.name)) {
        for (const nb::str& b : bases) {
          std::string bt = nb::cast<std::string>(b);
          nb::object text = (bt.back() == '/' ? b : nb::str(b + nb::str("/"))) + row.name;
          row.natives.push_back(to_fspath(text));
          row.texts.push_back(text);
        }
      } else {
        for (nb::handle c : self.call("search_paths", module, row.name, model_set)) {
          row.natives.push_back(to_fspath(c));
          row.texts.push_back(str_of(c));
        }
      }
      rows.push_back(std::move(row));
    }
    {
      nb::gil_scoped_release release;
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
      r["name"] = row.name;
      r["size"] = row.size;
      r["present"] = nb::bool_(row.hit >= 0);
      r["path"] = row.hit >= 0 ? row.texts[static_cast<std::size_t>(row.hit)] : nb::none();
      ready = ready && row.hit >= 0;
      list.append(r);
    }
    nb::dict entry;
    entry["ready"] = nb::bool_(ready);
    entry["files"] = list;
    out[module] = entry;
  }
  return out;
}

}  // namespace

void register_locations(nb::module_& m) {
  m.def("cache_dir", &cache_dir, nb::arg("module"), nb::arg("model_set") = nb::none(),
        nb::sig("def cache_dir(module: str, model_set: str | None = None) -> pathlib.Path"),
        "The module's cache folder <cache root>/models/<model set>/<module> (not created).");
  m.def("search_paths", &search_paths, nb::arg("module"), nb::arg("filename"),
        nb::arg("model_set") = nb::none(),
        nb::sig("def search_paths(module: str, filename: str, model_set: str | None = None) "
                "-> list[pathlib.Path]"),
        "Candidate locations of a weight file, in search order: the weights root, then the cache.");
  m.def("model_path", &model_path, nb::arg("module"), nb::arg("filename"),
        nb::arg("model_set") = nb::none(),
        nb::sig("def model_path(module: str, filename: str, model_set: str | None = None) "
                "-> pathlib.Path"),
        "The first candidate that is an existing regular file.\n\n"
        "Raises WeightsNotFound naming every place looked in and what to run next.");
  m.def("available", &available, nb::arg("module"), nb::arg("filename"),
        nb::arg("model_set") = nb::none(),
        nb::sig("def available(module: str, filename: str, model_set: str | None = None) -> bool"),
        "Whether the weight file exists in one of its search places.");
  m.def("status", &status, nb::arg("model_set") = nb::none(),
        nb::sig("def status(model_set: str | None = None) -> dict[str, dict]"),
        "Per-module weights status: {module: {ready, files: [{name, size, present, path}]}}.\n\n"
        "Only tests for the existence of files; nothing is opened or hashed.");
  g_search_paths_fn = nb::object(m.attr("search_paths")).release();
  g_cache_dir_fn = nb::object(m.attr("cache_dir")).release();
}

}  // namespace tavro::weights
