// Where the local assistant service is reached.
#pragma once

#include <string>
#include <string_view>

namespace zorv::kelm {

// This client's own version, in its User-Agent (http_client.h).
inline constexpr std::string_view kClientVersion = "1.0.0";

struct Config {
  std::string Host = "localhost";
  std::string Port = "8900";
  std::string Protocol = "http";
  std::string Version = std::string(kClientVersion);  // not sent
};

// KELM_HOST and KELM_PORT, when set and acceptable, replace Host and Port;
// anything else is ignored with a warning. Only loopback hosts are taken, so
// the session never leaves the machine.
void applyEnvOverrides(Config& config);

// The defaults with the overrides applied.
Config NewConfig();

// Protocol "://" Host ":" Port, then the path; the host as it stands.
std::string URLFor(const Config& config, std::string_view path);

}  // namespace zorv::kelm
