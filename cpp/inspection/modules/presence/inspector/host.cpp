// Calls into the host: keyword calls, rounding and the shared steps of the flows.
#include <cstddef>
#include <vector>

#include "presence.hpp"

namespace tavro::presence {

nb::object call_kw(nb::handle func, std::initializer_list<nb::handle> args, nb::handle kwnames) {
  // argv[0] stays null so that PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee use that slot to
  // prepend self without copying the array.
  std::vector<PyObject*> argv(args.size() + 1, nullptr);  // argv[0]: room for the callee
  std::size_t i = 1;
  for (nb::handle a : args) argv[i++] = a.ptr();
  // The trailing args are the keyword values named by kwnames; six args with the six-name
  // result_fields give nargs 0, so all are passed by keyword.
  std::size_t nargs = args.size() - static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
  PyObject* r = PyObject_Vectorcall(func.ptr(), argv.data() + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                    kwnames.ptr());
  if (!r) raise_pending();
  return nb::steal(r);
}

nb::object round_to(nb::handle value, int places) {
  // Read from the current builtins dict at each call; a missing entry raises NameError as the
  // interpreter would.
  PyObject* round = PyDict_GetItemWithError(PyEval_GetBuiltins(), names.round.ptr());  // borrowed
  if (!round) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'round' is not defined");
    raise_pending();
  }
  return nb::borrow(round)(value, places);
}

nb::object name_of(nb::handle inspector) { return inspector.attr(names.name); }

nb::object get_or(nb::handle mapping, nb::handle key, nb::handle fallback) {
  return mapping.attr(names.get)(key, fallback);
}

nb::object template_size(nb::handle mapping) {
  // The sentinel separates an absent key from a stored None, which still reaches PyNumber_Long and
  // raises there.
  nb::object value = get_or(mapping, names.template_size, names.missing);
  if (value.is(names.missing)) value = self.attr(names.detector).attr(names.TEMPLATE_SIZE);
  PyObject* as_int = PyNumber_Long(value.ptr());
  if (!as_int) raise_pending();
  return nb::steal(as_int);
}

nb::object score_of(nb::handle image, nb::handle size, nb::handle tmpl) {
  self.attr(names.validate_image)(image);
  nb::object pre = self.attr(names.detector).attr(names.preprocess)(image, size);
  return self.attr(names.detector).attr(names.defect_score)(pre, tmpl);
}

}  // namespace tavro::presence
