// Cache purge: removes the cache folders of some or all modules of a model set
// and tells how many bytes that freed. The weights root is never touched.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "weights/weights.hpp"

namespace tavro::weights {
namespace {

// Sizes of the regular files anywhere under `dir` (links are not followed).
// 0 or the errno of the first entry that could not be inspected.
int count_bytes(const fs::path& dir, std::int64_t& total, fs::path& failed) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) {
      failed = it->path();
      return errno;
    }
    if (S_ISREG(st.st_mode)) total += static_cast<std::int64_t>(st.st_size);
  }
  if (ec) {
    failed = dir;
    return ec.value();
  }
  return 0;
}

// Removes everything under `dir` and `dir` itself; an entry that cannot be
// removed stays, and the removal goes on with the rest.
void remove_tree(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> children;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    children.push_back(it->path());
  }
  for (const fs::path& c : children) {
    std::error_code ec2;
    if (fs::symlink_status(c, ec2).type() == fs::file_type::directory) {
      remove_tree(c);
    } else {
      fs::remove(c, ec2);
    }
  }
  fs::remove(dir, ec);
}

bool is_real_dir(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

nb::object purge(nb::handle modules, nb::handle model_set) {
  nb::object set = set_name(model_set);
  if (!plain_name(set)) {
    raise_weights_error(nb::str("refusing to purge model set ") + repr_of(set) +
                        nb::str(": not a plain folder name"));
  }
  nb::list names;
  if (modules.is_none()) {
    names = nb::list(self.call("known_modules", model_set));
  } else {
    if (PyUnicode_Check(modules.ptr())) {
      raise_with(builtin("TypeError"), "purge() takes a list of module names, not one text");
    }
    for (nb::handle name : modules) names.append(plain_text(name));
  }
  // Every name is checked before anything is removed: a name such as "../.."
  // would otherwise point the removal outside the cache.
  for (nb::handle name : names) {
    if (!plain_name(name)) {
      raise_weights_error(nb::str("refusing to purge module ") + repr_of(name) +
                          nb::str(": not a plain folder name"));
    }
  }
  std::int64_t freed = 0;
  for (nb::handle name : names) {
    fs::path d = to_fspath(self.call("cache_dir", name, model_set));
    int err = 0;
    fs::path failed;
    {
      ReleaseGil release;
      // A link in place of the folder is not followed: its target is not ours.
      if (!is_real_dir(d)) continue;
      err = count_bytes(d, freed, failed);
      if (!err) remove_tree(d);
    }
    if (err) raise_errno(err, failed);
  }
  return nb::int_(freed);
}

}  // namespace

void register_purge(nb::module_& m) {
  m.def("purge", exit_safe<&purge>, nb::arg("modules").none() = nb::none(), nb::arg("model_set").none() = nb::none(),
        nb::sig("def purge(modules: collections.abc.Iterable[str] | None = None, "
                "model_set: str | None = None) -> int"),
        "Removes the cache folders of `modules` (every module of the set when None) and\n"
        "returns the bytes freed. Files in the weights root are never touched.\n\n"
        "Raises WeightsError, before anything is removed, for a module or set name that is\n"
        "not one plain folder name.");
}

}  // namespace tavro::weights
