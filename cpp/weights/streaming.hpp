// The transfer loop of the weights module: pumping a readable host object into
// a file, copying one file into another, and hashing a file.
//
// Memory stays bounded by one block whatever the file's size; every write and
// every hash runs with the GIL released, and the interpreter's signal handlers
// get a chance to run between blocks, so Ctrl-C interrupts a long transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "weights/sha256.hpp"
#include "weights/weights.hpp"

namespace tavro::weights {

// The read block of every transfer: 1 MiB.
inline constexpr std::size_t kBlock = std::size_t{1} << 20;

// The SHA-256 of the file at `p`, read in blocks of `block` bytes. Called with the
// GIL held; releases it while reading and hashing. Raises OSError naming `p`.
std::string hash_file(const fs::path& p, std::size_t block);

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

}  // namespace tavro::weights
