// Signatures through the bridge alone, from several threads of one process
// as the agent's callers would make them, without the agent's HTTP.
//
//   bridge_sign_bench --module PATH --credential ID --algorithm NAME
//                     [--count N] [--threads T]
//
// Loads and initialises the module through the bridge, makes one signature
// to authorise the credential, then T threads sign N times between them (a
// SHA-256 digest each). Prints one JSON line: the wall time, the signatures
// per second, the median and 99th percentile of one signature's latency,
// and the process's resident and peak memory at the end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ferrule/hash_algorithm_mapping.h"
#include "ferrule/pkcs11_bridge.h"
#include "proc_status.h"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

int usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s --module PATH --credential ID --algorithm NAME [--count N] [--threads T]\n",
               argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string module, credential, algorithm;
  long count = 1000;
  long threads = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage(argv[0]);
    if (a == "--module") {
      module = argv[++i];
    } else if (a == "--credential") {
      credential = argv[++i];
    } else if (a == "--algorithm") {
      algorithm = argv[++i];
    } else if (a == "--count") {
      count = std::atol(argv[++i]);
    } else if (a == "--threads") {
      threads = std::atol(argv[++i]);
    } else {
      return usage(argv[0]);
    }
  }
  auto hash = zorv::ferrule::hashAlgorithmFromOID(algorithm);
  if (module.empty() || credential.empty() || !hash || count < 1 || threads < 1) return usage(argv[0]);

  auto& bridge = zorv::ferrule::PKCS11Bridge::shared();
  const zorv::ferrule::Bytes digest(32, 0x5a);
  try {
    bridge.loadLibrary(module);
    bridge.initialize();
    bridge.sign(digest, credential, *hash);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "module: %s\n", e.what());
    return 1;
  }

  std::atomic<long> next{0};
  std::atomic<long> failures{0};
  std::mutex latenciesMutex;
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(count));
  auto worker = [&] {
    std::vector<double> mine;
    while (next.fetch_add(1) < count) {
      auto begin = Clock::now();
      try {
        bridge.sign(digest, credential, *hash);
      } catch (const std::exception& e) {
        if (failures.fetch_add(1) == 0) std::fprintf(stderr, "sign: %s\n", e.what());
        continue;
      }
      mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    std::lock_guard lock(latenciesMutex);
    latencies.insert(latencies.end(), mine.begin(), mine.end());
  };
  auto begin = Clock::now();
  std::vector<std::thread> pool;
  for (long t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "{\"seconds\": %.6f, \"signatures\": %zu, \"failures\": %ld, \"per_s\": %.1f, \"p50_ms\": %.3f, "
      "\"p99_ms\": %.3f, \"rss_kib\": %ld, \"hwm_kib\": %ld}\n",
      seconds, latencies.size(), failures.load(), static_cast<double>(latencies.size()) / seconds,
      percentile(latencies, 0.50), percentile(latencies, 0.99), bench::StatusKb("VmRSS"), bench::StatusKb("VmHWM"));
  return failures.load() == 0 ? 0 : 1;
}
