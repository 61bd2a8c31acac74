#include "common/interop.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro {

void SelfModule::bind(nb::handle module) {
  // The module, its functions and the handles its code keeps live until the
  // process ends, on purpose; nanobind's exit-time report would list them as
  // leaks. Reference leaks are measured by scripts/leak-check.py instead.
  nb::set_leak_warnings(false);
  install_exit_gate();
  Py_XINCREF(module.ptr());
  module_ = module.ptr();
}

nb::object SelfModule::attr(const char* name) const {
  PyObject* v = PyObject_GetAttrString(module_, name);
  if (!v) raise_pending();
  return nb::steal(v);
}

void SelfModule::set_attr(const char* name, nb::handle value) const {
  if (PyObject_SetAttrString(module_, name, value.ptr()) != 0) raise_pending();
}

bool SelfModule::is_original(const char* name, nb::handle original) const {
  PyObject* v = PyObject_GetAttrString(module_, name);
  if (!v) {
    PyErr_Clear();
    return false;
  }
  bool same = v == original.ptr();
  Py_DECREF(v);
  return same;
}

nb::object import(const char* dotted) {
  // A module already loaded is taken from sys.modules (a dict lookup); only a
  // missing one goes through the import machinery.
  PyObject* name = PyUnicode_InternFromString(dotted);
  if (!name) raise_pending();
  PyObject* m = PyImport_GetModule(name);
  Py_DECREF(name);
  if (m && m != Py_None) return nb::steal(m);
  Py_XDECREF(m);  // None in sys.modules blocks the import: let the machinery say so
  if (PyErr_Occurred()) raise_pending();
  m = PyImport_ImportModule(dotted);
  if (!m) raise_pending();
  return nb::steal(m);
}

nb::object host_attr(const char* module, const char* name) {
  nb::object m = import(module);
  PyObject* v = PyObject_GetAttrString(m.ptr(), name);
  if (!v) raise_pending();
  return nb::steal(v);
}

bool truthy(nb::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) raise_pending();
  return r == 1;
}

nb::str str_of(nb::handle obj) {
  PyObject* s = PyObject_Str(obj.ptr());
  if (!s) raise_pending();
  return nb::steal<nb::str>(s);
}

nb::str repr_of(nb::handle obj) {
  PyObject* s = PyObject_Repr(obj.ptr());
  if (!s) raise_pending();
  return nb::steal<nb::str>(s);
}

std::string to_utf8(nb::handle obj) {
  nb::str s = str_of(obj);
  PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
  if (!b) raise_pending();
  std::string out(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
  Py_DECREF(b);
  return out;
}

nb::object builtin(const char* name) {
  // The builtins in force (a dict lookup); the builtins module when there are none.
  if (PyObject* d = PyEval_GetBuiltins()) {
    if (PyObject* v = PyDict_GetItemString(d, name)) return nb::borrow(v);  // borrowed
  }
  return host_attr("builtins", name);
}

nb::object plain_text(nb::handle obj) {
  if (PyUnicode_CheckExact(obj.ptr()) || !PyUnicode_Check(obj.ptr())) return nb::borrow(obj);
  PyObject* copy = PyUnicode_FromObject(obj.ptr());  // an exact str with the same characters
  if (!copy) raise_pending();
  return nb::steal(copy);
}

fs::path to_fspath(nb::handle obj) {
  PyObject* p = PyOS_FSPath(obj.ptr());
  if (!p) raise_pending();
  nb::object holder = nb::steal(p);
  PyObject* bytes = nullptr;
  if (PyUnicode_Check(p)) {
    bytes = PyUnicode_EncodeFSDefault(p);
    if (!bytes) raise_pending();
  } else {
    bytes = Py_NewRef(p);  // PyOS_FSPath returns only str or bytes
  }
  nb::object bholder = nb::steal(bytes);
  const char* data = PyBytes_AS_STRING(bytes);
  Py_ssize_t n = PyBytes_GET_SIZE(bytes);
  std::string s(data, static_cast<std::size_t>(n));
  if (s.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    raise_pending();
  }
  return fs::path(std::move(s));
}

nb::str path_str(const fs::path& p) {
  const std::string& s = p.native();
  PyObject* u = PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  if (!u) raise_pending();
  return nb::steal<nb::str>(u);
}

fs::path own_shared_object() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_shared_object), &info) == 0 || !info.dli_fname) return {};
  return fs::path(info.dli_fname);
}

