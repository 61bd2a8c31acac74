/*
 * Sets up the Python module "weights". It binds `self` to the module, sets the module constants
 * (model set, manifest path, resume threshold, mirror root) and creates WeightsError with its two
 * subclasses, WeightsNotFound and ChecksumMismatch. It then registers each group of functions. The
 * helpers above look up exception types and MODEL_SET by attribute on `self` at every call, so
 * they work only after NB_MODULE has bound it and created those types.
 */
#include <nanobind/nanobind.h>

#include <string>

#include "weights/weights.hpp"

namespace tavro::weights {

// Handle to this extension module, bound at import; every attribute lookup in the helpers goes
// through it.
SelfModule self;

nb::object weights_error_type() { return self.attr("WeightsError"); }
nb::object checksum_mismatch_type() { return self.attr("ChecksumMismatch"); }

void raise_weights_error(const std::string& message) { raise_with(self.attr("WeightsError"), message); }
void raise_weights_error(nb::handle message) { raise_with(self.attr("WeightsError"), message); }
void raise_not_found(const std::string& message) { raise_with(self.attr("WeightsNotFound"), message); }
void raise_checksum_mismatch(const std::string& message) {
  raise_with(self.attr("ChecksumMismatch"), message);
}

// Calls `type` with `message` to build the instance and sets each field on it as an attribute. It
// then makes that instance the pending Python error and raises it into C++ through raise_pending.
void raise_with_fields(nb::handle type, nb::handle message, std::initializer_list<Field> fields) {
  nb::object exc = nb::borrow(type)(message);
  for (const Field& f : fields) nb::setattr(exc, f.first, f.second);
  PyErr_SetObject(type.ptr(), exc.ptr());
  raise_pending();
}

// A None or falsy `model_set` falls back to the module's MODEL_SET: "" or None gives "v1", while
// "v2" stays "v2". Either way the result is plain text.
nb::object set_name(nb::handle model_set) {
  if (!model_set.is_none() && truthy(model_set)) return plain_text(model_set);
  return plain_text(self.attr("MODEL_SET"));
}

}  // namespace tavro::weights

NB_MODULE(weights, m) {
  using namespace tavro;
  using namespace tavro::weights;
  // Must come first, since everything below that raises or reads attributes goes through `self`.
  self.bind(m);
  m.doc() =
      "Model weights: the packaged manifest, where weight files are looked for, and how they\n"
      "are downloaded, imported, verified by size and SHA-256 and placed atomically into a\n"
      "per-module cache.";

  m.attr("MODEL_SET") = "v1";
  // The manifest lies in data/ beside this module's own file, links resolved.
  nb::object here = to_pypath(own_shared_object()).attr("resolve")();
  m.attr("_MANIFEST_PATH") = here.attr("parent").attr("joinpath")("data", "weights_manifest.json");
  // 268435456 is 2^28.
  m.attr("_RESUME_MIN") = 268435456;
  m.attr("_manifest_cache") = nb::none();
  // Web root of the code-hosting service whose releases mirror the weights;
  // TAVRO_WEIGHTS_BASE_URL overrides it at each call.
  m.attr("_MIRROR_BASE") = "https://github.com/";

  nb::object runtime_error = builtin("RuntimeError");
  // Because WeightsError derives from RuntimeError, an `except RuntimeError` also catches
  // WeightsNotFound and ChecksumMismatch.
  nb::object werr = make_exception(m, "WeightsError", runtime_error,
                                   "Base type of every failure to procure model weights.");
  make_exception(m, "WeightsNotFound", werr,
                 "A weight file is absent; the message names every place looked in.");
  make_exception(m, "ChecksumMismatch", werr,
                 "A received file differs from the manifest's size or SHA-256.");

  register_manifest(m);
  register_locations(m);
  register_integrity(m);
  register_sources(m);
  register_progress(m);
  register_resumable(m);
  register_parts(m);
  register_archive(m);
  register_notices(m);
  register_download(m);
  register_offline_import(m);
  register_purge(m);
  register_entry_points(m);
  // Last: every function defined above gets its inspect.Signature.
  tavro::sign_functions(m);
  remember_verify(m);
}
