// Licence notices: the attributions of the weights' authors, written next to the
// weights in the module's cache folder.
#include <string>

#include "weights/ownership.hpp"
#include "weights/weights.hpp"

namespace tavro::weights {
namespace {

void write_notices(nb::handle module, nb::handle files, nb::handle dest) {
  nb::list lines;
  lines.append(nb::str("Third-party assets used by the '") + str_of(module) +
               nb::str("' module of tavro."));
  lines.append(nb::str("Each file below keeps the licence of its original author."));
  lines.append(nb::str(""));
  bool any = false;
  for (nb::handle item : files.attr("items")()) {
    nb::object name = item[0];
    nb::object lic = member(item[1], "license");
    if (!present(lic)) continue;
    any = true;
    lines.append(str_of(name));
    lines.append(nb::str("    licence : ") + str_of(lic.attr("get")("name", "see source")));
    nb::object source = member(lic, "source");
    if (present(source)) lines.append(nb::str("    source  : ") + str_of(source));
    nb::object notice = member(lic, "notice");
    if (present(notice)) lines.append(nb::str("    notice  : ") + str_of(notice));
    lines.append(nb::str(""));
  }
  if (!any) return;
  nb::object text = nb::str("\n").attr("join")(lines);
  // Text mode of the host: a line break is the platform's line end.
  nb::object linesep = host_attr("os", "linesep");
  if (!nb::str(linesep).equal(nb::str("\n"))) text = text.attr("replace")("\n", linesep);
  nb::bytes data(text.attr("encode")("utf-8"));
  fs::path folder = to_fspath(dest);
  // Files found outside the cache leave no cache folder behind; the notices
  // still belong beside the module's weights.
  make_folder(folder);
  write_file_atomic(folder / "LICENSES.txt", std::string(data.c_str(), data.size()));
}

}  // namespace

void register_notices(nb::module_& m) {
  m.def("_write_notices", exit_safe<&write_notices>, nb::arg("module").none(), nb::arg("files").none(), nb::arg("dest").none(),
        nb::sig("def _write_notices(module: str, files: dict, dest: os.PathLike[str] | str) -> None"),
        "Writes dest/LICENSES.txt with the licence of every file of `files` that carries\n"
        "one; writes nothing when none does. The folder is created when missing.");
}

}  // namespace tavro::weights
