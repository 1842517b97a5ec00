/*
 * Reads four text values, from the given lookup or else the process environment, and lays them
 * over the defaults. Each one is parsed strictly as a whole and then range-checked on its own, so
 * a bad value costs only its own setting and no error is reported. The last function turns a
 * duration into the text used in log lines and replies.
 */
#include "zorvagent/server/server_settings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zorv::zorvagent {
namespace {

// A number in C-locale notation filling the whole text.
std::optional<double> parseDouble(const std::string& text) {
  // strtod skips leading blanks by itself, so " 5" would pass the end check below.
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // A parse that stops early, as at the "x" of "12x", leaves end short of the text and is refused.
  if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parseInteger(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  // strtoll would stop quietly at the first non-digit; checking first refuses "20.5" instead of
  // reading it as 20.
  for (std::size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  }
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// strtod also accepts "inf" and "nan", which isfinite turns away.
bool usable(double v) { return std::isfinite(v) && v >= 1; }

}  // namespace

ServerSettings ServerSettings::fromEnvironment(
    const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  auto get = [&](const std::string& name) -> std::optional<std::string> {
    if (lookup) return lookup(name);
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  ServerSettings s;
  if (auto v = get("RATE_LIMIT_CAPACITY")) {
    if (auto d = parseDouble(*v); d && usable(*d)) s.rateLimitCapacity = *d;
  }
  if (auto v = get("RATE_LIMIT_REFILL_RATE")) {
    if (auto d = parseDouble(*v); d && usable(*d)) s.rateLimitRefillRate = *d;
  }
  if (auto v = get("MAX_CONCURRENT_SIGNING")) {
    if (auto n = parseInteger(*v); n && *n >= 1) s.maxConcurrentSigning = *n;
  }
  if (auto v = get("SIGNING_REQUEST_TIMEOUT")) {
    if (auto d = parseDouble(*v); d && usable(*d)) s.requestTimeout = Seconds(*d);
  }
  return s;
}

std::string secondsText(ServerSettings::Seconds seconds) {
  char out[64];
  std::snprintf(out, sizeof out, "%.1f", seconds.count());
  return out;
}

}  // namespace zorv::zorvagent
