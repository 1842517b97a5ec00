// TLS material of the module's HTTP client: the trusted roots and the
// optional PKCS#12 client certificate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/encoding.h"
#include "common/result.h"

namespace zorv::http {

// Plain settings the client is built from.
struct ClientSettings {
  std::int64_t timeout_ms = 0;  // whole request; 0 or less: none
  std::string ca_file;
  bool use_system_cert_pool = false;
  std::string client_cert_file;
  std::string client_cert_password;
};

// Trusted root certificates, as PEM. An empty pool trusts nothing.
struct CertPool {
  std::string pem;
  std::size_t size = 0;
};

// A client certificate with its private key. The key stays in memory only
// and is wiped when the record goes.
struct ClientCertificate {
  ClientCertificate() = default;
  ClientCertificate(const ClientCertificate&) = delete;
  ClientCertificate& operator=(const ClientCertificate&) = delete;
  ClientCertificate(ClientCertificate&& other) noexcept;
  ClientCertificate& operator=(ClientCertificate&& other) noexcept;
  ~ClientCertificate();

  std::string chain_pem;       // the key's certificate first, then the rest in container order
  std::size_t chain_size = 0;  // number of certificates in chain_pem
  std::string key_pem;         // unencrypted PKCS#8
};

// Every certificate of the PEM text, in order; blocks of other types and
// certificates that do not parse are skipped.
CertPool ParsePemCertificates(std::string_view pem);

// A copy of the operating system's trust store.
Result<CertPool> SystemCertPool();

// The trust store; nullopt means the operating system's default roots.
std::optional<CertPool> SetupCertPool(const ClientSettings& settings);

// The configured client certificate, or nullopt (every failure is logged).
std::optional<ClientCertificate> LoadClientCertificate(const ClientSettings& settings);

Result<ClientCertificate> P12ToTLSCertificate(const Bytes& p12, std::string_view password);

}  // namespace zorv::http
