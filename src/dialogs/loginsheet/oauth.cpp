/*
 * Turns an authorisation code into tokens and holds the URL, quoting and form helpers that this
 * takes. ExchangeCodeForTokens checks the token URL, posts a form with libcurl, gathers the reply
 * in a Transfer through two callbacks, and maps the JSON to an OAuthResult. A failure at one of
 * these steps ends the exchange with an Error, and nothing is retried. The URL helpers all go
 * through one libcurl parse, so they agree on what a valid URL is. No state is kept between calls.
 */
#include "dialogs/loginsheet/oauth.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "common/encoding.h"
#include "common/text.h"
#include "http/client.h"

namespace zorv::loginsheet {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Copies the part and frees libcurl's own buffer. A part the URL lacks gives nullopt; with no
// flags passed, a missing port is not filled in from the scheme's default.
std::optional<std::string> Part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

// Any scheme: the return URL has one of its own, and an authorisation URL
// is the configuration's business.
Result<UrlHandle> Parse(const std::string& url) {
  // The handle owns the parser object, so the error returns below free it too.
  UrlHandle u(curl_url());
  if (!u) return Error("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error(fmt::format("parse {}: {}", Quoted(url), curl_url_strerror(rc)));
  return u;
}

}  // namespace

// Absent parts come back as empty strings, so only a URL that cannot be parsed is an error.
Result<UrlParts> ParseURL(const std::string& url) {
  auto u = Parse(url);
  if (!u.ok()) return u.error();
  UrlParts parts;
  parts.scheme = Part(u->get(), CURLUPART_SCHEME).value_or("");
  parts.host = Part(u->get(), CURLUPART_HOST).value_or("");
  // libcurl gives an IPv6 host in brackets, which inet_pton does not accept: "[::1]" becomes "::1"
  // for IsLoopbackHost.
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  parts.port = Part(u->get(), CURLUPART_PORT).value_or("");
  return parts;
}

// Swaps the whole query and keeps the fragment last: with query "y=2", a URL ending in "/p?x=1#f"
// ends in "/p?y=2#f". The query is inserted as it stands, so the caller must have encoded it.
Result<std::string> ReplaceQuery(const std::string& url, const std::string& query) {
  // Parsed only to refuse a malformed URL; the result is dropped and the text itself is cut below.
  if (auto u = Parse(url); !u.ok()) return u.error();
  // Written by hand: the parser would rewrite the configured parts (the
  // case of percent escapes among them).
  std::size_t hash = url.find('#');
  std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  // The query starts at a '?' before the '#'; a later one belongs to the fragment. With neither
  // present both positions are npos, and substr takes the whole URL.
  std::string base = url.substr(0, std::min(url.find('?'), hash));
  return base + "?" + query + fragment;
}

// Puts text in double quotes with control characters escaped, so that a quoted value stays on one
// line: byte 0x1b becomes \x1b. Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the c < 0x20 test.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Decides from the text alone, without a name lookup: a name other than "localhost" is not
// loopback, whatever it resolves to.
bool IsLoopbackHost(std::string_view host) {
  if (EqualFoldAscii(host, "localhost")) return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  unsigned char addr[16];
  if (inet_pton(AF_INET, h.c_str(), addr) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), addr) == 1) {
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(addr, kLoopback, 16) == 0) return true;
    return std::memcmp(addr, kMapped, 12) == 0 && addr[12] == 127;
  }
  return false;
}

Status ValidateTokenURL(const std::string& url) {
  auto parts = ParseURL(url);
  if (!parts.ok()) return Error::Wrap("invalid token URL", parts.error());
  if (EqualFoldAscii(parts->scheme, "https")) return Ok();
  if (EqualFoldAscii(parts->scheme, "http") && IsLoopbackHost(parts->host)) return Ok();
  return Error(fmt::format("token URL must use https (got scheme {})", Quoted(parts->scheme)));
}

std::string FormEncode(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [name, value] : values) {
    if (!out.empty()) out += '&';
    out += FormEscape(name) + "=" + FormEscape(value);
  }
  return out;
}

// Out-of-range numbers are clamped to the int64 limits, while out-of-range text falls back to the
// default. So 3599.9 gives 3599, "-12" gives -12, and "12s", "" and "+" give 3600.
std::int64_t CoerceExpiresIn(const json::Json* value) {
  constexpr std::int64_t kDefault = 3600;
  if (value == nullptr) return kDefault;
  if (value->is_number_integer()) {
    // Unsigned values may exceed the int64 maximum, so they are compared before the cast.
    if (value->is_number_unsigned()) {
      auto u = value->get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    return value->get<std::int64_t>();
  }
  if (value->is_number_float()) {
    double d = std::trunc(value->get<double>());
    // Beyond what the answer can carry: the nearest end.
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    // Both limits are tested before the cast, since converting a double outside the int64 range is
    // undefined.
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return kDefault;
    std::int64_t n = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return kDefault;
      int digit = s[i] - '0';
      // Digits are subtracted for a negative number instead of negating at the end, so the lowest
      // int64, whose positive twin does not fit, can still be read.
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, negative ? -digit : digit, &n)) {
        return kDefault;
      }
    }
    return n;
  }
  return kDefault;
}

