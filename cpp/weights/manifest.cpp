// The packaged manifest: read once per process, then pure lookups.
#include <string>

#include "weights/weights.hpp"

namespace tavro::weights {
namespace {

// Reads the whole file with the GIL released. 0 or errno.
int read_whole_file(const fs::path& p, std::string& out) {
  // The GIL is released for the whole read, so other Python threads run while a large manifest
  // loads; the loop stops only at end of file (0) or on a read error.
  ReleaseGil release;
  Fd fd(open_file(p, O_RDONLY));
  // A failed open leaves the negated errno in the descriptor, so negating it gives the positive
  // errno that callers pass to raise_errno.
  if (!fd) return -fd.get();
  char buf[65536];
  for (;;) {
    long n = read_some(fd.get(), buf, sizeof buf);
    if (n < 0) return static_cast<int>(-n);
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

nb::object load_manifest() {
  // The parsed manifest is kept on the module attribute _manifest_cache, so every later call
  // returns that same object without touching the disk.
  nb::object cache = self.attr("_manifest_cache");
  if (!cache.is_none()) return cache;
  nb::object where = self.attr("_MANIFEST_PATH");
  fs::path p = to_fspath(where);
  bool present;
  {
    ReleaseGil release;
    present = is_file(p);
  }
  // Testing for a regular file first turns an absent manifest into a WeightsError naming the
  // packaged path, rather than an operating-system error from the open.
  if (!present) {
    raise_weights_error(nb::str("weights manifest is missing from the package: ") + str_of(where));
  }
  std::string data;
  if (int err = read_whole_file(p, data)) raise_errno(err, p);
  // Decoding is strict: any byte sequence that is not valid UTF-8 raises before json.loads sees
  // the text.
  PyObject* text = PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict");
  if (!text) raise_pending();
  nb::object parsed = host_attr("json", "loads")(nb::steal(text));
  self.set_attr("_manifest_cache", parsed);
  return parsed;
}

// mapping.get(key) or {} : an absent (or null) member counts as an empty object.
nb::object member_or_empty(nb::handle mapping, const char* key) {
  // Both a missing key and an explicit JSON null come back as an empty dict, so the membership
  // tests and sorting below need no separate case.
  nb::object v = mapping.attr("get")(key);
  if (v.is_none()) return nb::dict();
  return v;
}

bool contains(nb::handle container, nb::handle key) {
  // PySequence_Contains returns -1 when the test itself fails; that pending Python error is raised
  // instead of being read as "absent".
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) raise_pending();
  return r == 1;
}

nb::object sorted_list(nb::handle iterable) { return builtin("sorted")(iterable); }

nb::object manifest(nb::handle model_set) {
  nb::object data = load_manifest();
  nb::object name = set_name(model_set);
  nb::object sets = member_or_empty(data, "sets");
  if (!contains(sets, name)) {
    // The message lists the known names sorted, for example "known: ['a', 'b']", so the listing is
    // the same however the manifest orders its sets.
    raise_weights_error(nb::str("unknown model set '") + str_of(name) + nb::str("'. known: ") +
                        repr_of(sorted_list(sets)));
  }
  return sets[name];
}

nb::object module_files(nb::handle module, nb::handle model_set) {
  // The set entry is fetched through the module attribute, so a manifest function a host installs
  // on the module is used here too.
  nb::object entry = self.call("manifest", model_set);
  nb::object modules = member_or_empty(entry, "modules");
  if (!contains(modules, module)) {
    raise_weights_error(nb::str("unknown module '") + str_of(module) + nb::str("'. known: ") +
                        repr_of(sorted_list(modules)));
  }
  return modules[module]["files"];
}

nb::object module_files_for(nb::handle module, nb::handle needs, nb::handle model_set) {
  nb::object files = self.call("module_files", module, model_set);
  if (needs.is_none()) return files;
  nb::dict out;
  nb::object items = files.attr("items")();
  for (nb::handle item : items) {
    nb::object name = item[0];
    nb::object meta = item[1];
    // A file without the mark is needed for every purpose.
    nb::object mark = meta.attr("get")("needs", needs);
    if (mark.equal(needs)) out[name] = meta;
  }
  return out;
}

nb::object module_size(nb::handle module, nb::handle needs, nb::handle model_set) {
  nb::object files = self.call("module_files_for", module, needs, model_set);
  nb::object to_int = builtin("int");
  nb::object total = nb::int_(0);
  for (nb::handle meta : files.attr("values")()) {
    // A missing size counts as 0, and int() also accepts a size stored as text; for sizes 10 and
    // "5" the total is 15.
    nb::object size = to_int(meta.attr("get")("size", 0));
    // The sum stays a Python int, so a total of many large files cannot overflow a fixed-width
    // integer.
    PyObject* sum = PyNumber_Add(total.ptr(), size.ptr());
    if (!sum) raise_pending();
    total = nb::steal(sum);
  }
  return total;
}

nb::object known_modules(nb::handle model_set) {
  nb::object entry = self.call("manifest", model_set);
  // Sorting the modules mapping yields its keys, so the result is the module names in order, or an
  // empty list when the set has no modules.
  return sorted_list(member_or_empty(entry, "modules"));
}

}  // namespace

void register_manifest(nb::module_& m) {
  m.def("manifest", exit_safe<&manifest>, nb::arg("model_set").none() = nb::none(),
        nb::sig("def manifest(model_set: str | None = None) -> dict"),
        "The set entry {repo, tag, modules} of the model set (the cached object itself).\n\n"
        "The packaged manifest is read on first use and kept for the life of the process.\n"
        "Raises WeightsError when the manifest is missing or the set is unknown.");
  m.def("module_files", exit_safe<&module_files>, nb::arg("module").none(), nb::arg("model_set").none() = nb::none(),
        nb::sig("def module_files(module: str, model_set: str | None = None) -> dict[str, dict]"),
        "The module's files (file name -> file entry), in manifest order.");
  m.def("module_files_for", exit_safe<&module_files_for>, nb::arg("module").none(), nb::arg("needs").none() = nb::none(),
        nb::arg("model_set").none() = nb::none(),
        nb::sig("def module_files_for(module: str, needs: str | None = None, "
                "model_set: str | None = None) -> dict[str, dict]"),
        "The module's files needed for `needs` ('inference' or 'training'); all with None.\n\n"
        "A file without a 'needs' mark is needed for every purpose.");
  m.def("module_size", exit_safe<&module_size>, nb::arg("module").none(), nb::arg("needs").none() = nb::none(),
        nb::arg("model_set").none() = nb::none(),
        nb::sig("def module_size(module: str, needs: str | None = None, "
                "model_set: str | None = None) -> int"),
        "Total bytes of the module's files for the purpose.");
  m.def("known_modules", exit_safe<&known_modules>, nb::arg("model_set").none() = nb::none(),
        nb::sig("def known_modules(model_set: str | None = None) -> list[str]"),
        "The names of the set's modules, sorted.");
}

}  // namespace tavro::weights
