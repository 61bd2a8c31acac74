// The journal's folder: construction, the log folder, stored images, deletion.

#include <dirent.h>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "management/result_journal/journal.hpp"

namespace tavro::journal {

// ---------------------------------------------------------------------------
// Lock and folder helpers shared by the methods
// ---------------------------------------------------------------------------

LockHold::LockHold(nb::handle journal) : lock_(journal.attr("_lock")) {
  // The lock's own acquire() waits with the GIL released.
  lock_.attr("acquire")();
  held_ = true;
}

void LockHold::release() {
  if (!held_) return;
  held_ = false;
  lock_.attr("release")();
}

LockHold::~LockHold() {
  if (!held_) return;
  try {
    lock_.attr("release")();
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("releasing the result journal's lock");
  } catch (...) {
  }
}

int lock_file(int fd, int operation) noexcept {
  int err = lock_fd(fd, operation);
  return err == EINTR ? err : 0;
}

// The identifier goes on as plain text: the host's checks must see the very
// text the folder's path is built from.
namespace {

// The folder asked for last. The host's product_logs_dir is a pure function of
// its arguments: while the function, the root object and the identifier's text
// are the same, so is its answer, and a line journals one product again and
// again. Strong references, touched with the GIL held only, kept for good.
struct LastFolder {
  PyObject* func = nullptr;
  PyObject* root = nullptr;
  PyObject* product = nullptr;
  PyObject* folder = nullptr;
} last_folder;

void remember(PyObject*& slot, PyObject* value) {
  Py_XINCREF(value);
  Py_XSETREF(slot, value);
}

}  // namespace

nb::object logs_dir_of(nb::handle journal, nb::handle product_id) {
  nb::object func = host_attr("tavro.paths", "product_logs_dir");
  nb::object product = plain_text(product_id);
  nb::object root = journal.attr("_root");
  LastFolder& last = last_folder;
  if (last.folder && func.ptr() == last.func && root.ptr() == last.root &&
      PyUnicode_CheckExact(product.ptr()) && PyUnicode_Compare(product.ptr(), last.product) == 0) {
    return nb::borrow(last.folder);
  }
  if (PyErr_Occurred()) PyErr_Clear();
  nb::object folder = func(product, root);
  if (PyUnicode_CheckExact(product.ptr())) {
    remember(last.func, func.ptr());
    remember(last.root, root.ptr());
    remember(last.product, product.ptr());
    remember(last.folder, folder.ptr());
  }
  return folder;
}

nb::object log_dir(nb::handle journal, nb::handle product_id) {
  return journal.attr("_log_dir")(plain_text(product_id));
}

namespace {

// Does `path` name an existing entry (links followed)? Raises for errors other
// than absence, like Path.exists.
bool entry_exists(const fs::path& path) {
  StatResult st;
  {
    ReleaseGil release;
    st = stat_path(path);
  }
  if (st.err == 0) return true;
  // A name longer than the file system takes names no entry either.
  if (means_absent(st.err) || st.err == ENAMETOOLONG) return false;
  raise_errno(st.err, path);
}

// ---------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------

void init(nb::handle self_, nb::handle root) {
  nb::setattr(self_, "_root", path_type()(root));
  nb::setattr(self_, "_lock", host_attr("threading", "Lock")());
}

nb::object log_dir_method(nb::handle self_, nb::handle product_id) {
  nb::object folder = logs_dir_of(self_, product_id);
  fs::path p = to_fspath(folder);
  fs::path failed;
  without_gil(failed, [&] { return make_dirs(p, &failed); });
  return folder;
}

nb::object image_path(nb::handle self_, nb::handle product_id, nb::handle filename) {
  // The final component; both separators count and a drive prefix goes. Taken
  // from the plain text, so that the name checked below is the name joined.
  nb::object name = host_attr("ntpath", "basename")(plain_text(filename));
  for (const char* refused : {"", ".", ".."}) {
    if (name.equal(nb::str(refused))) return nb::none();
  }
  nb::object folder = log_dir(self_, product_id);
  nb::object candidate = folder / name;
  fs::path p;
  try {
    p = to_fspath(candidate);
  } catch (nb::python_error& e) {
    // A NUL or an unencodable character: no file can have that name.
    if (e.matches(PyExc_ValueError)) return nb::none();
    throw;
  }
  return entry_exists(p) ? candidate : nb::none();
}

bool delete_logs(nb::handle self_, nb::handle product_id) {
  nb::object folder;
  try {
    folder = logs_dir_of(self_, product_id);
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_ValueError)) return false;
    throw;
  }
  fs::path p = to_fspath(folder);
  LockHold hold(self_);
  bool existed = entry_exists(p);
  if (existed) host_attr("shutil", "rmtree")(folder, nb::arg("ignore_errors") = true);
  hold.release();
  return existed;
}

