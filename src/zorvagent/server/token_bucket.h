// Per-credential token buckets and the counters the health check reports.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "zorvagent/server/server_settings.h"

namespace zorv::zorvagent {

class RateLimiter {
 public:
  struct Bucket {
    double tokens = 0;
    SteadyTime lastRefill{};
  };
  struct Stats {
    std::int64_t rateLimitHits = 0;
    std::int64_t concurrencyLimitHits = 0;
    std::size_t buckets = 0;
  };

  // The clock must outlive the limiter.
  RateLimiter(double capacity, double refillRate, ServerSettings::Seconds staleAge, const Clock& clock);

  // Refills the credential's bucket for the time since its last request and
  // takes one token; false (and a rate-limit hit) when less than one is left.
  bool shouldAllowRequest(const std::string& credentialID);
  void countConcurrencyLimitHit();
  // Drops buckets idle for the stale age or longer.
  void cleanupStaleBuckets();
  Stats stats();
  // Reads the counters and sets them to 0, in one step.
  Stats takeStats();

  double capacity() const { return capacity_; }
  double refillRate() const { return refillRate_; }

 private:
  const double capacity_;
  const double refillRate_;
  const ServerSettings::Seconds staleAge_;
  const Clock& clock_;
  std::mutex lock_;
  std::int64_t rateLimitHits_ = 0;
  std::int64_t concurrencyLimitHits_ = 0;
  std::map<std::string, Bucket> buckets_;
};

}  // namespace zorv::zorvagent
