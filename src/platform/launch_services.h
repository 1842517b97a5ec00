// Which URL schemes have a registered handler application.
//
// The desktop platform the module was designed for answers this through
// its launch services, by listing the registered handlers with the
// `defaults` and `lsregister` tools. Linux has no such registry: by default
// no listing is run and no scheme is registered, so the question costs
// nothing. The listings can be configured (tests, or a future setting).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zorv::platform {

// One program whose standard output lists registered handlers. A program
// without a slash is looked up in PATH.
struct HandlerListing {
  std::string program;
  std::vector<std::string> args;
};

// The two listings of the desktop platform, in the order they are asked.
std::vector<HandlerListing> LaunchServicesListings();

// The listings asked on this system: none on Linux.
std::vector<HandlerListing> DefaultHandlerListings();
void SetHandlerListings(std::vector<HandlerListing> listings);

// True when a listing succeeds and its output contains `scheme` (a
// case-sensitive search), asking them in order. All of them share the one
// time limit; a listing still running then is killed. Not registered is no
// error, unless the time limit passed: then "context deadline exceeded".
Result<bool> IsURLSchemeRegistered(std::string_view scheme, std::chrono::milliseconds timeout);

}  // namespace zorv::platform
