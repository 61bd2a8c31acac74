// GenTL producer discovery: finds the .cti files of installed camera SDKs.
//
// The search mirrors the host's path library exactly (its parsing of paths, its
// glob and its ordering of paths), so that a pattern means here what it means
// to a Python developer reading the vendor table. Everything below the binding
// layer works on native bytes and code points and runs without the GIL.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/interop.hpp"

namespace tavro::producer_scan {

// A Python text as code points (lone surrogates included).
using Text = std::u32string;

// ---------------------------------------------------------------------------
// File-system names (fsname.cpp)
// ---------------------------------------------------------------------------

// Bytes of a file name as the interpreter decodes them: UTF-8, every byte that
// is not part of a valid sequence becoming U+DC80..U+DCFF (surrogateescape).
Text decode_fs(const std::string& bytes);
// The reverse; false when a code point has no encoding (a lone surrogate
// outside U+DC80..U+DCFF), as the interpreter's encoder would fail.
bool encode_fs(const Text& text, std::string& out);

// A POSIX path split the way the host's pure path does it: the anchor ("",
// "/" or "//") and the parts, with empty and "." parts dropped.
struct PurePath {
  Text anchor;
  std::vector<Text> parts;
};
PurePath parse_posix(const Text& text);
// The text of a parsed path ("." for an empty relative path).
Text format_posix(const PurePath& p);

// `parent / name` as the host's glob forms it: `name` alone below the current
// folder (empty parent), no extra separator after an anchor.
std::string child_path(const std::string& parent, const std::string& name);

// Whether the bytes decode without escapes.
bool valid_utf8(const std::string& bytes);

// Sorts native path texts (normalised, sharing one anchor) in the host's path order: component by component,
// each compared as text (code point by code point).
void sort_paths(std::vector<std::string>& paths);

// ---------------------------------------------------------------------------
// Name patterns (fnmatch.cpp)
// ---------------------------------------------------------------------------

// One component of a glob pattern ("*", "?", "[...]", "[!...]"), translated
// exactly as the host's fnmatch translates it, matched case-sensitively
// against a whole name.
class NameMatcher {
 public:
  explicit NameMatcher(const Text& pattern);
  bool matches(const Text& name) const;

 private:
  struct Range {
    char32_t lo, hi;
  };
  struct Token {
    enum Kind { Star, Any, Never, Literal, Set } kind;
    char32_t ch = 0;
    bool negate = false;
    std::vector<Range> set;
    bool accepts(char32_t c) const;
  };
  void add_set(const Text& pat, std::size_t begin, std::size_t end);
  std::vector<Token> tokens_;
};

// ---------------------------------------------------------------------------
// Glob (glob.cpp)
// ---------------------------------------------------------------------------

// Why a glob produced nothing, as the host's glob would have raised it.
struct GlobFailure {
  enum Kind { None, Value, Index, NotImplemented, OS } kind = None;
  int err = 0;           // OS: the errno
  std::string path;      // OS: the file name the error is about
  std::string message;   // Value, Index, NotImplemented
};

struct GlobOutcome {
  std::vector<std::string> matches;  // native path texts, in the order found
  GlobFailure failure;               // matches are empty when this is set
};

// Globs `pattern` (relative, "/"-separated) under the folder `base` (native
// bytes; empty means the current folder), with the semantics of the host's
// Path.glob. With `files_only`, keeps the matches that are regular files the
// way Path.is_file tells (an error of that test fails the whole glob).
// Needs no GIL.
GlobOutcome glob(const std::string& base, const Text& pattern, bool files_only);

// stat() classified as the host's Path.is_file / is_dir do it.
enum class Probe { No, File, Dir, Other };
// Returns the kind, or sets `err` to an errno that the host would raise.
Probe probe(const std::string& path, int& err) noexcept;

// ---------------------------------------------------------------------------
// Binding layer (sources.cpp, discover.cpp)
// ---------------------------------------------------------------------------

extern SelfModule self;

// A Python text as code points; TypeError for anything else.
Text text_of(nb::handle str);
nb::str str_from(const Text& t);

void register_sources(nb::module_& m);
void register_discover(nb::module_& m);

// The candidate pairs of the vendor table; `paths` says whether to build the
// path objects (the public function) or only their texts (discovery's own use).
struct Candidate {
  nb::object label;
  nb::object path;  // may be empty when only the text is wanted
  nb::object text;  // may be empty: str(path) is taken then
};
std::vector<Candidate> vendor_candidates(bool paths);

}  // namespace tavro::producer_scan
