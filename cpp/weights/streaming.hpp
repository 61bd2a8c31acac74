// The byte loops of the weights transfers: hashing a file, pumping a readable
// host object into a file, copying one file into another, and the host's `with`
// statement for the sources.
//
// Memory stays bounded by one block whatever the file's size; every write and
// every hash runs with the GIL released, and the interpreter's signal handlers
// get a chance to run between blocks, so Ctrl-C interrupts a long transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "weights/weights.hpp"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace tavro::weights {

// The read block of every transfer: 1 MiB.
inline constexpr std::size_t kBlock = std::size_t{1} << 20;

// An incremental SHA-256 (OpenSSL's EVP, which uses the processor's SHA extensions).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size) noexcept;
  std::string hex();  // 64 lowercase hexadecimal digits; ends the computation

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

// The SHA-256 of the file at `p`, read in blocks of `block` bytes. Called with the
// GIL held; releases it while reading and hashing. Raises OSError naming `p`.
std::string hash_file(const fs::path& p, std::size_t block);

// The destination of a transfer, as pathlib sees it.
struct Destination {
  nb::object path;    // pathlib.Path(dest)
  nb::object folder;  // its parent folder
  fs::path native;    // the destination's native path

  // folder / (name + suffix): the names kept beside the destination.
  nb::object beside(nb::handle suffix) const;
};
// Takes `dest` as a path and creates its folder with any missing parents.
Destination prepare_destination(nb::handle dest);

// The process identifier as the host reports it (os.getpid, looked up now).
nb::object process_id();

// urllib.request.urlopen(Request(url, headers=headers), timeout=60), both
// looked up now, so that the URL library's errors reach the caller unchanged.
nb::object open_url(nb::handle url, nb::handle headers);

// A callable of no arguments that opens `url` (bound now) with the single
// header User-Agent "tavro" and returns the open response.
nb::object url_opener(nb::handle url);

// `progress` when it is set (not None and truthy), else None.
nb::object progress_or_none(nb::handle progress);

// Reads `source` to its end in blocks of kBlock bytes (readinto into one reused
// buffer when the source offers it, else read) and writes every block to `fd`.
// `done` starts at `start` and grows by each block; after each block `progress`,
// unless None, is called with (done, total) while the GIL is held. Returns
// `done`. Write errors raise OSError naming `out_path`; errors of the source or
// the callback propagate unchanged.
std::int64_t pump(nb::handle source, int fd, const fs::path& out_path, std::int64_t start,
                  nb::handle progress, nb::handle total);

// Appends the whole file `src` to `fd` in blocks of kBlock bytes, with the GIL
// released. Raises OSError naming the file that failed.
void append_file(const fs::path& src, int fd, const fs::path& out_path);

// The host's `with cm as value: body(value)`: __enter__ and __exit__ are taken
// from the type; an exception of the body is handed to __exit__, which may
// suppress it.
template <typename Body>
void with_context(nb::handle cm, Body&& body);

// ---------------------------------------------------------------------------

namespace detail {
// type(obj).<name> bound to obj, as the interpreter looks up special methods;
// TypeError when the type lacks it.
nb::object special_method(nb::handle obj, const char* name);
}

template <typename Body>
void with_context(nb::handle cm, Body&& body) {
  nb::object enter = detail::special_method(cm, "__enter__");
  nb::object exit = detail::special_method(cm, "__exit__");
  nb::object value = enter();
  try {
    try {
      body(value);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      raise_pending();
    }
  } catch (nb::python_error& e) {
    nb::object tb = e.traceback();  // none for an error raised with no host frame
    nb::object suppress = exit(e.type(), e.value(), tb.is_valid() ? tb : nb::none());
    if (truthy(suppress)) return;
    throw;
  }
  exit(nb::none(), nb::none(), nb::none());
}

}  // namespace tavro::weights
