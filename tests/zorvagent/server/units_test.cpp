// The server's pure parts: Content-Length, request assembly, settings
// from the environment, the token bucket on a clock of the test's own.
#include <gtest/gtest.h>

#include <map>

#include "common/clock.h"
#include "zorvagent/server/http_request.h"
#include "zorvagent/server/server_settings.h"
#include "zorvagent/server/token_bucket.h"

namespace zorv::zorvagent {
namespace {

using namespace std::chrono_literals;

// The value must be a single whole decimal number, with an optional sign and spaces or tabs around
// it. Text that breaks this form gives 0, the same answer as no header, so a caller cannot tell
// the two apart. A number too large for 64 bits stops at INT64_MAX instead of wrapping, which lets
// a later size check still refuse it.
TEST(ParseContentLength, Table) {
  struct Case {
    const char* head;
    std::int64_t want;
  };
  const Case cases[] = {
      {"POST /sign HTTP/1.1\r\nContent-Length: 12", 12},
      {"POST /sign HTTP/1.1\r\ncontent-LENGTH:  12 ", 12},
      {"POST /sign HTTP/1.1\r\nContent-Length:\t+7\t", 7},
      {"POST /sign HTTP/1.1\r\nContent-Length: -3", -3},
      {"POST /sign HTTP/1.1\r\nContent-Length: twelve", 0},
      {"POST /sign HTTP/1.1\r\nContent-Length: 1 2", 0},
      {"POST /sign HTTP/1.1\r\nContent-Length:", 0},
      {"POST /sign HTTP/1.1\r\nHost: x", 0},
      // The first such line counts.
      {"POST /sign HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 9", 5},
      {"POST /sign HTTP/1.1\r\nX-Content-Length: 9", 0},
      {"POST /sign HTTP/1.1\r\nContent-Length: 99999999999999999999999", INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(parseContentLength(c.head), c.want) << c.head;
}

TEST(HeaderValues, NamesInAnyCaseValuesTrimmed) {
  // The path holds "host:" and another header ends in "Host", yet neither may match: the request
  // line is not a header, and a name has to match as a whole. The colon inside the first value
  // stays, because the name ends at the first colon.
  std::string_view head = "GET /host: HTTP/1.1\r\nhOsT:  127.0.0.1:19847 \r\nX-Host: a\r\nHost:b";
  auto v = headerValues(head, "Host");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], "127.0.0.1:19847");
  EXPECT_EQ(v[1], "b");
  EXPECT_TRUE(headerValues(head, "Origin").empty());
}

// The span borrows the text and owns nothing. Passing a temporary string is fine inside one
// append() expression, since the temporary lives until that expression ends; storing the span for
// later would leave it dangling.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(RequestAssembler, CompletesOnlyWithTheWholeBody) {
  using S = RequestAssembler::Status;
  RequestAssembler a(16 * 1024, 1024);
  // The blank line split across pieces is still found.
  EXPECT_EQ(a.append(bytes("POST /sign HTTP/1.1\r\nContent-Length: 4\r\n\r")), S::needMore);
  // The line feed completes the blank line, so the two bytes after it are the first half of the
  // four-byte body. The next piece brings the other two.
  EXPECT_EQ(a.append(bytes("\n{}")), S::needMore);
  EXPECT_EQ(a.append(bytes("{}")), S::complete);

  RequestAssembler noLength(16 * 1024, 1024);
  EXPECT_EQ(noLength.append(bytes("GET /ready HTTP/1.1\r\n\r\nextra")), S::complete);
  // The head with its blank line is 23 bytes and "extra" adds 5. Bytes past the end of the request
  // stay in the buffer, so its size is not the size of the request.
  EXPECT_EQ(noLength.buffer().size(), 28u);

