// File names between bytes and code points, and the host's pure-path rules.
#include <algorithm>
#include <utility>

#include "io/camera/producer_scan/producer_scan.hpp"

namespace tavro::producer_scan {

namespace {

bool cont(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// Length of the valid UTF-8 sequence at s[i], or 0 when s[i] starts none.
std::size_t valid_sequence(const std::string& s, std::size_t i, char32_t& cp) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const std::size_t n = s.size();
  unsigned char b0 = at(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (i + 1 < n && cont(at(i + 1))) {
      cp = ((b0 & 0x1Fu) << 6) | (at(i + 1) & 0x3Fu);
      return 2;
    }
    return 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (i + 2 >= n) return 0;
    unsigned char b1 = at(i + 1), b2 = at(i + 2);
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // no UTF-8 encoded surrogates
    if (b1 < lo || b1 > hi || !cont(b2)) return 0;
    cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (i + 3 >= n) return 0;
    unsigned char b1 = at(i + 1), b2 = at(i + 2), b3 = at(i + 3);
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(b2) || !cont(b3)) return 0;
    cp = ((b0 & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((b2 & 0x3Fu) << 6) | (b3 & 0x3Fu);
    return 4;
  }
  return 0;
}

}  // namespace

Text decode_fs(const std::string& bytes) {
  Text out(bytes.size(), U'\0');
  std::size_t i = 0, n = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    std::size_t len = valid_sequence(bytes, i, cp);
    if (len == 0) {
      out[n++] = 0xDC00 + static_cast<unsigned char>(bytes[i]);
      ++i;
    } else {
      out[n++] = cp;
      i += len;
    }
  }
  out.resize(n);
  return out;
}

bool valid_utf8(const std::string& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t len = valid_sequence(bytes, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool encode_fs(const Text& text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (c < 0xDC80 || c > 0xDCFF) return false;  // no byte stands for it
      out.push_back(static_cast<char>(c - 0xDC00));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= 0x10FFFF) {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      return false;
    }
  }
  return true;
}

PurePath parse_posix(const Text& text) {
  PurePath p;
  std::size_t i = 0;
  while (i < text.size() && text[i] == U'/') ++i;
  if (i == 2) {
    p.anchor = U"//";  // exactly two leading slashes keep their own meaning
  } else if (i > 0) {
    p.anchor = U"/";
  }
  while (i < text.size()) {
    std::size_t j = text.find(U'/', i);
    if (j == Text::npos) j = text.size();
    if (j > i && !(j - i == 1 && text[i] == U'.')) p.parts.emplace_back(text, i, j - i);
    i = j + 1;
  }
  return p;
}

Text format_posix(const PurePath& p) {
  Text out = p.anchor;
  for (std::size_t k = 0; k < p.parts.size(); ++k) {
    if (k > 0) out.push_back(U'/');
    out += p.parts[k];
  }
  if (out.empty()) out = U".";
  return out;
}

std::string child_path(const std::string& parent, const std::string& name) {
  if (parent.empty()) return name;
  if (parent.back() == '/') return parent + name;
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out += parent;
  out.push_back('/');
  out += name;
  return out;
}

namespace {

// A byte string whose plain byte order is the host's path order, for paths
// that share their anchor (those of one search do): the separators become NUL,
// which no name contains and which is below every character, so that a
// shorter list of equal components comes first. Valid UTF-8 keeps its bytes
// (UTF-8 byte order is code point order); otherwise every key of the sort
// spells its code points in 4 bytes.
std::string order_key(const std::string& path, bool wide) {
  std::string key;
  if (!wide) {
    key = path;
    for (char& c : key) {
      if (c == '/') c = '\0';
    }
    return key;
  }
  Text t = decode_fs(path);
  key.reserve(t.size() * 4);
  for (char32_t c : t) {
    if (c == U'/') c = 0;
    key.push_back(static_cast<char>((c >> 24) & 0xFF));
    key.push_back(static_cast<char>((c >> 16) & 0xFF));
    key.push_back(static_cast<char>((c >> 8) & 0xFF));
    key.push_back(static_cast<char>(c & 0xFF));
  }
  return key;
}

}  // namespace

void sort_paths(std::vector<std::string>& paths) {
  bool wide = false;
  for (const std::string& s : paths) {
    if (!valid_utf8(s)) {
      wide = true;
      break;
    }
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(paths.size());
  for (std::size_t k = 0; k < paths.size(); ++k) keys.emplace_back(order_key(paths[k], wide), k);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> sorted;
  sorted.reserve(paths.size());
  for (const auto& entry : keys) sorted.push_back(std::move(paths[entry.second]));
  paths = std::move(sorted);
}

}  // namespace tavro::producer_scan
