/*
 * Limits how often each credential may sign, with one token bucket per credential id. A bucket is
 * created full on first use, refilled by elapsed time when it is next asked, and erased once idle
 * long enough. One mutex guards the buckets and both hit counters, so statistics are a consistent
 * snapshot.
 */
#include "zorvagent/server/token_bucket.h"

#include <algorithm>

namespace zorv::zorvagent {

RateLimiter::RateLimiter(double capacity, double refillRate, ServerSettings::Seconds staleAge, const Clock& clock)
    : capacity_(capacity), refillRate_(refillRate), staleAge_(staleAge), clock_(clock) {}

bool RateLimiter::shouldAllowRequest(const std::string& credentialID) {
  std::lock_guard l(lock_);
  auto now = clock_.SteadyNow();
  auto [it, fresh] = buckets_.try_emplace(credentialID, Bucket{capacity_, now});
  Bucket& bucket = it->second;
  (void)fresh;
  double elapsed = std::chrono::duration<double>(now - bucket.lastRefill).count();
  // With capacity 5 and 0.5 tokens per second, a bucket at 0.4 holds 1.4 after 2 seconds: the
  // request passes and leaves 0.4. The cap keeps a long pause from saving up more than capacity.
  bucket.tokens = std::min(bucket.tokens + elapsed * refillRate_, capacity_);
  bucket.lastRefill = now;
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return true;
  }
  ++rateLimitHits_;
  return false;
}

void RateLimiter::countConcurrencyLimitHit() {
  std::lock_guard l(lock_);
  ++concurrencyLimitHits_;
}

void RateLimiter::cleanupStaleBuckets() {
  std::lock_guard l(lock_);
  auto now = clock_.SteadyNow();
  std::erase_if(buckets_, [&](const auto& entry) {
    return std::chrono::duration<double>(now - entry.second.lastRefill) >= staleAge_;
  });
}

RateLimiter::Stats RateLimiter::stats() {
  std::lock_guard l(lock_);
  return Stats{rateLimitHits_, concurrencyLimitHits_, buckets_.size()};
}

RateLimiter::Stats RateLimiter::takeStats() {
  std::lock_guard l(lock_);
  Stats s{rateLimitHits_, concurrencyLimitHits_, buckets_.size()};
  rateLimitHits_ = 0;
  concurrencyLimitHits_ = 0;
  return s;
}

}  // namespace zorv::zorvagent
