// Discovery proper: the sources in order of precedence, duplicates dropped
// (first one wins, letter case ignored), and the diagnostic summary.
#include "io/camera/producer_scan/producer_scan.hpp"

namespace tavro::producer_scan {

namespace {

// The module's own _from_vendor_paths, captured at registration; discover hands it to is_original
// to tell whether the attribute has since been replaced.
nb::handle original_vendor_paths;

const char* const kHint =
    "If there are no producers, install the camera vendor SDK (runtime). If it is still not "
    "found, add the folder holding the .cti to GENICAM_GENTL64_PATH, or set "
    "[io.camera] cti_path in the line file.";

// Collects producer entries in the order they are added, keeping only the first entry for each
// path text compared in lower case.
class Producers {
 public:
  void add(nb::handle label, nb::handle path, nb::handle text) {
    // A ready text is used as given; otherwise the path is turned into text. For example, after
    // "C:/X/A.cti", a later "c:/x/a.cti" lowers to the same key and is dropped.
    nb::object t = text.is_valid() ? nb::borrow(text) : nb::object(str_of(path));
    nb::object key = t.attr("lower")();
    // PySet_Contains returns -1 on failure, such as an unhashable key, so the pending exception is
    // raised.
    int seen = PySet_Contains(seen_.ptr(), key.ptr());
    if (seen < 0) raise_pending();
    if (seen) return;
    if (PySet_Add(seen_.ptr(), key.ptr()) != 0) raise_pending();
    nb::dict entry;
    entry["vendor"] = label;
    entry["path"] = t;
    entries_.append(entry);
  }

  // Candidate pairs from a source function's result (any iterable of pairs).
  void add_pairs(nb::handle pairs) {
    for (nb::handle item : pairs) {
      auto [label, path] = unpack_pair(item);
      add(label, path, nb::handle());
    }
  }

  nb::list result() const { return entries_; }

 private:
  nb::object seen_ = nb::steal(PySet_New(nullptr));
  nb::list entries_;
};

// An explicit cti_path is the only source, and its result is returned even when empty. Otherwise
// the environment's pairs come before the vendor pairs, so an environment entry wins a duplicate.
nb::list discover(nb::handle cti_path) {
  Producers found;
  if (truthy(cti_path)) {
    nb::object pairs = self.call("_from_explicit", cti_path);
    if (!truthy(pairs)) {
      self.attr("_log").attr("warning")("no producer found at the given cti_path: %s", cti_path);
    }
    found.add_pairs(pairs);
    return found.result();
  }
  nb::object env = self.call("_from_env");
  // The native vendor search is used only when _from_vendor_paths is still the registered function
  // and the environment result is an exact list. A stub or a replacement takes the generic path
  // below.
  if (self.is_original("_from_vendor_paths", original_vendor_paths) && PyList_CheckExact(env.ptr())) {
    // The table's own search: the same pairs, without making path objects
    // that would only be turned back into text.
    std::vector<Candidate> vendor = vendor_candidates(false);
    found.add_pairs(env);
    // Candidates whose text is already known go straight to add, skipping str_of.
    for (const Candidate& c : vendor) found.add(c.label, c.path, c.text);
    return found.result();
  }
  // Python-level `env + vendor`, so both results must support that concatenation; a NULL result
  // raises the pending error.
  PyObject* all = PyNumber_Add(env.ptr(), self.call("_from_vendor_paths").ptr());
  if (!all) raise_pending();
  found.add_pairs(nb::steal(all));
  return found.result();
}

nb::dict summary(nb::handle cti_path) {
  nb::object producers = self.call("discover_producers", cti_path);
  // PyObject_Size returns -1 on failure, such as an object with no length, which is raised rather
  // than reported as a count.
  Py_ssize_t count = PyObject_Size(producers.ptr());
  if (count < 0) raise_pending();
  nb::object environ = host_attr("os", "environ");
  nb::dict env;
  // os.environ.get gives None when the variable is unset, so both keys are always present.
  env["GENICAM_GENTL64_PATH"] = environ.attr("get")("GENICAM_GENTL64_PATH");
  env["GENICAM_GENTL32_PATH"] = environ.attr("get")("GENICAM_GENTL32_PATH");
  nb::dict out;
  out["producers"] = producers;
  out["count"] = count;
  out["genicam_env"] = env;
  out["known_vendors"] = builtin("sorted")(self.attr("_VENDOR_GLOBS"));
  out["hint"] = kHint;
  return out;
}

}  // namespace

void register_discover(nb::module_& m) {
  nb::object vendor_paths = m.attr("_from_vendor_paths");
  // release() hands over the reference without dropping it, so the stored handle stays valid for
  // later comparisons.
  original_vendor_paths = vendor_paths.release();
  m.def("discover_producers", exit_safe<&discover>, nb::arg("cti_path") = nb::none(),
        nb::sig("def discover_producers(cti_path: str | None = None) -> list[tavro.schemas.reports.Producer]"),
        "Every installed GenTL producer (.cti) as {\"vendor\": label, \"path\": text}, in\n"
        "discovery order, each path once (letter case ignored, first one kept).\n\n"
        "A given `cti_path` (a file of any suffix, or a folder of .cti files) is the only\n"
        "source; when it yields nothing a warning is logged on \"tavro.camera.gentl\".\n"
        "Otherwise the folders of GENICAM_GENTL64_PATH (GENICAM_GENTL32_PATH in a 32-bit\n"
        "process) are searched first, then the known vendor installation paths.");
  m.def("producer_summary", exit_safe<&summary>, nb::arg("cti_path") = nb::none(),
        nb::sig("def producer_summary(cti_path: str | None = None) -> tavro.schemas.reports.ProducerSummary"),
        "A diagnostic summary: the producers, their count, the two GenTL environment\n"
        "variables, the known vendors (sorted) and a hint on what to do when none is found.");
}

}  // namespace tavro::producer_scan
