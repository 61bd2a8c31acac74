// Name patterns, translated as the host's fnmatch translates them for its
// path glob: "*" any run, "?" one character, "[...]" a set with ranges and
// "[!...]" its complement; a "[" without its "]" stands for itself.
#include "io/camera/producer_scan/producer_scan.hpp"

namespace tavro::producer_scan {

bool NameMatcher::Token::accepts(char32_t c) const {
  switch (kind) {
    case Any: return true;
    case Literal: return c == ch;
    case Set: {
      bool in = false;
      for (const Range& r : set) {
        if (r.lo <= c && c <= r.hi) {
          in = true;
          break;
        }
      }
      return in != negate;
    }
    default: return false;
  }
}

NameMatcher::NameMatcher(const Text& pat) {
  const std::size_t n = pat.size();
  std::size_t i = 0;
  while (i < n) {
    char32_t c = pat[i++];
    if (c == U'*') {
      if (tokens_.empty() || tokens_.back().kind != Token::Star) tokens_.push_back({Token::Star});
    } else if (c == U'?') {
      tokens_.push_back({Token::Any});
    } else if (c == U'[') {
      std::size_t j = i;
      if (j < n && pat[j] == U'!') ++j;
      if (j < n && pat[j] == U']') ++j;
      while (j < n && pat[j] != U']') ++j;
      if (j >= n) {
        tokens_.push_back({Token::Literal, U'['});
      } else {
        add_set(pat, i, j);
        i = j + 1;
      }
    } else {
      tokens_.push_back({Token::Literal, c});
    }
  }
}

// The set between pat[begin] and the closing "]" at pat[end]. Ranges whose
// ends are reversed are dropped (their ends merged with the neighbours, as
// the translation does); backslash, "&", "~", "|" and a hyphen that does not
// make a range stand for themselves.
void NameMatcher::add_set(const Text& pat, std::size_t begin, std::size_t end) {
  struct Ch {
    char32_t c;
    bool range_op;  // an unescaped hyphen between two chunks
  };
  std::vector<Ch> items;
  const Text stuff = pat.substr(begin, end - begin);
  if (stuff.find(U'-') == Text::npos) {
    for (char32_t c : stuff) items.push_back({c, false});
  } else {
    std::vector<Text> chunks;
    std::size_t i = begin;
    std::size_t k = pat[begin] == U'!' ? begin + 2 : begin + 1;
    for (;;) {
      std::size_t found = Text::npos;
      for (std::size_t q = k; q < end; ++q) {
        if (pat[q] == U'-') {
          found = q;
          break;
        }
      }
      if (found == Text::npos) break;
      chunks.push_back(pat.substr(i, found - i));
      i = found + 1;
      k = found + 3;
    }
    Text last = pat.substr(i, end - i);
    // `last` is empty only after a hyphen was found, so `chunks` has an entry;
    // no chunk is empty below (each holds at least the character before or
    // after its hyphen): the guards only keep that reasoning honest.
    if (!last.empty() || chunks.empty()) {
      chunks.push_back(std::move(last));
    } else {
      chunks.back().push_back(U'-');
    }
    for (std::size_t c = chunks.size() - 1; c > 0; --c) {
      if (chunks[c - 1].empty() || chunks[c].empty()) continue;
      if (chunks[c - 1].back() > chunks[c].front()) {
        chunks[c - 1] = chunks[c - 1].substr(0, chunks[c - 1].size() - 1) + chunks[c].substr(1);
        chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(c));
      }
    }
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      if (c > 0) items.push_back({U'-', true});
      for (char32_t ch : chunks[c]) items.push_back({ch, false});
    }
  }

  if (items.empty()) {
    tokens_.push_back({Token::Never});  // an empty set matches nothing
    return;
  }
  const bool bang = !items[0].range_op && items[0].c == U'!';
  if (bang && items.size() == 1) {
    tokens_.push_back({Token::Any});  // the complement of an empty set
    return;
  }
  Token tok{Token::Set};
  tok.negate = bang;
  std::size_t k = bang ? 1 : 0;
  while (k < items.size()) {
    char32_t lo = items[k++].c;
    if (k < items.size() && items[k].range_op) {
      if (k + 1 >= items.size()) {
        tok.set.push_back({lo, lo});
        tok.set.push_back({U'-', U'-'});
        break;
      }
      char32_t hi = items[k + 1].c;
      k += 2;
      if (lo <= hi) tok.set.push_back({lo, hi});
    } else {
      tok.set.push_back({lo, lo});
    }
  }
  tokens_.push_back(std::move(tok));
}

bool NameMatcher::matches(const Text& name) const {
  const std::size_t nt = tokens_.size();
  const std::size_t ns = name.size();
  std::size_t t = 0, s = 0;
  std::size_t star_t = static_cast<std::size_t>(-1), star_s = 0;
  while (s < ns) {
    if (t < nt && tokens_[t].kind == Token::Star) {
      star_t = t++;
      star_s = s;
    } else if (t < nt && tokens_[t].accepts(name[s])) {
      ++t;
      ++s;
    } else if (star_t != static_cast<std::size_t>(-1)) {
      t = star_t + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (t < nt && tokens_[t].kind == Token::Star) ++t;
  return t == nt;
}

}  // namespace tavro::producer_scan
