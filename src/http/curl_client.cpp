#include "http/curl_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "common/ossl.h"
#include "common/text.h"
#include "log/log.h"

namespace zorv::http {

namespace {

// Idle handles kept beyond this are closed with their connections.
constexpr std::size_t kMaxIdleHandles = 16;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's OpenSSL objects fetch from the calling thread's default library
// context. A host may have configured a PKCS#11 provider there, even one
// that loads this very module, and the handshake would then call back into
// us while we hold our locks. For the length of a transfer the thread's
// default is our own context.
class ScopedOwnLibCtx {
 public:
  ScopedOwnLibCtx() : previous_(OSSL_LIB_CTX_set0_default(ossl::LibCtx())) {}
  ~ScopedOwnLibCtx() {
    if (previous_ != nullptr) OSSL_LIB_CTX_set0_default(previous_);
  }
  ScopedOwnLibCtx(const ScopedOwnLibCtx&) = delete;
  ScopedOwnLibCtx& operator=(const ScopedOwnLibCtx&) = delete;

 private:
  OSSL_LIB_CTX* previous_;
};

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// Header names are HTTP tokens.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// A URL may name an IPv6 address without brackets ("http://::1:8900/");
// libcurl wants them around the address.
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

struct Transfer {
  Response response;
  bool in_headers = false;
  std::size_t max_body = 0;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->max_body != 0 && size * n > t->max_body - std::min(t->max_body, t->response.body.size())) {
    // Stops the transfer; the reply counts as failed.
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (interim, redirect or final): only the last one counts.
    t->response.headers.clear();
    t->response.reason.clear();
    t->response.body.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) t->response.reason = std::string(TrimSpace(rest.substr(sp2 + 1)));
    }
    t->in_headers = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (t->in_headers && colon != std::string_view::npos && colon > 0) {
    t->response.headers.emplace_back(CanonicalHeaderKey(TrimSpace(line.substr(0, colon))),
                                     std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// A body handed out once: once any of it was read, the seek callback
// refuses to rewind, so libcurl fails with CURLE_SEND_FAIL_REWIND where it
// would send it again. A rewind before the first read (which a handle asks
// for after such a failure) sends nothing twice.
struct BodySource {
  std::string_view data;
  std::size_t offset = 0;
  bool read = false;
};

size_t OnRead(char* buffer, size_t size, size_t n, void* user) {
  auto* b = static_cast<BodySource*>(user);
  b->read = true;
  std::size_t take = std::min(size * n, b->data.size() - b->offset);
  std::memcpy(buffer, b->data.data() + b->offset, take);
  b->offset += take;
  return take;
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  const auto* b = static_cast<const BodySource*>(user);
  if (b->read || offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  return CURL_SEEKFUNC_OK;
}

// Runs one transfer on its own multi handle, so that a cancellation can
// wake the wait at once (curl_easy_perform only looks up every second).
// A cancelled transfer is taken off mid-way, which closes its connection.
CURLcode Perform(CURLM* multi, CURL* easy, const RequestContext& ctx) {
  std::optional<CancelFlag::Watch> watch;
  if (ctx.canceled) watch.emplace(*ctx.canceled, [multi] { curl_multi_wakeup(multi); });
  auto canceled = [&ctx] { return ctx.canceled && ctx.canceled->load(); };
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_OK;
  for (;;) {
    // Checked after the watch began: a cancellation either is seen here or
    // wakes the poll below.
    if (canceled()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc == CURLM_OK && running == 0) {
      int left = 0;
      CURLMsg* msg = curl_multi_info_read(multi, &left);
      rc = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_BAD_FUNCTION_ARGUMENT;
      break;
    }
    // libcurl's own timers (time-outs, connection steps) shorten the wait.
    if (mc == CURLM_OK) mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      rc = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return rc;
}

// Whether a failed transfer through a proxy ended before anything reached
// the server: the proxy could not be resolved or connected to (libcurl
// only ever dials the proxy), its SOCKS handshake failed, or it answered
// the tunnel request with a refusal. Any later failure may come after the
// server has read the request.
bool ProxyRouteNotEstablished(CURLcode rc, long connect_status) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return true;
    default:
      return connect_status >= 300;
  }
}

// libcurl borrows blobs it is not told to copy; the secrets stay where the
// client keeps them.
curl_blob Blob(const std::string& s) { return curl_blob{const_cast<char*>(s.data()), s.size(), CURL_BLOB_NOCOPY}; }

}  // namespace

// What the client's handles share: the cookie store.
struct CurlClient::Shared {
  CURLSH* share = nullptr;
  std::mutex mu;

  static void Lock(CURL*, curl_lock_data, curl_lock_access, void* self) { static_cast<Shared*>(self)->mu.lock(); }
  static void Unlock(CURL*, curl_lock_data, void* self) { static_cast<Shared*>(self)->mu.unlock(); }

  Shared() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

// A transfer handle and the multi handle it runs on, which holds its
// connections between requests.
struct CurlClient::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  Handle() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~Handle() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

CurlClient::CurlClient(TransportOptions options) : options_(std::move(options)) {
  GlobalInit();
  if (options_.roots) roots_pem_ = options_.roots->pem;
  if (options_.cookies) shared_ = std::make_unique<Shared>();
}

CurlClient::~CurlClient() {
  // Handles go before the store they share.
  for (Handle* h : idle_) delete h;
}

CurlClient::Handle* CurlClient::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Handle* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  if (h->easy == nullptr || h->multi == nullptr) return nullptr;
  // The cache of kept connections is the multi handle's; 5 is what
  // curl_easy_perform gives a handle of its own.
  curl_multi_setopt(h->multi, CURLMOPT_MAXCONNECTS,
                    options_.max_idle_connections > 0 ? options_.max_idle_connections : 5L);
  return h.release();
}

void CurlClient::Release(Handle* handle) {
  std::unique_lock lock(mu_);
  if (idle_.size() < kMaxIdleHandles) {
    idle_.push_back(handle);
    return;
  }
  lock.unlock();
  delete handle;
}

Result<Response> CurlClient::Do(const Request& request) {
  const RequestContext& ctx = request.context;
  if (auto err = ctx.Err()) return *err;

  auto fail = [&](std::string_view detail, std::int64_t code = 0) { return TransportError(request, detail, code); };

  const std::optional<Proxy>& proxy = request.proxy;

  // The tightest of the client's time-out, the request's and the caller's
  // deadline.
  long timeout_ms = options_.timeout.count() > 0 ? static_cast<long>(options_.timeout.count()) : 0;
  if (request.timeout.count() > 0 && (timeout_ms == 0 || request.timeout.count() < timeout_ms)) {
    timeout_ms = static_cast<long>(request.timeout.count());
  }
  bool deadline_binds = false;
  if (ctx.deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.deadline - std::chrono::steady_clock::now());
    long left_ms = std::max<long>(1, static_cast<long>(left.count()));
    if (timeout_ms == 0 || left_ms <= timeout_ms) {
      timeout_ms = left_ms;
      deadline_binds = true;
    }
  }

  // Only the caller's headers: libcurl's own defaults are switched off.
  Slist headers;
  auto append = [&headers](const std::string& line) {
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (head != nullptr && !headers) headers.reset(head);
    return head != nullptr;
  };
  bool has_accept = false;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    // A line break in a field would smuggle further headers onto the wire.
    if (!ValidHeaderName(name)) return fail(fmt::format("invalid header field name {}", log::Quote(name)));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail(fmt::format("invalid header field value for {}", log::Quote(name)));
    }
    if (EqualFoldAscii(name, "Accept")) has_accept = true;
    if (EqualFoldAscii(name, "Content-Type")) has_content_type = true;
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
  }
  if ((!has_accept && !append("Accept:")) || (!has_content_type && !append("Content-Type:")) || !append("Expect:")) {
    return fail("out of memory");
  }

  Handle* handle = Acquire();
  if (handle == nullptr) return fail("cannot create a transfer handle");
  CURL* h = handle->easy;
  // A reset keeps the live connections (its multi handle holds them),
  // which is the point of keeping it.
  curl_easy_reset(h);

  Transfer t;
  t.max_body = options_.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  const std::string target = ForCurl(request.url);
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Refused at once when the announced length is already too large.
  if (options_.max_body != 0) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body));
  }
  if (shared_ && shared_->share != nullptr) {
    curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // the cookie engine, with no file behind it
  }
  if (options_.idle_connection_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_connection_timeout.count()));
  }
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  }
  if (options_.tcp_keepalive.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.tcp_keepalive.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.tcp_keepalive.count()));
  }

  // Server certificates are always verified.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_blob roots{};
  if (options_.roots) {
    // Our own roots replace the built-in ones: no bundle file, no directory.
    curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
    if (!roots_pem_.empty()) {
      roots = Blob(roots_pem_);
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &roots);
    }
  }
  curl_blob cert{};
  curl_blob key{};
  if (options_.client_certificate) {
    // Sent only when a server asks for a client certificate.
    cert = Blob(options_.client_certificate->chain_pem);
    key = Blob(options_.client_certificate->key_pem);
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }

  if (proxy) {
    std::string url = proxy->url;
    // Like other clients' SOCKS5 support, let the proxy resolve host names.
    if (StartsWithFoldAscii(url, "socks5://")) url = "socks5h://" + url.substr(9);
    curl_easy_setopt(h, CURLOPT_PROXY, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!proxy->username.empty()) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->username.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
    }
  } else {
    // Direct: an empty proxy also keeps libcurl from reading *_proxy variables.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }

  // Method and body.
  const std::string& method = request.method;
  BodySource source;
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    if (request.idempotent) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    } else {
      source.data = *request.body;
      curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &source);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &source);
    }
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc;
  {
    ScopedOwnLibCtx own_ctx;
    rc = Perform(handle->multi, h, ctx);
  }
  long status = 0;
  long connect_status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK && proxy) curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_status);
  // Nothing of this request may outlive it in the handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
  Release(handle);

  if (rc != CURLE_OK) {
    if (auto err = ctx.Err()) return *err;
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline_binds) return Error("context deadline exceeded", kDeadlineExceeded);
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return fail(fmt::format("response body larger than {} bytes", options_.max_body), rc);
    }
    std::string detail = errbuf[0] != '\0' ? std::string(TrimSpace(errbuf)) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_SEND_FAIL_REWIND) {
      detail = "connection closed without an answer after the request was sent; not sent again, the server may "
               "have acted on it";
    }
    if (proxy && ProxyRouteNotEstablished(rc, connect_status)) {
      Error plain = fail(detail, rc);
      return Error::WithHiddenCause(plain.Text(), Error(detail, kProxyUnreachable, rc), kTransportError, rc,
                                    request.url);
    }
    if (status > 0) {
      Error plain = fail(detail, rc);
      return Error::WithHiddenCause(plain.Text(), Error(detail, kResponseCut, status), kTransportError, rc,
                                    request.url);
    }
    return fail(detail, rc);
  }
  t.response.status = static_cast<int>(status);
  if (t.response.reason.empty()) {
    std::string text = StatusText(t.response.status);
    t.response.reason = text.substr(text.find(' ') + 1);
  }
  return std::move(t.response);
}

Status CheckURL(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Error("out of memory");
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, ForCurl(url).c_str(), 0);
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) return Error(curl_url_strerror(uc));
  return Ok();
}

TransportOptions TransportFromSettings(const ClientSettings& settings) {
  TransportOptions options;
  options.roots = SetupCertPool(settings);
  if (auto loaded = LoadClientCertificate(settings)) {
    options.client_certificate = std::make_shared<const ClientCertificate>(std::move(*loaded));
  }
  options.timeout = std::chrono::milliseconds(settings.timeout_ms > 0 ? settings.timeout_ms : 0);
  return options;
}

Transports SetupTransports(const ClientSettings& settings) {
  TransportOptions via_proxy = TransportFromSettings(settings);
  via_proxy.connect_timeout = std::chrono::seconds(5);
  via_proxy.tcp_keepalive = std::chrono::seconds(30);

  TransportOptions direct = via_proxy;
  direct.connect_timeout = std::chrono::seconds(30);

  return Transports{std::make_shared<CurlClient>(std::move(via_proxy)),
                    std::make_shared<CurlClient>(std::move(direct))};
}

}  // namespace zorv::http
