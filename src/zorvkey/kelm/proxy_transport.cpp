// The module's HTTP transport: the proxy route first, and a direct retry
// when the system proxy could not be used.
#include "log/log.h"
#include "zorvkey/kelm/proxy_config.h"
#include "zorvkey/kelm/proxy_env.h"

namespace zorv::kelm {
namespace {

class proxyFallbackTransport final : public http::Client {
 public:
  proxyFallbackTransport(std::shared_ptr<http::Client> proxy, std::shared_ptr<http::Client> direct)
      : proxy_(std::move(proxy)), direct_(std::move(direct)) {}

  Result<http::Response> Do(const http::Request& request) override { return RoundTrip(request); }

  Result<http::Response> RoundTrip(const http::Request& request) {
    // The route goes into the request, so the one taken is the one judged
    // below, even if a fetch publishes a new decision meanwhile.
    std::shared_ptr<const cachedProxy> decision = CurrentProxy();
    Result<std::optional<http::Proxy>> route = ProxyFor(decision.get(), request);
    Result<http::Response> sent = [&]() -> Result<http::Response> {
      if (!route.ok()) {
        Error plain = http::TransportError(request, route.error().Message());
        return Error::WithHiddenCause(plain.Text(), route.error(), http::kTransportError, 0, request.url);
      }
      http::Request routed = request;
      routed.proxy = *route;
      return proxy_->Do(routed);
    }();
    std::string host = RequestHost(request.url);
    bool custom = decision && decision->proxyURL.has_value();
    bool system = decision && !custom && decision->useSystem;

    if (sent.ok()) {
      if (custom) {
        log::Infof("KELM: {} {} → via proxy {}", request.method, host, decision->proxyURL->host);
      } else if (system) {
        log::Infof("KELM: {} {} → via system proxy", request.method, host);
      }
      return sent;
    }

    const Error& err = sent.error();
    std::optional<Error> ctx_err = request.context.Err();
    log::Debugf("KELM-FALLBACK: proxy failed errType={} errVal={} ctxErr={}", err.Kind().name, err,
                ctx_err ? ctx_err->Message() : std::string("<nil>"));
    if (ctx_err) return err;

    if (custom) {
      log::Errorf("KELM: proxy {} unreachable for {} {} ({}); operation failed (proxy is required)",
                  decision->proxyURL->host, request.method, host, err);
      return err;
    }
    // A request that went direct would only go the same way again, and
    // could repeat what the server did with it (a one-time password sent,
    // a signature spent).
    if (!system) return err;
    if (!route.ok() || !*route) return err;
    // Likewise through the proxy, unless the failure came before anything
    // reached the server.
    if (!err.Has(http::kProxyUnreachable)) {
      log::Warnf("KELM: system proxy route failed for {} {} ({}); not retrying, the server may have received it",
                 request.method, host, err);
      return err;
    }
    // The body is held by value, so the copy sent directly carries it whole.
    log::Warnf("KELM: proxy rejected {} {} ({}); retrying direct connection", request.method, host, err);
    http::Request direct = request;
    direct.proxy.reset();
    return direct_->Do(direct);
  }

 private:
  std::shared_ptr<http::Client> proxy_;
  std::shared_ptr<http::Client> direct_;
};

}  // namespace

std::shared_ptr<http::Client> NewProxyFallbackTransport(std::shared_ptr<http::Client> proxy,
                                                        std::shared_ptr<http::Client> direct) {
  return std::make_shared<proxyFallbackTransport>(std::move(proxy), std::move(direct));
}

}  // namespace zorv::kelm