bool ends_with_jpg(const char* name) {
  std::size_t n = std::char_traits<char>::length(name);
  return n >= 4 && std::char_traits<char>::compare(name + n - 4, ".jpg", 4) == 0;
}

// Removes the folder's own *.jpg entries and results.jsonl; the count of
// images removed.
long clear_folder(const fs::path& p) {
  Fd dir(open_file(p, O_RDONLY | O_DIRECTORY));
  long removed = 0;
  if (dir) {
    int dup_fd = ::dup(dir.get());
    DIR* d = dup_fd >= 0 ? ::fdopendir(dup_fd) : nullptr;
    if (!d && dup_fd >= 0) ::close(dup_fd);
    std::vector<std::string> names;
    if (d) {
      while (dirent* e = ::readdir(d)) {
        if (ends_with_jpg(e->d_name)) names.emplace_back(e->d_name);
      }
      ::closedir(d);
    }
    for (const std::string& name : names) {
      if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
    }
  }
  remove_file(p / "results.jsonl");
  return removed;
}

long clear_logs(nb::handle self_, nb::handle product_id) {
  nb::object folder = logs_dir_of(self_, product_id);
  fs::path p = to_fspath(folder);
  LockHold hold(self_);
  long removed = 0;
  if (entry_exists(p)) {
    ReleaseGil release;
    removed = clear_folder(p);
  }
  hold.release();
  return removed;
}

}  // namespace

void register_store(nb::handle cls) {
  add_method(cls, "__init__", exit_safe<&init>, nb::arg("root").none(),
         nb::sig("def __init__(self, root: str | os.PathLike[str]) -> None"),
         "A journal store for the products below `root`. Touches no file.");
  add_method(cls, "_log_dir", exit_safe<&log_dir_method>, nb::arg("product_id").none(),
         nb::sig("def _log_dir(self, product_id: str) -> pathlib.Path"),
         "The product's log folder, `tavro.paths.product_logs_dir(product_id, self._root)`,\n"
         "created with its missing parents.");
  add_method(cls, "image_path", exit_safe<&image_path>, nb::arg("product_id").none(), nb::arg("filename").none(),
         nb::sig("def image_path(self, product_id: str, filename: str) -> pathlib.Path | None"),
         "The stored file that `filename` names in the product's log folder, or None.\n\n"
         "Only the final component of `filename` counts (slash and backslash both separate\n"
         "components; a drive prefix is dropped), so no request reaches outside the folder.\n"
         "An empty name, '.' and '..' name no file.");
  add_method(cls, "delete", exit_safe<&delete_logs>, nb::arg("product_id").none(),
         nb::sig("def delete(self, product_id: str) -> bool"),
         "Removes the product's whole log folder. True if it existed; False if not, or if\n"
         "the identifier is refused. Errors during the removal are ignored.");
  add_method(cls, "clear_logs", exit_safe<&clear_logs>, nb::arg("product_id").none(),
         nb::sig("def clear_logs(self, product_id: str) -> int"),
         "Removes the product's journal and its images (*.jpg), keeping the folder; the\n"
         "number of image files removed. A refused identifier raises ValueError.");
}

}  // namespace tavro::journal
