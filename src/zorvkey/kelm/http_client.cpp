#include "zorvkey/kelm/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace zorv::kelm {
namespace {

constexpr long kConnectTimeoutMs = 30000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kMaxIdleConnections = 10;
constexpr long kIdleConnectionSeconds = 30;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "content-type" -> "Content-Type".
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  std::size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

struct Collected {
  std::string body;
  std::map<std::string, std::string> headers;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Collected*>(user)->body.append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    c->headers.clear();  // a new response (after an interim 1xx)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = CanonicalHeaderName(Trim(line.substr(0, colon)));
    if (!name.empty()) c->headers.emplace(name, std::string(Trim(line.substr(colon + 1))));
  }
  return size * count;
}

// URLs carry the host as configured, so "::1" arrives without brackets;
// libcurl wants them around an IPv6 literal.
std::string ForCurl(const std::string& url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::string_view authority(url.data() + start, end - start);
  if (authority.empty() || authority.front() == '[' || authority.find('@') != std::string_view::npos ||
      std::count(authority.begin(), authority.end(), ':') < 2) {
    return url;
  }
  std::size_t port = authority.rfind(':');
  return fmt::format("{}[{}]{}{}", url.substr(0, start), authority.substr(0, port), authority.substr(port),
                     url.substr(end));
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void Add(const std::string& h) { list = curl_slist_append(list, h.c_str()); }
};

}  // namespace

HTTPClient::HTTPClient() {
  GlobalInit();
  curl_ = curl_easy_init();
  if (curl_ == nullptr) return;
  CURL* c = static_cast<CURL*>(curl_);
  // Never a proxy: not one from the environment either.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // In-memory cookies for the life of this client.
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
}

HTTPClient::~HTTPClient() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Result<Response> HTTPClient::Get(const std::string& url, std::chrono::milliseconds timeout) {
  return Do(false, url, nullptr, {}, timeout);
}

Result<Response> HTTPClient::Post(const std::string& url, const std::string& body, const std::string& session_id,
                                  std::chrono::milliseconds timeout) {
  return Do(true, url, &body, session_id, timeout);
}

Result<Response> HTTPClient::Do(bool post, const std::string& url, const std::string* body,
                                const std::string& session_id, std::chrono::milliseconds timeout) {
  const char* method = post ? "Post" : "Get";
  const char* create_error = post ? "create POST request" : "create GET request";
  std::string target = ForCurl(url);
  {
    CURLU* u = curl_url();
    if (u == nullptr) return Error::Wrap(create_error, Error("out of memory"));
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, target.c_str(), 0);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) return Error::Wrap(create_error, Error(curl_url_strerror(uc)));
  }
  if (curl_ == nullptr) return Error::Wrap(create_error, Error("libcurl unavailable"));

  Response r;
  r.URL = url;
  if (timeout <= std::chrono::milliseconds::zero()) {
    // The time limit has passed before the request could start.
    r.Error = fmt::format("{} \"{}\": context deadline exceeded", method, url);
    r.Created = Now();
    return r;
  }

  std::lock_guard lock(mu_);
  CURL* c = static_cast<CURL*>(curl_);
  SList headers;
  headers.Add("Accept: application/json");
  if (post) {
    headers.Add("Origin: localhost");
    headers.Add("Content-Type: application/json");
    headers.Add(fmt::format("Content-Length: {}", body->size()));
    headers.Add("Expect:");  // no 100-continue round trip
    if (!session_id.empty()) headers.Add("Authorization: " + session_id);
  }
  if (headers.list == nullptr) return Error::Wrap(create_error, Error("out of memory"));

  Collected got;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(timeout.count(), 1)));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &got);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Nothing of this request may outlive it.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
  r.Created = Now();

  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (status > 0) {
      r.StatusCode = 500;
      r.Error = "read body: " + reason;
    } else {
      r.Error = fmt::format("{} \"{}\": {}", method, url, reason);
    }
    return r;
  }
  r.StatusCode = static_cast<int>(status);
  r.Body = std::move(got.body);
  r.Headers = std::move(got.headers);
  return r;
}

std::unique_ptr<HTTPClient> NewHTTPClient() { return std::make_unique<HTTPClient>(); }

}  // namespace zorv::kelm
