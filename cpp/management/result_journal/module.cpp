#include <nanobind/nanobind.h>

#include "management/result_journal/journal.hpp"

namespace tavro::journal {

SelfModule self;

}  // namespace tavro::journal

NB_MODULE(result_journal, m) {
  using namespace tavro;
  using namespace tavro::journal;
  self.bind(m);
  m.doc() =
      "The journal of inspection results: one JSON line per result in each product's\n"
      "results.jsonl, the cropped image and heat-map of NG and ERROR results as JPEG files\n"
      "beside it, the newest results read back, and a product's history cleared or deleted.";

  // Size of the blocks in which `tail` reads the journal backwards from its end.
  m.attr("_TAIL_BLOCK") = 65536;

  register_crop(m);

  // A plain class, as a host would write it: no native base, instances with a
  // __dict__ holding `_root` and `_lock`.
  nb::dict ns;
  ns["__doc__"] =
      "The result journals of all products below one root.\n\n"
      "Each product's results go to `results.jsonl` in the log folder that\n"
      "`tavro.paths.product_logs_dir` gives for it, one JSON line per result; NG and\n"
      "ERROR results that come with an image also keep the image (cropped to the\n"
      "result's region of interest) and its heat-map there as JPEG files. The\n"
      "instance's `_lock` serialises its file updates; appends from other instances\n"
      "and processes never interleave either, as each line is one append-mode write.";
  nb::object cls = make_class(m, "ResultJournal", nb::make_tuple(), ns);
  register_store(cls);
  register_append(cls);
  register_tail(cls);
  m.attr("ResultJournal") = cls;
  // Last: every function defined above gets its inspect.Signature.
  tavro::sign_functions(m);
}
