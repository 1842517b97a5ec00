// The signing server's tuning: the limits read from the process
// environment, and the fixed time limits and sizes, which tests shorten.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zorv::zorvagent {

struct ServerSettings {
  using Seconds = std::chrono::duration<double>;

  std::uint16_t port = 19847;
  // The whole request must arrive within this time of acceptance.
  Seconds idleTimeout{30};
  // From the complete request to the reply. Longer than the longest dialog
  // the module may open while it signs (the sign-in window's 240 s).
  Seconds requestTimeout{250};
  Seconds admissionWait{5};
  Seconds healthCheckInterval{60};
  // Restarts of a listener that failed wait 1, 2, 4 ... seconds, at most
  // this long.
  Seconds restartBackoffLimit{60};
  Seconds staleBucketAge{3600};

  double rateLimitCapacity = 20;
  double rateLimitRefillRate = 5;
  std::int64_t maxConcurrentSigning = 20;

  std::size_t maxHeadBytes = 16 * 1024;
  std::size_t maxBodyBytes = 1024 * 1024;

  // RATE_LIMIT_CAPACITY, RATE_LIMIT_REFILL_RATE, MAX_CONCURRENT_SIGNING and
  // SIGNING_REQUEST_TIMEOUT; a value that is not a finite number of at
  // least 1 leaves the default. getenv is the lookup unless one is given.
  static ServerSettings fromEnvironment(
      const std::function<std::optional<std::string>(const std::string&)>& lookup = {});
};

// "90.0": seconds with one fractional digit, as the log lines and the 408
// text write them.
std::string secondsText(ServerSettings::Seconds seconds);

}  // namespace zorv::zorvagent