namespace {

struct Transfer {
  std::string body;
  std::string reason;  // of the last status line
};

// libcurl may deliver the body in several pieces, so each is appended. Returning any other count
// than the one received would abort the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  // After a redirect there is a status line for each response; each overwrites the last, so the
  // reason belongs to the final one. In the example below the spaces are at 8 and 12, which leaves
  // "Bad Request" once the line end is trimmed.
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 400 Bad Request": the phrase after the code, if any.
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    static_cast<Transfer*>(user)->reason =
        second == std::string_view::npos ? "" : std::string(TrimSpace(line.substr(second + 1)));
  }
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<OAuthResult> ExchangeCodeForTokens(const std::string& code, const OAuthSession& session, const Log& log) {
  log("Exchanging authorization code for tokens");
  // Checked before the form is built, because the request carries the code and its verifier.
  if (Status ok = ValidateTokenURL(session.TokenURL); !ok.ok()) {
    log("ERROR: refusing token request: {}", SanitizeForLog(ok.error().Message()));
    return ok.error();
  }
  std::string form = FormEncode({{"client_id", session.ClientID},
                                 {"code", code},
                                 {"code_verifier", session.CodeVerifier},
                                 {"grant_type", "authorization_code"},
                                 {"redirect_uri", session.RedirectURI}});
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  std::unique_ptr<curl_slist, ListDeleter> headers;
  if (h) {
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    if (list != nullptr) {
      // Takes ownership before the second append: on success that returns the same head, and on
      // failure it returns null and leaves the first entry to be freed here.
      headers.reset(list);
      list = curl_slist_append(list, "Accept: application/json");
    }
    // Dropping the handle sends a failed header list down the same out-of-memory path as a failed
    // handle.
    if (list == nullptr) h.reset();
  }
  if (!h) {
    log("ERROR: Failed to create token request: {}", "out of memory");
    return Error("failed to create token request: out of memory");
  }
  log("Sending token request to: {}", SanitizeForLog(session.TokenURL));
  Transfer t;
  char detail[CURL_ERROR_SIZE] = {0};
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_URL, session.TokenURL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // libcurl keeps this pointer without copying, so form must live until the transfer has ended.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  // Redirects followed as browsers do; the proxy comes from the usual
  // environment variables, the roots are the system's.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30000L);
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) {
    // The buffer starts empty, so text in it came from libcurl and is more specific than the
    // generic message for the code.
    std::string why = detail[0] != '\0' ? detail : curl_easy_strerror(rc);
    // These codes mean the exchange broke off while data was being received; the rest are reported
    // as a failed request.
    if (rc == CURLE_RECV_ERROR || rc == CURLE_WRITE_ERROR || rc == CURLE_PARTIAL_FILE) {
      log("ERROR: Failed to read token response: {}", SanitizeForLog(why));
      return Error("failed to read token response: " + why);
    }
    log("ERROR: Failed to request tokens: {}", SanitizeForLog(why));
    return Error("failed to request tokens: " + why);
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    // Without a reason phrase, as in HTTP/2, the line is built from the status code alone.
    std::string line = t.reason.empty() ? http::StatusText(static_cast<int>(status))
                                        : fmt::format("{} {}", status, t.reason);
    log("ERROR: Token exchange failed: {} - {}", SanitizeForLog(line), SanitizeForLog(t.body));
    return Error(fmt::format("token exchange failed: {} - {}", line, t.body));
  }
  log("Token exchange successful");
  // With exceptions turned off, malformed JSON yields a discarded value, which is tested after the
  // loop.
  json::Json doc = json::Json::parse(t.body, nullptr, false);
  OAuthResult result;
  std::string error, description;
  bool type_error = !doc.is_object() && !doc.is_null();
  for (auto [name, target] : {std::pair{"access_token", &result.access_token},
                              std::pair{"refresh_token", &result.refresh_token}, std::pair{"id_token", &result.id_token},
                              std::pair{"token_type", &result.token_type}, std::pair{"error", &error},
                              std::pair{"error_description", &description}}) {
    if (doc.is_object()) {
      const json::Json* v = json::Member(doc, name);
      // A null member is treated like an absent one and leaves its target empty; type problems
      // collect in type_error, so one check after the loop covers them all.
      if (v != nullptr && !v->is_null()) json::GetString(doc, name, target, &type_error);
    }
  }
  // A discarded document is neither object nor null, so it sets type_error as well; testing
  // is_discarded first picks the right message.
  if (doc.is_discarded() || type_error) {
    std::string why = doc.is_discarded() ? "invalid JSON" : "unexpected member types";
    log("ERROR: Failed to parse token response: {}", why);
    return Error("failed to parse token response: " + why);
  }
  // An error member fails the exchange even though the status was 200.
  if (!error.empty()) {
    log("ERROR: Token response contains error: {} - {}", SanitizeForLog(error), SanitizeForLog(description));
    return Error(error + " - " + description);
  }
  result.expires_in = CoerceExpiresIn(doc.is_object() ? json::Member(doc, "expires_in") : nullptr);
  // These two come from the session, not from the server's reply.
  result.selected_env = session.EnvKey;
  result.code_verifier = session.CodeVerifier;
  return result;
}

}  // namespace zorv::loginsheet
