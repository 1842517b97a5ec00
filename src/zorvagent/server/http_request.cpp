/*
 * Collects the bytes of a request until its head and declared body have arrived, and reads header
 * fields out of the head text. RequestAssembler::append keeps its progress between calls: it first
 * looks for the blank line, then takes the body length from parseContentLength once, and from then
 * on merely counts bytes. Both header readers split the text through forEachLine.
 */
#include "zorvagent/server/http_request.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace zorv::zorvagent {
namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters alone, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
  // fn returns false to stop early. Text after the last CR LF is passed as a line too, so "A\r\nB"
  // yields "A" and "B", and empty text yields one empty line.
  for (;;) {
    auto pos = text.find("\r\n");
    if (!fn(text.substr(0, pos))) return;
    if (pos == std::string_view::npos) return;
    text.remove_prefix(pos + 2);
  }
}

}  // namespace

std::int64_t parseContentLength(std::string_view headerText) {
  std::int64_t result = 0;
  forEachLine(headerText, [&](std::string_view line) {
    if (!startsWithNoCase(line, "content-length:")) return true;
    // 15 is the length of "content-length:". From "Content-Length: 42" this leaves "42". The first
    // matching line decides: even a malformed one ends the search, with the result still 0.
    auto rest = trimBlanks(line.substr(15));
    if (rest.empty()) return false;
    std::size_t i = (rest[0] == '+' || rest[0] == '-') ? 1 : 0;
    if (i == rest.size()) return false;
    if (!std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(i), rest.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    // Out of range clamps to the extreme, which the body limit refuses.
    std::string digits(rest);
    result = static_cast<std::int64_t>(std::strtoll(digits.c_str(), nullptr, 10));
    return false;
  });
  return result;
}

// The views point into headerText, so that text must outlive them.
std::vector<std::string_view> headerValues(std::string_view headerText, std::string_view name) {
  std::vector<std::string_view> out;
  bool first = true;
  forEachLine(headerText, [&](std::string_view line) {
    if (first) {
      first = false;
      return true;
    }
    // The size test guards the index. The colon must directly follow the name, so a longer name
    // sharing the prefix does not match.
    if (line.size() > name.size() && line[name.size()] == ':' && startsWithNoCase(line, name)) {
      out.push_back(trimBlanks(line.substr(name.size() + 1)));
    }
    return true;
  });
  return out;
}

RequestAssembler::Status RequestAssembler::append(std::span<const std::uint8_t> data) {
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  if (!headEnd_) {
    static constexpr std::uint8_t kBlank[] = {'\r', '\n', '\r', '\n'};
    // Steps back three bytes because the blank line may be split between chunks: if 10 bytes ended
    // in "\r\n\r", the search resumes at offset 7 and finds it once "\n" arrives.
    auto from = buffer_.begin() + static_cast<std::ptrdiff_t>(scanned_ >= 3 ? scanned_ - 3 : 0);
    auto it = std::search(from, buffer_.end(), std::begin(kBlank), std::end(kBlank));
    if (it == buffer_.end()) {
      scanned_ = buffer_.size();
      return buffer_.size() > maxHead_ ? Status::headTooLarge : Status::needMore;
    }
    headEnd_ = static_cast<std::size_t>(it - buffer_.begin()) + 4;
    // Head and body may arrive together, so the limit applies to the head's own length, including
    // the four bytes of the blank line, and not to the buffer size.
    if (*headEnd_ > maxHead_) return Status::headTooLarge;
    std::string_view head(reinterpret_cast<const char*>(buffer_.data()), *headEnd_ - 4);
    contentLength_ = parseContentLength(head);
    if (contentLength_ > 0 && static_cast<std::uint64_t>(contentLength_) > maxBody_) return Status::bodyTooLarge;
  }
  auto body = static_cast<std::int64_t>(buffer_.size() - *headEnd_);
  return body >= contentLength_ ? Status::complete : Status::needMore;
}

}  // namespace zorv::zorvagent
