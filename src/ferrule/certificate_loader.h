// Reads every certificate object the module shows on the configured slot
// into Certificate records, through the shared bridge.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ferrule/certificate.h"
#include "ferrule/config.h"
#include "ferrule/logger.h"
#include "ferrule/pkcs11_bridge.h"

namespace zorv::ferrule {

class CertificateLoader {
 public:
  // Certificates in the order the search returned them, and the per-object
  // errors, which stay empty: an object that gives no record is logged and
  // skipped.
  using LoadResult = std::pair<std::vector<Certificate>, std::vector<std::string>>;

  explicit CertificateLoader(CertificateLoaderConfig config);
  // With a bridge and logger of the caller's (tests).
  CertificateLoader(CertificateLoaderConfig config, PKCS11Bridge& bridge, std::shared_ptr<Logger> logger);
  virtual ~CertificateLoader() = default;

  // Loads, initialises, opens one session on the slot, reads the
  // certificates and closes the session. Throws the bridge's PKCS11Error
  // when the module cannot be used.
  virtual LoadResult loadCertificatesFromZORV();

 private:
  std::vector<Certificate> findCertificates(std::uint64_t session);
  Certificate extractCertificate(std::uint64_t session, std::uint64_t handle);
  void logInit();

  const std::string kLogSeparator;
  CertificateLoaderConfig config;
  PKCS11Bridge& pkcs11;
  std::shared_ptr<Logger> logger;
  static constexpr Logger::Module logModule = Logger::Module::ferrule;
};

// The class number of a CKA_CLASS value of 8 or 4 bytes in host order.
std::optional<std::uint64_t> parseObjectClass(const std::vector<std::uint8_t>& value);
// "Data Object", "Public Key", ..., "Unknown (n)".
std::string ckObjectTypeName(std::uint64_t objectClass);

}  // namespace zorv::ferrule
