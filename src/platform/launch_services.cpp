/*
 * Decides whether a URL scheme has a handler by running the configured listing programs in turn
 * and searching their standard output for the scheme's text. The first successful match ends the
 * search. A program that is not found, does not start or fails is passed over, and one deadline,
 * fixed at the start, bounds the whole sequence.
 */
#include "platform/launch_services.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "common/subprocess.h"

namespace zorv::platform {
namespace {

std::mutex g_mu;
// Built from the defaults on first use. Callers hold g_mu while they use the reference, since
// SetHandlerListings replaces the contents.
std::vector<HandlerListing>& Listings() {
  static std::vector<HandlerListing> listings = DefaultHandlerListings();
  return listings;
}

// The program's path: as given when it names a path, else the first
// executable of that name in PATH; empty when there is none.
std::string LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty entry means the current directory: PATH "/bin::/usr/bin" tries /bin, then ".", then
    // /usr/bin.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

std::vector<HandlerListing> LaunchServicesListings() {
  return {
      {"defaults", {"read", "com.apple.LaunchServices/com.apple.launchservices.secure", "LSHandlers"}},
      {"/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister",
       {"-dump"}},
  };
}

std::vector<HandlerListing> DefaultHandlerListings() {
#ifdef __APPLE__
  return LaunchServicesListings();
#else
  return {};
#endif
}

void SetHandlerListings(std::vector<HandlerListing> listings) {
  std::lock_guard lock(g_mu);
  Listings() = std::move(listings);
}

Result<bool> IsURLSchemeRegistered(std::string_view scheme, std::chrono::milliseconds timeout) {
  std::vector<HandlerListing> listings;
  {
    // Works on a copy, so that a slow program does not hold up SetHandlerListings.
    std::lock_guard lock(g_mu);
    listings = Listings();
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto expired = [&] { return std::chrono::steady_clock::now() >= deadline; };
  for (const auto& listing : listings) {
    if (expired()) break;
    std::string path = LookPath(listing.program);
    if (path.empty()) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    proc::RunOptions options;
    options.path = path;
    options.args = listing.args;
    // The remaining time is cut to whole milliseconds, so 0.4 ms would become 0, and it may have
    // run out since the check above; the lower bound keeps the limit positive.
    options.timeout = std::max(left, std::chrono::milliseconds(1));
    auto run = proc::Run(options);
    if (!run.ok()) continue;  // could not be started: as if it failed
    if (run->Success() && !run->timed_out && run->out.find(scheme) != std::string::npos) return true;
  }
  // A plain false is given just within the limit. A zero timeout therefore yields the error even
  // with no listings configured.
  if (expired()) return Error("context deadline exceeded");
  return false;
}

}  // namespace zorv::platform
