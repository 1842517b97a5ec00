/*
 * Splits URL text into its parts, joins them again, and converts query strings to and from key and
 * value lists. ParseUrl cuts from the outside in: fragment, scheme, query, authority, then path,
 * each step working on what the previous one left. Parts stay in their escaped form, so
 * Url::String can write them back without encoding; only ParseQuery decodes. Url::Hostname strips
 * port and brackets, which gives the bare form that IsLoopbackHost expects.
 */
#include "zorvkey/remote/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <fmt/format.h>

#include "common/encoding.h"
#include "common/text.h"
#include "log/log.h"

namespace zorv::remote {
namespace {

// The cast matters: std::isxdigit is undefined for negative values, which a plain char above 0x7F
// can have.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Expects a character that IsHex accepted; anything else would fall through to the last line and
// give a meaningless number.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The first malformed "%" escape, or empty.
std::string BadEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test comes first so that the two digits are read only if they exist. "a%2" ends
    // too early and yields "%2"; "%zz" yields all three characters.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::string(s.substr(i, 3));
    i += 2;
  }
  return {};
}

// Form decoding; nullopt for a bad escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      // Two hex digits make one byte: "%4A" gives 4 * 16 + 10 = 74, the letter "J".
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Error ParseError(std::string_view text, std::string_view reason) {
  return Error(fmt::format("parse {}: {}", log::Quote(text), reason));
}

// True for empty text as well, so ParseUrl accepts a host that ends in a bare colon.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// A bracketed IPv6 address is handled first because its own colons would be taken for the port
// separator: "[::1]:443" gives "::1", while "example.com:443" is cut at its last colon.
std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (has_authority) {
      out += "//";
      if (!userinfo.empty()) out += userinfo + "@";
      out += host;
    }
    out += path;
  }
  // force_query and has_fragment keep a bare "?" or "#" that had nothing after it, which the empty
  // strings alone could not show.
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return ParseError(text, "net/url: invalid control character in URL");
  }
  Url u;
  std::string_view rest = text;

  // The fragment goes first because any "?", ":" or "/" after the "#" belongs to it and must not
  // steer the later steps.
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (auto bad = BadEscape(u.fragment); !bad.empty()) {
      return ParseError(text, fmt::format("invalid URL escape {}", log::Quote(bad)));
    }
  }

  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c)) != 0) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or sign, so the text is treated as having none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(text, "missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      u.scheme = ToLowerAscii(u.scheme);
      rest = rest.substr(i + 1);
    }
    break;
  }

  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }

  // With a scheme but no leading slash, the rest is opaque: "mailto:a" gives scheme "mailto" and
  // opaque "a". Without a scheme, a colon before the first slash is refused, as in "1a:b", while
  // "./a:b" passes.
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return ParseError(text, "first path segment in URL cannot contain colon");
    }
  }

  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    u.has_authority = true;
    // The last "@" separates the user information, so an earlier one stays part of it.
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view port;
    if (authority.starts_with('[')) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return ParseError(text, "missing ']' in host");
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') {
          return ParseError(text, fmt::format("invalid port {} after host", log::Quote(after)));
        }
        port = after.substr(1);
        if (!AllDigits(port)) return ParseError(text, fmt::format("invalid port {} after host", log::Quote(after)));
      }
    } else {
      auto colon = authority.rfind(':');
      if (colon != std::string_view::npos) {
        port = authority.substr(colon + 1);
        if (!AllDigits(port)) {
          return ParseError(text, fmt::format("invalid port {} after host", log::Quote(authority.substr(colon))));
        }
      }
    }
    if (auto bad = BadEscape(authority); !bad.empty()) {
      return ParseError(text, fmt::format("invalid URL escape {}", log::Quote(bad)));
    }
    // The host keeps its port and brackets; Hostname removes them on demand.
    u.host = std::string(authority);
  }

  if (auto bad = BadEscape(rest); !bad.empty()) {
    return ParseError(text, fmt::format("invalid URL escape {}", log::Quote(bad)));
  }
  u.path = std::string(rest);
  return u;
}

// Repeated keys collect their values in order, and a key without "=" gets an empty value:
// "a=1&a=2&b" gives a: "1", "2" and b: "". Empty pairs, pairs with a ";" and pairs with a bad
// escape are skipped without an error.
QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    out[*key].push_back(*value);
  }
  return out;
}

// Writes one pair per value, so a key with an empty list leaves no trace.
std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& v : list) {
      if (!out.empty()) out.push_back('&');
      out += FormEscape(key) + "=" + FormEscape(v);
    }
  }
  return out;
}

bool IsLoopbackHost(std::string_view hostname) {
  if (EqualFoldAscii(hostname, "localhost")) return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(hostname);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

}  // namespace zorv::remote
