// Where a weight file can be fetched from: the project's mirror (a release asset,
// or the folder TAVRO_WEIGHTS_BASE_URL names) and the upstream publisher.
#include "weights/weights.hpp"

namespace tavro::weights {
namespace {

nb::object url(nb::handle repo, nb::handle tag, nb::handle name) {
  nb::object base = host_attr("os", "environ").attr("get")("TAVRO_WEIGHTS_BASE_URL");
  if (!base.is_none() && truthy(base)) return base.attr("rstrip")("/") + nb::str("/") + name;
  return self.attr("_MIRROR_BASE") + repo + nb::str("/releases/download/") + tag + nb::str("/") +
         name;
}

nb::list sources(nb::handle repo, nb::handle tag, nb::handle name, nb::handle meta,
                 nb::handle mirror_first) {
  // The mirror URL comes through the module's own _url.
  nb::object mirror = self.call("_url", repo, tag, name);
  nb::object origin = meta.attr("get")("origin");
  nb::list out;
  // An absent or empty origin leaves the mirror as the only source. Otherwise both URLs are
  // returned, ordered by `mirror_first`.
  if (origin.is_none() || !truthy(origin)) {
    out.append(mirror);
  } else if (truthy(mirror_first)) {
    out.append(mirror);
    out.append(origin);
  } else {
    out.append(origin);
    out.append(mirror);
  }
  return out;
}

}  // namespace

void register_sources(nb::module_& m) {
  m.def("_url", exit_safe<&url>, nb::arg("repo").none(), nb::arg("tag").none(), nb::arg("name").none(),
        nb::sig("def _url(repo: str, tag: str, name: str) -> str"),
        "The mirror's URL of the asset `name`.\n\n"
        "TAVRO_WEIGHTS_BASE_URL, read at each call, names the folder of the assets directly\n"
        "(a file:// URL works); otherwise the release asset under _MIRROR_BASE, repo and tag.");
  m.def("_sources", exit_safe<&sources>, nb::arg("repo").none(), nb::arg("tag").none(),
        nb::arg("name").none(), nb::arg("meta").none(),
        nb::arg("mirror_first").none() = false,
        nb::sig("def _sources(repo: str, tag: str, name: str, meta: dict, "
                "mirror_first: bool = False) -> list[str]"),
        "The URLs to try for the file `name` with file entry `meta`, in order.\n\n"
        "The upstream `origin` first and the mirror second, or the reverse with\n"
        "`mirror_first`; only the mirror when the entry has no origin.");
}

// Every request carries the caller's headers and a 60-second timeout.
nb::object open_url(nb::handle url, nb::handle headers) {
  nb::object request = host_attr("urllib.request", "Request")(url, nb::arg("headers") = headers);
  return host_attr("urllib.request", "urlopen")(request, nb::arg("timeout") = 60);
}

// Returns a callable that takes no arguments and holds its own reference to the URL. Each call
// opens a fresh response with the "tavro" User-Agent, so the same URL can be opened again.
nb::object url_opener(nb::handle url) {
  nb::object bound = nb::borrow(url);
  return nb::cpp_function(
      [bound]() {
        nb::dict headers;
        headers["User-Agent"] = "tavro";
        return open_url(bound, headers);
      },
      nb::name("open_url"));
}

}  // namespace tavro::weights
