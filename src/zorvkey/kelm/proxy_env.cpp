/*
 * Works out from environment variables whether a request goes through a proxy and, if so, which
 * one. ProxyFromEnvironment splits the request URL with ParseTarget, picks the variable for its
 * scheme, lets local targets and those matched by Exempt go direct, and only then has
 * ParseProxyAddress check the proxy's address. Request, exception and proxy addresses share
 * SplitHostPort, so host and port are told apart by the same rules in all three. The code keeps no
 * state: variables are read through the given lookup on each call.
 */
#include "zorvkey/kelm/proxy_env.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/text.h"

namespace zorv::kelm {
namespace {

// An empty text is not a number. The cast matters because isdigit is undefined for negative char
// values.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// "host", "host:port", "[v6]" or "[v6]:port" into host (brackets dropped)
// and port (empty when none). False for a malformed text.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  host->clear();
  port->clear();
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    *host = std::string(hostport.substr(1, close - 1));
    auto rest = hostport.substr(close + 1);
    if (rest.empty()) return true;
    // After the closing bracket only a port may follow, so "[::1]x" is malformed.
    if (rest.front() != ':') return false;
    *port = std::string(rest.substr(1));
    return true;
  }
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    *host = std::string(hostport);
    return true;
  }
  // The first and last colon differ, so there are at least two: "::1" is taken whole as a host,
  // while "name:80" splits. "name:" gives an empty port, the same as none.
  if (hostport.find(':') != colon) {
    // A bare IPv6 address: no port can be told apart.
    *host = std::string(hostport);
    return true;
  }
  *host = std::string(hostport.substr(0, colon));
  *port = std::string(hostport.substr(colon + 1));
  return true;
}

// An IP address in 16-byte form (IPv4 as IPv4-mapped IPv6).
using Ip = std::array<unsigned char, 16>;

