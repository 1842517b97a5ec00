// The proxy that the process environment names for a request, by the usual
// conventions: HTTPS_PROXY / https_proxy for https, HTTP_PROXY / http_proxy
// for http, exceptions in NO_PROXY / no_proxy, and localhost and loopback
// addresses always reached directly.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http/client.h"

namespace zorv::kelm {

// One environment variable's value; empty when unset.
using EnvLookup = std::function<std::string(std::string_view name)>;
std::string ProcessEnv(std::string_view name);

// nullopt: connect directly. A variable that does not hold a usable proxy
// address is an error (its value is not repeated: it may hold a password).
Result<std::optional<http::Proxy>> ProxyFromEnvironment(const http::Request& request,
                                                        const EnvLookup& env = ProcessEnv);

// The host part of a request URL as logged: "name" or "name:port".
std::string RequestHost(std::string_view url);

}  // namespace zorv::kelm
