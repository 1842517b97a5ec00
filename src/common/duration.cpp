/*
 * Formats and rounds nanosecond counts with integer arithmetic, so no digit is lost to floating
 * point. Below one second FormatDuration picks a single unit by magnitude; from there on it splits
 * the value into hours, minutes and seconds.
 */
#include "common/duration.h"

#include <cstdint>

namespace zorv {
namespace {

// v / 10^digits with the fraction's trailing zeros dropped.
std::string Decimal(std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  // Restores the fraction's leading zeros: 1050000 with six digits leaves 50000, padded to
  // "050000" and trimmed to "05", giving "1.05".
  f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
  while (f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out = ns < 0 ? "-" : "";
  // The magnitude of the most negative value does not fit a signed word.
  std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1000000) return out + Decimal(u, 3) + "\xc2\xb5s";
  if (u < 1000000000) return out + Decimal(u, 6) + "ms";
  std::uint64_t secs = u / 1000000000;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  // Tests the total seconds, so whole hours keep their zero minutes: 7200 s gives "2h0m0s".
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  return out + Decimal((secs % 60) * 1000000000 + u % 1000000000, 9) + "s";
}

std::chrono::seconds RoundToSeconds(std::chrono::nanoseconds d) {
  using std::chrono::seconds;
  auto whole = std::chrono::duration_cast<seconds>(d);  // truncates toward zero
  auto rest = d - whole;
  // rest carries the sign of d: -1.5 s splits into -1 s and -500 ms and becomes -2 s.
  if (rest >= std::chrono::milliseconds(500)) return whole + seconds(1);
  if (rest <= -std::chrono::milliseconds(500)) return whole - seconds(1);
  return whole;
}

}  // namespace zorv
