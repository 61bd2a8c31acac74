/*
 * Builds the interned strings that the presence inspector uses as attribute names and keys, once
 * at module start, along with the keyword-name tuples for call_kw and a sentinel. init_names must
 * run before any lookup through names.
 */
#include "names.hpp"

#include <initializer_list>

#include "common/interop.hpp"

namespace tavro::presence {

Names names;

namespace {

nb::handle intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) raise_pending();
  return nb::handle(s);  // one reference kept for the life of the process
}

nb::handle tuple_of(std::initializer_list<const char*> items) {
  nb::list list;
  for (const char* item : items) list.append(nb::borrow(intern(item)));
  // The tuple's reference is released into the handle, so it is never freed.
  return nb::tuple(list).release();
}

}  // namespace

void init_names() {
#define TAVRO_INTERN(n) names.n = intern(#n);
  TAVRO_PRESENCE_NAMES(TAVRO_INTERN)
#undef TAVRO_INTERN
  names.template_ = intern("template");
  names.result_fields = tuple_of({"verdict", "score", "threshold", "module", "details", "overlay"});
  names.state_fields = tuple_of({"module", "product_id", "threshold", "params", "arrays"});
  names.sigma_keyword = tuple_of({"sigma"});
  names.missing = nb::object(builtin("object")()).release();
}

}  // namespace tavro::presence
