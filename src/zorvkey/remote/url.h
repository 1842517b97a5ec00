// URLs as the platform calls use them: parsed into their raw parts, the
// query read and written in form encoding.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zorv::remote {

// Query key to its values, in key order.
using QueryValues = std::map<std::string, std::vector<std::string>>;

struct Url {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // "mailto:x": the part after the scheme
  bool has_authority = false;
  std::string userinfo;  // raw, without "@"
  std::string host;      // raw "name", "name:port" or "[v6]:port"
  std::string path;      // raw, still escaped
  std::string raw_query;
  bool force_query = false;  // a "?" with nothing after it
  bool has_fragment = false;
  std::string fragment;  // raw

  // The host without port or brackets.
  std::string Hostname() const;
  std::string String() const;
};

// Fails with "parse \"<url>\": <reason>" for control characters, a
// missing scheme before ":", a bad escape or a port that is not a number.
Result<Url> ParseUrl(std::string_view text);

// Malformed pairs are skipped; "+" reads as a blank.
QueryValues ParseQuery(std::string_view raw);
// "k=v&k2=v2", sorted by key, each value in form escaping.
std::string EncodeQuery(const QueryValues& values);

// localhost, 127.0.0.0/8 or ::1.
bool IsLoopbackHost(std::string_view hostname);

}  // namespace zorv::remote
