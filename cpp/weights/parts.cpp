// Files published as several parts: each part is placed (and verified) under its
// own name beside the destination, so an interrupted fetch keeps the complete
// parts; the parts are then joined into "<name>.<pid>.joined", the join is
// verified against the whole file's digest and renamed onto the destination.
#include <string>
#include <vector>

#include "weights/ownership.hpp"
#include "weights/weights.hpp"
#include "weights/streaming.hpp"

namespace tavro::weights {
namespace {

// A part's name is one plain file name: it must not lead out of the cache folder.
void check_part_name(nb::handle name) {
  if (!PyUnicode_Check(name.ptr())) return;  // joining a non-text fails by itself
  if (!plain_name(name)) {
    raise_weights_error(nb::str("unsafe part name ") + repr_of(name) +
                        nb::str(": a part must be a plain file name in the cache folder"));
  }
}

nb::object part_path(nb::handle dest, nb::handle part) {
  // The checked characters are the ones joined: a text subclass cannot say otherwise.
  nb::object name = plain_text(part[nb::str("name")]);
  check_part_name(name);
  return path_type()(dest).attr("parent").attr("joinpath")(name);
}

void fetch_parts(nb::handle base_url, nb::handle dest, nb::handle meta, nb::handle show) {
  nb::object parts = meta[nb::str("parts")];
  bool showing = truthy(show);
  Py_ssize_t count = PyObject_Length(parts.ptr());
  if (count < 0) raise_pending();
  nb::object of = nb::str("/") + str_of(nb::int_(count));
  std::vector<nb::object> done_paths;

  nb::object dest_p = path_type()(dest);
  Destination d{dest_p, dest_p.attr("parent"), to_fspath(dest_p)};
  fs::path folder = to_fspath(d.folder);
  make_folder(folder);
  // While this call relies on the parts in the folder, nobody removes them.
  FolderLock using_parts = FolderLock::shared(folder);

  Py_ssize_t i = 0;
  for (nb::handle part : parts) {
    nb::object label = nb::str("    part ") + str_of(nb::int_(++i)) + of;
    nb::object name = part[nb::str("name")];
    nb::object p = self.call("_part_path", dest, part);
    fs::path pn = to_fspath(p);
    bool present;
    {
      ReleaseGil release;
      present = is_file(pn);
    }
    if (present) {
      try {
        self.call("verify", p, part[nb::str("sha256")], part.attr("get")("size"));
        if (showing) say(label + nb::str("  ") + str_of(name) + nb::str("  already present"));
        done_paths.push_back(p);
        continue;
      } catch (nb::python_error& e) {
        if (!e.matches(weights_error_type())) throw;
        if (int err = remove_file(pn)) raise_errno(err, pn);  // damaged: fetch it again
      }
    }
    nb::object url = base_url.attr("rstrip")("/") + nb::str("/") + name;
    if (showing) say(label + nb::str("  <- ") + str_of(url));
    nb::object progress = showing ? self.call("_progress", name) : nb::none();
    self.call("_place", url_opener(url), p, part[nb::str("sha256")], part[nb::str("size")],
              progress);
    if (showing) say(nb::str(""));
    done_paths.push_back(p);
  }

  nb::object joined = d.beside(nb::str(".") + str_of(process_id()) + nb::str(".joined"));
  fs::path joined_n = to_fspath(joined);
  std::vector<fs::path> natives;
  for (const nb::object& p : done_paths) natives.push_back(to_fspath(p));
  {
    // The joined file is hashed as it is written, not read back.
    HashRing ring;
    OwnedFile out = OwnedFile::take(joined_n, OwnedFile::OnExit::kRemove);
    out.truncate();
    WriteBehind behind(out.fd(), joined_n);
    for (const fs::path& p : natives) append_file(p, out.fd(), joined_n, &ring, &behind);
    out.start_writeback();
    check_written(joined, out.size(), ring, meta[nb::str("sha256")], meta.attr("get")("size"));
    behind.finish();
    out.place(d.native);
  }
  // Another process joining the same file at this moment still reads the parts:
  // the last one to finish removes them (or the next download of the module).
  if (!using_parts.try_exclusive()) return;
  for (const fs::path& p : natives) {
    without_gil(p, [&] { return remove_file(p); });
  }
}

}  // namespace

void register_parts(nb::module_& m) {
  m.def("_part_path", exit_safe<&part_path>, nb::arg("dest").none(), nb::arg("part").none(),
        nb::sig("def _part_path(dest: os.PathLike[str] | str, part: dict) -> pathlib.Path"),
        "Where the part `part` (an element of the entry's 'parts') lives: beside `dest`,\n"
        "under the part's own name. Raises WeightsError for a name that is not a plain\n"
        "file name.");
  m.def("_fetch_parts", exit_safe<&fetch_parts>, nb::arg("base_url").none(), nb::arg("dest").none(),
        nb::arg("meta").none(), nb::arg("show").none(),
        nb::sig("def _fetch_parts(base_url: str, dest: os.PathLike[str] | str, meta: dict, "
                "show: bool) -> None"),
        "Fetch the parts of the file `dest` from the folder `base_url`, join, verify, place.\n\n"
        "Parts already on disk that pass their own check are kept and not fetched again;\n"
        "each fetched part is placed atomically under its name. The join goes to\n"
        "'<dest name>.<pid>.joined', is checked against the whole file's size and SHA-256\n"
        "and renamed onto `dest`; only then are the parts deleted (by the last of several\n"
        "processes joining the same file at once). With `show`, one line\n"
        "per part and a progress line go to standard error.");
}

}  // namespace tavro::weights
