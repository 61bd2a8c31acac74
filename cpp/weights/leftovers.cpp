// Leftovers of transfers that died (a killed process, a power cut): removed by the
// next download of the module, never while a live transfer owns them.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "weights/ownership.hpp"
#include "weights/weights.hpp"

namespace tavro::weights {
namespace {

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The process number in "<file>.<pid>.part", "<file>.<pid>.joined" or
// "<file>.<pid>.tmp"; 0 for any other name.
long temp_owner(const std::string& name) {
  for (const char* kind : {".part", ".joined", ".tmp"}) {
    if (!ends_with(name, kind)) continue;
    std::string stem = name.substr(0, name.size() - std::char_traits<char>::length(kind));
    std::size_t dot = stem.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == stem.size() || stem.size() - dot > 11) return 0;
    long pid = 0;
    for (std::size_t i = dot + 1; i < stem.size(); ++i) {
      if (stem[i] < '0' || stem[i] > '9') return 0;
      pid = pid * 10 + (stem[i] - '0');
    }
    return pid;
  }
  return 0;
}

}  // namespace

void clear_leftovers(nb::handle module, nb::handle model_set) {
  if (!plain_name(plain_text(module))) return;
  fs::path dir = to_fspath(self.call("cache_dir", module, model_set));
  {
    ReleaseGil release;
    if (!is_dir(dir)) return;
  }
  // What the module's files say: a resume file or a split part is kept while its
  // file is still to be fetched; a file of the module is never taken for a
  // leftover, whatever its name.
  std::unordered_set<std::string> files, to_fetch;
  std::vector<fs::path> spare_parts;
  nb::object entries = self.call("module_files", module, model_set);
  for (nb::handle item : entries.attr("items")()) {
    nb::object name = plain_text(item[0]);
    if (!plain_name(name)) continue;
    std::string native = fs_encode(name);
    files.insert(native);
    if (first_file(self.call("search_paths", module, name, model_set)).is_none()) {
      to_fetch.insert(native);
      continue;
    }
    nb::object parts = member(item[1], "parts");
    if (!present(parts)) continue;
    for (nb::handle part : parts) {
      nb::object part_name = plain_text(part[nb::str("name")]);
      if (plain_name(part_name)) spare_parts.push_back(dir / fs_encode(part_name));
    }
  }

  ReleaseGil release;
  std::vector<fs::path> candidates;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (files.count(name)) continue;
      long pid = temp_owner(name);
      bool stale = pid != 0 ? pid != static_cast<long>(::getpid()) && process_gone(pid)
                            : ends_with(name, ".resume") &&
                                  !to_fetch.count(name.substr(0, name.size() - 7));
      if (stale) candidates.push_back(dir / name);
    }
    ::closedir(d);
  }
  for (const fs::path& p : candidates) remove_if_unowned(p);
  if (spare_parts.empty()) return;
  if (FolderLock free = FolderLock::exclusive_if_free(dir)) {
    for (const fs::path& p : spare_parts) {
      if (!files.count(p.filename().native())) remove_file(p);
    }
  }
}

}  // namespace tavro::weights