std::optional<Ip> ParseIp(const std::string& text) {
  Ip ip{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool IsV4(const Ip& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[static_cast<std::size_t>(i)] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

bool IsLoopback(const Ip& ip) {
  // For IPv4 all of 127.x.x.x is loopback; for IPv6 only ::1.
  if (IsV4(ip)) return ip[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip[static_cast<std::size_t>(i)] != 0) return false;
  }
  return ip[15] == 1;
}

// The first `bits` bits of a and b agree.
bool SamePrefix(const Ip& a, const Ip& b, int bits) {
  // bits must not exceed 128. Whole bytes use the mask ff and the last one keeps only its top
  // bits: for 100 bits, twelve full bytes are compared and then the mask is ff << 4, cut to f0.
  // Zero bits match any address.
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

struct Target {
  std::string scheme;
  std::string host;  // lower case, no brackets
  std::string port;  // defaulted from the scheme
};

std::optional<Target> ParseTarget(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Target t;
  t.scheme = ToLowerAscii(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string host;
  if (!SplitHostPort(authority, &host, &t.port)) return std::nullopt;
  t.host = ToLowerAscii(host);
  if (t.port.empty()) t.port = t.scheme == "https" ? "443" : "80";
  return t;
}

// Whether NO_PROXY exempts the target.
bool Exempt(std::string_view no_proxy, const Target& t) {
  // Empty when the target is a name; address and range entries then cannot match, since names are
  // not resolved.
  std::optional<Ip> ip = ParseIp(t.host);
  while (!no_proxy.empty()) {
    auto comma = no_proxy.find(',');
    std::string entry = ToLowerAscii(TrimSpace(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;

    if (auto slash = entry.find('/'); slash != std::string::npos) {
      std::string bits_text = entry.substr(slash + 1);
      std::optional<Ip> net = ParseIp(entry.substr(0, slash));
      // An entry that cannot be read is skipped, not reported. The limit of three digits comes
      // before stoi, which would throw on a number too large for int.
      if (!net || !ip || !AllDigits(bits_text) || bits_text.size() > 3) continue;
      int bits = std::stoi(bits_text);
      bool v4 = IsV4(*net);
      if (bits > (v4 ? 32 : 128) || v4 != IsV4(*ip)) continue;
      if (SamePrefix(*net, *ip, v4 ? bits + 96 : bits)) return true;
      continue;
    }

    std::string host, port;
    if (!SplitHostPort(entry, &host, &port) || host.empty()) continue;
    // An entry with a port covers only that port; the target's port has already been filled in
    // from its scheme, so "name:443" matches an https URL that gives none.
    if (!port.empty() && port != t.port) continue;
    // Compared as bytes, so different spellings of one IPv6 address match.
    if (std::optional<Ip> entry_ip = ParseIp(host)) {
      if (ip && *entry_ip == *ip) return true;
      continue;
    }
    // "example.com" covers the name and its subdomains; ".example.com" and
    // "*.example.com" only the subdomains.
    if (host.starts_with("*.")) host.erase(0, 1);
    bool match_host = host.front() != '.';
    if (match_host) {
      // Built anew rather than insert(0, "."), on which GCC 12 warns a
      // false -Wrestrict.
      std::string dotted(1, '.');
      dotted.append(host);
      host.swap(dotted);
    }
    // host starts with a dot by now, so "example.com" matches "a.example.com" but not
    // "notexample.com". The second test drops the dot again to match the bare name.
    if (t.host.ends_with(host) || (match_host && t.host == host.substr(1))) return true;
  }
  return false;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%40" becomes 4 * 16 + 0 = 64, which is '@'. An escape that is cut short or not hexadecimal
// makes the whole text invalid.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = Unhex(s[i + 1]);
    int lo = Unhex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

Result<http::Proxy> ParseProxyAddress(std::string_view name, std::string_view value) {
  auto invalid = [&](std::string_view why) { return Error(fmt::format("invalid proxy address in {}: {}", name, why)); };
  std::string address(TrimSpace(value));
  // A bare "host:port" means an HTTP proxy.
  if (address.find("://") == std::string::npos) address.insert(0, "http://");
  auto sep = address.find("://");
  std::string scheme = ToLowerAscii(std::string_view(address).substr(0, sep));
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return invalid(fmt::format("unsupported proxy scheme \"{}\"", scheme));
  }
  std::string_view authority = std::string_view(address).substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Checked before the address is split, so it covers user information, host and port alike. The
  // cast keeps bytes above 7f from counting as negative and being refused.
  for (char c : authority) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return invalid("control character or blank in address");
  }

  http::Proxy proxy;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon ends the user name, so a password may hold colons: "me:a:b" is user "me"
    // with password "a:b". Decoding comes after the split, so an escaped colon can be part of the
    // name.
    auto colon = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, colon));
    auto pass = colon == std::string_view::npos ? std::optional<std::string>(std::string())
                                                : PercentDecode(userinfo.substr(colon + 1));
    if (!user || !pass) return invalid("bad escape in user information");
    proxy.username = std::move(*user);
    proxy.password = std::move(*pass);
  }

  std::string host, port;
  if (!SplitHostPort(authority, &host, &port)) return invalid("malformed host");
  if (host.empty()) return invalid("missing host");
  if (port.empty()) {
    // The digit and length tests run first, so stoi sees at most five digits and cannot throw.
    port = scheme == "https" ? "443" : scheme == "http" ? "80" : "1080";
  } else if (!AllDigits(port) || port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535) {
    return invalid("invalid port");
  }
  bool v6 = host.find(':') != std::string::npos;
  // Rebuilt from the checked parts, so a path and the credentials are left out and the port is
  // explicit. SplitHostPort dropped the brackets of an IPv6 address, and they are put back here.
  proxy.url = scheme + "://" + (v6 ? "[" + host + "]" : host) + ":" + port;
  return proxy;
}

}  // namespace

std::string ProcessEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

Result<std::optional<http::Proxy>> ProxyFromEnvironment(const http::Request& request, const EnvLookup& env) {
  std::optional<Target> target = ParseTarget(request.url);
  if (!target) return std::optional<http::Proxy>();
  const char* names[2] = {nullptr, nullptr};
  if (target->scheme == "https") {
    names[0] = "HTTPS_PROXY";
    names[1] = "https_proxy";
  } else if (target->scheme == "http") {
    names[0] = "HTTP_PROXY";
    names[1] = "http_proxy";
  } else {
    return std::optional<http::Proxy>();
  }
  std::string name, value;
  for (const char* n : names) {
    // The upper-case name wins, and a variable that is set but empty counts as unset, so the
    // lower-case one is tried next.
    value = env(n);
    if (!value.empty()) {
      name = n;
      break;
    }
  }
  if (value.empty()) return std::optional<http::Proxy>();

  // Local targets and exceptions are settled before the proxy address is parsed, so an unusable
  // address fails only the requests that would have used it.
  if (target->host == "localhost") return std::optional<http::Proxy>();
  if (auto ip = ParseIp(target->host); ip && IsLoopback(*ip)) return std::optional<http::Proxy>();
  std::string no_proxy = env("NO_PROXY");
  if (no_proxy.empty()) no_proxy = env("no_proxy");
  if (Exempt(no_proxy, *target)) return std::optional<http::Proxy>();

  auto proxy = ParseProxyAddress(name, value);
  if (!proxy.ok()) return proxy.error();
  return std::optional<http::Proxy>(std::move(proxy).value());
}

// Keeps port, brackets and letter case but drops user information, so credentials in a URL do not
// reach the log. Unlike ParseTarget, it accepts a text without a scheme.
std::string RequestHost(std::string_view url) {
  auto sep = url.find("://");
  std::string_view authority = sep == std::string_view::npos ? url : url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  return std::string(authority);
}

}  // namespace zorv::kelm
