/*
 * Trims and compares text byte by byte, with the case rules taken from LowerAscii and UpperAscii
 * alone.
 */
#include "common/text.h"

namespace zorv {

// The result is a view into s, so it must not outlive those characters.
std::string_view Trim(std::string_view s, std::string_view chars) {
  std::size_t first = s.find_first_not_of(chars);
  // Past this check some character is kept, so last is valid: " ab " gives first 1, last 2 and
  // length 2.
  if (first == std::string_view::npos) return {};
  std::size_t last = s.find_last_not_of(chars);
  return s.substr(first, last - first + 1);
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool StartsWithFoldAscii(std::string_view s, std::string_view prefix) {
  // The size test comes first so that substr yields a full prefix length; an empty prefix matches.
  return s.size() >= prefix.size() && EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

}  // namespace zorv
