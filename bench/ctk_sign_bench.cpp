// A token service that stays up: loads a token plug-in once through the
// token host and signs N times with one key, reporting the process's
// memory at rest and at checkpoints on the way (ctkhost makes one request
// per process, which says nothing about growth). Prints one JSON object on
// stdout; bench/memory_bench.py drives it.
//
//   ctk_sign_bench --store DIR --instance ID --key TEXT --alg NAME [--count N] [--digest-bytes N]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/ctk/host.h"
#include "proc_status.h"

namespace {

namespace ctk = zorv::platform::ctk;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "ctk_sign_bench: %s\n", what.c_str());
  std::fflush(stderr);
  ::_Exit(2);
}

// Descriptors held now (the listing's own one included), to tell a leak of
// connections from one of memory.
long OpenDescriptors() {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    ++n;
  }
  return n;
}

std::string Point(long signatures, double seconds) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "{\"signatures\": %ld, \"seconds\": %.3f, \"rss_kb\": %ld, \"peak_rss_kb\": %ld, "
                "\"heap_in_use_kb\": %zu, \"threads\": %ld}",
                signatures, seconds, bench::StatusKb("VmRSS"), bench::StatusKb("VmHWM"), mallinfo2().uordblks / 1024,
                bench::StatusKb("Threads"));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::string store_dir, instance, key, alg;
  long count = 10000;
  std::size_t digest_bytes = 32;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (i + 1 >= argc) Die("missing value of " + k);
    std::string v = argv[++i];
    if (k == "--store") {
      store_dir = v;
    } else if (k == "--instance") {
      instance = v;
    } else if (k == "--key") {
      key = v;
    } else if (k == "--alg") {
      alg = v;
    } else if (k == "--count") {
      count = std::atol(v.c_str());
    } else if (k == "--digest-bytes") {
      digest_bytes = static_cast<std::size_t>(std::atol(v.c_str()));
    } else {
      Die("unknown option " + k);
    }
  }
  if (store_dir.empty() || instance.empty() || key.empty() || alg.empty()) {
    Die("usage: ctk_sign_bench --store DIR --instance ID --key TEXT --alg NAME [--count N] [--digest-bytes N]");
  }
  auto target = ctk::ParseAlgorithm(alg);
  if (!target) Die("unknown algorithm " + alg);
  const long rss_before_open = bench::StatusKb("VmRSS");
  auto store = ctk::ConfigurationStore::Open(store_dir);
  if (!store.ok()) Die(store.error().Message());
  ctk::HostOptions options;
  options.instance_id = instance;
  auto host = ctk::TokenHost::Open(*store, options);
  if (!host.ok()) Die(host.error().Message());

  const ctk::ObjectId id(key);
  const ctk::KeyAlgorithm algorithm(*target);
  std::vector<std::uint8_t> digest(digest_bytes);
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 7 + 1);

  std::string points = Point(0, 0);
  const long marks[] = {1, 10, 100, 1000, 2500, 5000, 7500, 10000, 25000, 50000, 100000};
  std::size_t next = 0;
  const auto t0 = Clock::now();
  for (long i = 1; i <= count; ++i) {
    ctk::OperationOutcome outcome = (*host)->Sign(digest, id, algorithm);
    if (outcome.kind != ctk::OperationOutcome::Kind::kDone) {
      Die("signature " + std::to_string(i) + ": " + outcome.message);
    }
    if (outcome.output.empty()) Die("an empty signature");
    while (next < std::size(marks) && marks[next] < i) ++next;
    if ((next < std::size(marks) && marks[next] == i) || i == count) {
      points += ", " + Point(i, std::chrono::duration<double>(Clock::now() - t0).count());
    }
  }
  malloc_trim(0);
  std::printf("{\"rss_before_open_kb\": %ld, \"rss_after_trim_kb\": %ld, \"descriptors\": %ld, \"points\": [%s]}\n",
              rss_before_open, bench::StatusKb("VmRSS"), OpenDescriptors(), points.c_str());
  std::fflush(stdout);
  // The plug-in's threads may still run, as in ctkhost.
  ::_Exit(0);
}
