/*
 * Builds the address of the local service from built-in defaults and two environment variables.
 * NewConfig starts with a default Config and lets applyEnvOverrides replace host and port; URLFor
 * later joins the fields with a path. A rejected value leaves the field as it was.
 */
#include "zorvkey/kelm/config.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "common/text.h"
#include "log/log.h"
#include "zorvkey/kelm/logger.h"

namespace zorv::kelm {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(TrimSpace(v)) : std::string();
}

// A decimal integer with an optional sign that fits 64 bits.
bool IsDecimalInteger(std::string_view s) {
  // std::from_chars takes a leading minus but no plus, so the plus is removed first; the second
  // test keeps "+-5" from passing as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Comparing the end pointer refuses trailing text: "89x" stops at the x and fails.
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

void applyEnvOverrides(Config& config) {
  std::string host = Env("KELM_HOST");
  if (!host.empty()) {
    if (host == "localhost" || host == "127.0.0.1" || host == "::1") {
      config.Host = host;
    } else {
      Warnf("KELM: ignoring non-loopback KELM_HOST={} (only loopback addresses are permitted)", log::Quote(host));
    }
  }
  std::string port = Env("KELM_PORT");
  if (!port.empty()) {
    if (IsDecimalInteger(port)) {
      config.Port = port;
    } else {
      Warnf("KELM: ignoring non-numeric KELM_PORT={}", log::Quote(port));
    }
  }
}

Config NewConfig() {
  Config config;
  applyEnvOverrides(config);
  return config;
}

std::string URLFor(const Config& config, std::string_view path) {
  std::string url = config.Protocol;
  url += "://";
  url += config.Host;
  url += ':';
  url += config.Port;
  url += path;
  return url;
}

}  // namespace zorv::kelm
