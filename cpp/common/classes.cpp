/*
 * Builds host-style classes with type(): each nanobind function or signed callable in the
 * namespace is wrapped by signed_function and renamed as a method of the class before the class is
 * created.
 */
#include "common/classes.hpp"

#include <string>

#include "common/late_binding.hpp"
#include "common/signatures.hpp"

namespace tavro {

namespace {

bool is_nanobind_function(nb::handle obj) {
  std::string type = Py_TYPE(obj.ptr())->tp_name;
  return type == "nanobind.nb_func" || type == "nanobind.nb_method";
}

}  // namespace

nb::object make_class(nb::handle module, const char* name, nb::handle bases, nb::dict ns) {
  nb::object module_name = module.attr("__name__");
  ns["__module__"] = module_name;
  if (!ns.contains("__qualname__")) ns["__qualname__"] = name;
  // Copied to a list first, so writing methods back into ns cannot disturb the iteration.
  nb::list items(ns.attr("items")());
  for (nb::handle item : items) {
    nb::object key = item[0], value = item[1];
    // Other values, such as plain data, pass into the class unchanged.
    if (!is_nanobind_function(value) && !is_signed(value)) continue;
    nb::object method = signed_function(value);
    method.attr("__name__") = key;
    method.attr("__qualname__") = nb::str(name) + nb::str(".") + nb::str(key);
    method.attr("__module__") = module_name;
    ns[key] = method;
  }
  return builtin("type")(name, bases, ns);
}

}  // namespace tavro