nb::object to_pypath(const fs::path& p) {
  return host_attr("pathlib", "Path")(path_str(p));
}

void raise_pending() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  throw nb::python_error();
}

void raise_errno(int err, const fs::path& filename) {
  if (restore_deferred_error()) raise_pending();  // a Ctrl-C while waiting comes first
  errno = err;
  nb::str name = path_str(filename);
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
  raise_pending();
}

void raise_errno(int err, const fs::path& filename, const fs::path& filename2) {
  if (restore_deferred_error()) raise_pending();
  errno = err;
  nb::str a = path_str(filename);
  nb::str b = path_str(filename2);
  PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, a.ptr(), b.ptr());
  raise_pending();
}

void raise_with(nb::handle type, nb::handle message) {
  PyErr_SetObject(type.ptr(), message.ptr());
  raise_pending();
}

void raise_with(nb::handle type, const std::string& message) {
  PyObject* u = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                     "surrogateescape");
  if (!u) raise_pending();
  nb::object m = nb::steal(u);
  raise_with(type, m);
}

nb::object make_exception(nb::handle module, const char* name, nb::handle base, const char* doc) {
  nb::object modname = nb::getattr(module, "__name__");
  std::string full = nb::cast<std::string>(modname) + "." + name;
  PyObject* exc = PyErr_NewExceptionWithDoc(full.c_str(), doc, base.ptr(), nullptr);
  if (!exc) raise_pending();
  nb::object e = nb::steal(exc);
  nb::setattr(module, name, e);
  return e;
}

void Fd::reset() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int Fd::close() noexcept {
  if (fd_ < 0) return 0;
  int r = ::close(fd_);
  fd_ = -1;
  return r == 0 ? 0 : errno;
}

namespace {

// An error raised by a signal handler while a blocking call waited with the GIL
// released: kept for this thread until the module function raises it.
struct DeferredError {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};
thread_local DeferredError t_deferred;

// After EINTR: run the interpreter's signal handlers, as its own file functions
// do, taking the GIL for that moment. True when a handler raised (Ctrl-C): the
// blocking call then gives up with EINTR and the error is raised later.
bool signal_handler_raised() noexcept {
  if (interpreter_finalizing()) return false;
  PyGILState_STATE st;
  try {
    st = PyGILState_Ensure();
  } catch (...) {
    // Finalisation began meanwhile and the interpreter ends this thread: park
    // it (see take_gil_back), the unwind stopped here.
    exit_gate::park();
  }
  bool raised = PyErr_CheckSignals() != 0;
  if (raised) {
    if (!t_deferred.type) {
      PyErr_Fetch(&t_deferred.type, &t_deferred.value, &t_deferred.traceback);
    } else {
      PyErr_Clear();  // the first one wins
    }
  }
  PyGILState_Release(st);
  return raised;
}

}  // namespace

bool restore_deferred_error() noexcept {
  if (!t_deferred.type) return false;
  PyErr_Restore(t_deferred.type, t_deferred.value, t_deferred.traceback);
  t_deferred = DeferredError{};
  return true;
}

int open_file(const fs::path& p, int flags, int mode) noexcept {
  for (;;) {
    int fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR || signal_handler_raised()) return -errno;
  }
}

int write_all(int fd, const void* data, std::size_t size) noexcept {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR && !signal_handler_raised()) continue;
      return errno;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

long read_some(int fd, void* data, std::size_t size) noexcept {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR || signal_handler_raised()) return -errno;
  }
}

int lock_fd(int fd, int operation) noexcept {
  for (;;) {
    if (::flock(fd, operation) == 0) return 0;
    if (errno != EINTR || signal_handler_raised()) return errno;
  }
}

StatResult stat_path(const fs::path& p) noexcept {
  StatResult r;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    r.err = errno;
    return r;
  }
  r.mode = st.st_mode;
  r.size = static_cast<std::int64_t>(st.st_size);
  return r;
}

bool is_file(const fs::path& p) noexcept {
  StatResult r = stat_path(p);
  return r.err == 0 && S_ISREG(r.mode);
}

bool is_dir(const fs::path& p) noexcept {
  StatResult r = stat_path(p);
  return r.err == 0 && S_ISDIR(r.mode);
}

int remove_file(const fs::path& p) noexcept {
  if (::unlink(p.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

}  // namespace tavro