  RequestAssembler negative(16 * 1024, 1024);
  // A negative length counts as no body. Converted to an unsigned size it would become a huge
  // number and the request would be refused instead.
  EXPECT_EQ(negative.append(bytes("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n")), S::complete);
}

TEST(RequestAssembler, Bounds) {
  using S = RequestAssembler::Status;
  RequestAssembler head(64, 1024);
  EXPECT_EQ(head.append(bytes(std::string(60, 'a'))), S::needMore);
  // 60 + 10 = 70 bytes exceed the limit of 64 with no blank line seen yet, so a head that does not
  // end cannot grow the buffer without bound.
  EXPECT_EQ(head.append(bytes(std::string(10, 'a'))), S::headTooLarge);

  RequestAssembler longHead(64, 1024);
  // Here the blank line arrives in the same piece, and the head is still measured: 16 bytes of
  // request line plus the 63-byte header line already pass 64.
  EXPECT_EQ(longHead.append(bytes("GET / HTTP/1.1\r\nX: " + std::string(60, 'a') + "\r\n\r\n")), S::headTooLarge);

  RequestAssembler body(1024, 10);
  // The body limit is inclusive: 10 is accepted and 11 is refused. The refusal rests on the
  // declared length alone, before a single body byte has arrived.
  EXPECT_EQ(body.append(bytes("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n")), S::needMore);
  RequestAssembler tooBig(1024, 10);
  EXPECT_EQ(tooBig.append(bytes("POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n")), S::bodyTooLarge);
  RequestAssembler huge(1024, 10);
  // The length saturates at INT64_MAX, which is above 10. Had it been read as 0, the request would
  // have passed as complete.
  EXPECT_EQ(huge.append(bytes("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n")), S::bodyTooLarge);
}

TEST(ServerSettings, EnvironmentValuesOrDefaults) {
  struct Case {
    // Each variable is judged by itself. Zero, negative numbers, nan, inf, overflow, empty text
    // and surrounding spaces lead to the default. So does 0.5 for the refill rate and the timeout,
    // though it is finite and above zero. The slot count must be a whole number: "+4" is taken,
    // "4.0" is not.
    std::map<std::string, std::string> env;
    double capacity, refill;
    std::int64_t slots;
    double timeout;
  };
  const Case cases[] = {
      {{}, 20, 5, 20, 250},
      {{{"RATE_LIMIT_CAPACITY", "3.5"}, {"RATE_LIMIT_REFILL_RATE", "1e1"}, {"MAX_CONCURRENT_SIGNING", "+4"},
        {"SIGNING_REQUEST_TIMEOUT", "600"}},
       3.5, 10, 4, 600},
      {{{"RATE_LIMIT_CAPACITY", "nan"}, {"RATE_LIMIT_REFILL_RATE", "inf"}, {"MAX_CONCURRENT_SIGNING", "0"},
        {"SIGNING_REQUEST_TIMEOUT", "0.5"}},
       20, 5, 20, 250},
      {{{"RATE_LIMIT_CAPACITY", "-4"}, {"RATE_LIMIT_REFILL_RATE", "0.5"}, {"MAX_CONCURRENT_SIGNING", "-2"}},
       20, 5, 20, 250},
      {{{"RATE_LIMIT_CAPACITY", " 7"}, {"RATE_LIMIT_REFILL_RATE", "7 "}, {"MAX_CONCURRENT_SIGNING", "4.0"}},
       20, 5, 20, 250},
      {{{"RATE_LIMIT_CAPACITY", ""}, {"MAX_CONCURRENT_SIGNING", ""}, {"SIGNING_REQUEST_TIMEOUT", "1e999"}},
       20, 5, 20, 250},
  };
  for (const auto& c : cases) {
    // The lookup keeps an absent variable (nullopt) apart from one set to empty text; the rows
    // show that both end at the default. It also keeps the real process environment out of the
    // test.
    auto s = ServerSettings::fromEnvironment([&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(s.rateLimitCapacity, c.capacity);
    EXPECT_EQ(s.rateLimitRefillRate, c.refill);
    EXPECT_EQ(s.maxConcurrentSigning, c.slots);
    EXPECT_EQ(s.requestTimeout.count(), c.timeout);
    EXPECT_EQ(s.port, 19847);
  }
}

TEST(RateLimiter, BucketRefillsToCapacityAndIsPerCredential) {
  ManualClock clock;
  RateLimiter limiter(20, 5, std::chrono::hours(1), clock);
  int allowed = 0;
  // The clock stands still during the loop, so nothing is refilled: 20 requests use up the bucket
  // and the remaining 5 count as hits.
  for (int i = 0; i < 25; ++i) allowed += limiter.shouldAllowRequest("a") ? 1 : 0;
  EXPECT_EQ(allowed, 20);
  EXPECT_TRUE(limiter.shouldAllowRequest("b"));
  EXPECT_EQ(limiter.stats().rateLimitHits, 5);
  // 5 tokens a second for 0.2 s gives exactly 1, so the second request after this must fail.
  clock.Advance(200ms);  // one token
  EXPECT_TRUE(limiter.shouldAllowRequest("a"));
  EXPECT_FALSE(limiter.shouldAllowRequest("a"));
  clock.Advance(10s);  // capped at 20
  allowed = 0;
  // Ten seconds would earn 50 tokens, but the bucket holds 20, so 5 of the 25 are refused again.
  for (int i = 0; i < 25; ++i) allowed += limiter.shouldAllowRequest("a") ? 1 : 0;
  EXPECT_EQ(allowed, 20);

  // Hits so far are 5 + 1 + 5 = 11, summed over credentials. Taking the statistics also sets the
  // hit count back to zero, whereas stats() leaves it alone.
  auto taken = limiter.takeStats();
  EXPECT_EQ(taken.rateLimitHits, 11);
  EXPECT_EQ(taken.buckets, 2u);
  EXPECT_EQ(limiter.stats().rateLimitHits, 0);
}

TEST(RateLimiter, IdleBucketsAreDroppedAfterAnHour) {
  ManualClock clock;
  RateLimiter limiter(2, 1, std::chrono::hours(1), clock);
  EXPECT_TRUE(limiter.shouldAllowRequest("old"));
  EXPECT_TRUE(limiter.shouldAllowRequest("old"));
  // At cleanup "old" has been idle for exactly 60 minutes and "recent" for 30. One bucket is left,
  // so reaching the limit is enough to be dropped.
  clock.Advance(std::chrono::minutes(30));
  EXPECT_TRUE(limiter.shouldAllowRequest("recent"));
  clock.Advance(std::chrono::minutes(30));
  limiter.cleanupStaleBuckets();
  EXPECT_EQ(limiter.stats().buckets, 1u);
}

}  // namespace
}  // namespace zorv::zorvagent
