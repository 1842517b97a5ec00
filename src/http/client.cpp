/*
 * Holds the parts of the HTTP layer that do not depend on the library that sends the requests:
 * cancellation, deadlines, header lookup and the texts for statuses and errors. A transfer
 * registers a Watch on its CancelFlag and then checks the flag; store(true) sets the flag first
 * and then runs the registered wakes, so a cancellation is either seen by the check or wakes the
 * wait. One mutex orders registering, waking and removal.
 */
#include "http/client.h"

#include <fmt/format.h>

#include <string_view>

#include "common/text.h"
#include "log/log.h"

namespace zorv::http {

// The mutex is not recursive and is held while the wakes run, so a wake must not call store() or
// create or end a Watch on the same flag.
void CancelFlag::store(bool canceled) {
  std::lock_guard lock(mu_);
  canceled_.store(canceled);
  if (!canceled) return;
  // Under the lock: a watch ends only once its wake has returned, so the
  // transfer it wakes is still there.
  for (auto& [id, wake] : wakers_) wake();
}

// Only registers: on a flag that is already set, wake does not run until the next store(true).
CancelFlag::Watch::Watch(CancelFlag& flag, std::function<void()> wake) : flag_(flag) {
  std::lock_guard lock(flag_.mu_);
  id_ = flag_.next_id_++;
  flag_.wakers_.emplace_back(id_, std::move(wake));
}

CancelFlag::Watch::~Watch() {
  std::lock_guard lock(flag_.mu_);
  // Entries are found by id because std::function objects cannot be compared with each other.
  std::erase_if(flag_.wakers_, [this](const auto& w) { return w.first == id_; });
}

bool RequestContext::Done() const { return Err().has_value(); }

// Cancellation is tested first, so a request both cancelled and past its deadline reports the
// cancellation. A null flag or an absent deadline is no limit, and a deadline counts as passed at
// the very instant it names.
std::optional<Error> RequestContext::Err() const {
  if (canceled && canceled->load()) return Error("context canceled", kCanceled);
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    return Error("context deadline exceeded", kDeadlineExceeded);
  }
  return std::nullopt;
}

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // A header that is present but empty returns an empty string, unlike a missing one.
    if (EqualFoldAscii(k, name)) return v;
  }
  return std::nullopt;
}

namespace {

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // An unlisted status gets an empty phrase rather than an error.
    default:
      return "";
  }
}

}  // namespace

// The space stays even without a phrase: 599 gives "599 ". CurlClient::Do() cuts the reason out
// after that space; without it, the search would fail and the number itself would become the
// reason.
std::string StatusText(int status) { return std::to_string(status) + " " + std::string(ReasonPhrase(status)); }

// The URL goes in twice: quoted inside the text for readers, and unchanged as the payload. A GET
// that fails begins with "Get".
Error TransportError(const Request& request, std::string_view detail, std::int64_t code) {
  // "Post" from "POST": the operation word of a failed request.
  std::string op;
  for (std::size_t i = 0; i < request.method.size(); ++i) {
    op.push_back(i == 0 ? UpperAscii(request.method[i]) : LowerAscii(request.method[i]));
  }
  return Error(fmt::format("{} {}: {}", op, log::Quote(request.url), detail), kTransportError, code, request.url);
}

// Upper-cases the first letter and each letter after a hyphen and lower-cases the rest, so
// "WWW-authenticate" becomes "Www-Authenticate".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    // Controls, space, DEL, non-ASCII bytes and the colon end the rewrite. The argument is
    // returned, not out, whose earlier letters may already have changed.
    if (u <= 0x20 || u >= 0x7F || u == ':') return std::string(name);
    c = upper ? UpperAscii(c) : LowerAscii(c);
    upper = c == '-';
  }
  return out;
}

}  // namespace zorv::http
