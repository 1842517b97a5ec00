#include "common/ossl.h"

#include <openssl/err.h>
#include <openssl/provider.h>

namespace zorv::ossl {

OSSL_LIB_CTX* LibCtx() {
  // Created once and never freed: hosts may call in from any thread until
  // the process ends.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c != nullptr) OSSL_PROVIDER_load(c, "default");
    return c;
  }();
  return ctx;
}

std::string LastError(std::string_view fallback) {
  std::string out;
  unsigned long code = 0;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

}  // namespace zorv::ossl
