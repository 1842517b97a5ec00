/*
 * Turns trust stores and a PKCS#12 container into PEM text held in plain strings. Root
 * certificates go from file to string through one PEM parser, which both the system lookup and the
 * configured CA file use, and end up in a single pool. The client certificate is read from its
 * file, decoded with its password, checked against its key and re-encoded as a chain plus a key.
 * The lower steps return errors to their caller, while the two settings-driven functions log them
 * and return what they have. Key text is overwritten when its record is destroyed or assigned
 * over.
 */
#include "http/tls.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/file.h"
#include "common/ossl.h"
#include "log/log.h"

namespace zorv::http {

namespace {

using BioPtr = std::unique_ptr<BIO, ossl::Deleter<BIO_free_all>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, ossl::Deleter<PKCS12_free>>;

// Frees the certificates along with the stack, so a pointer taken from it is valid only while the
// stack lives.
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;

void Wipe(std::string& s) {
  // OPENSSL_cleanse is not optimized away as a plain memset before a free can be. It has to run
  // before clear(), which sets the size to 0.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Text of a BIO_s_mem/BIO_s_secmem buffer.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n <= 0 || data == nullptr) return {};
  // The data still belongs to the BIO, so it is copied out before the caller frees it.
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::string> CertificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Error(ossl::LastError("PEM encoding failed"));
  return BioText(bio.get());
}

}  // namespace

ClientCertificate::ClientCertificate(ClientCertificate&& other) noexcept
    : chain_pem(std::move(other.chain_pem)), chain_size(other.chain_size), key_pem(std::move(other.key_pem)) {
  // A moved-from string has unspecified content, so the source is cleared explicitly.
  Wipe(other.key_pem);
}

ClientCertificate& ClientCertificate::operator=(ClientCertificate&& other) noexcept {
  if (this != &other) {
    // The old key is overwritten first, because the move assignment may release its buffer with
    // the bytes still in it. Without the self check above, a self-move would destroy the key here.
    Wipe(key_pem);
    chain_pem = std::move(other.chain_pem);
    chain_size = other.chain_size;
    key_pem = std::move(other.key_pem);
    Wipe(other.key_pem);
  }
  return *this;
}

ClientCertificate::~ClientCertificate() { Wipe(key_pem); }

CertPool ParsePemCertificates(std::string_view pem) {
  CertPool pool;
  if (pem.empty()) return pool;
  // The BIO reads the caller's text in place, without a copy.
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) return pool;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The first failed read ends the loop, and the certificates gathered up to then are kept.
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    // Only plain certificate blocks count, like a browser's trust store import.
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      X509* cert = X509_new_ex(ossl::LibCtx(), nullptr);
      const unsigned char* p = data;
      // d2i_X509 moves p past what it decoded, so p == data + len rejects a block with bytes left
      // over after the certificate.
      if (cert != nullptr && d2i_X509(&cert, &p, len) != nullptr && p == data + len) {
        if (PEM_write_bio_X509(out.get(), cert) == 1) ++pool.size;
      }
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of input reads as an error
  pool.pem = BioText(out.get());
  return pool;
}

Result<CertPool> SystemCertPool() {
  std::vector<std::string> candidates;
  // A non-empty SSL_CERT_FILE replaces the built-in list; if that file yields nothing, the usual
  // paths are not tried.
  if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != '\0') {
    candidates.emplace_back(env);
  } else {
    candidates = {"/etc/ssl/certs/ca-certificates.crt",
                  "/etc/pki/tls/certs/ca-bundle.crt",
                  "/etc/ssl/ca-bundle.pem",
                  "/etc/pki/tls/cacert.pem",
                  "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                  "/etc/ssl/cert.pem"};
  }
  std::optional<Error> first_error;
  for (const auto& path : candidates) {
    auto data = ReadWholeFile(path);
    if (!data.ok()) {
      // Only the first read error is kept for the final message. A file that is readable but holds
      // no certificate records none, and the search goes on.
      if (!first_error) first_error = data.error();
      continue;
    }
    CertPool pool = ParsePemCertificates(*data);
    if (pool.size > 0) return pool;
  }
  if (first_error) return Error::Wrap("no system root certificates found", *first_error);
  return Error("no system root certificates found");
}

std::optional<CertPool> SetupCertPool(const ClientSettings& settings) {
  std::optional<CertPool> pool;
  if (settings.use_system_cert_pool) {
    auto system = SystemCertPool();
    if (system.ok()) {
      pool = std::move(*system);
    } else {
      log::Errorf("{}", Error::Wrap("failed to load system cert pool", system.error()));
    }
  }
  if (!settings.ca_file.empty()) {
    auto data = ReadWholeFile(settings.ca_file);
    if (!data.ok()) {
      log::Errorf("{}",
                  Error::Wrap(fmt::format("failed to read CA certificates from file {}", log::Quote(settings.ca_file)),
                              data.error()));
    } else {
      // From here on the pool is present even if the file adds no certificate. An empty pool
      // trusts nothing, whereas nullopt would select the default roots.
      if (!pool) pool.emplace();
      CertPool extra = ParsePemCertificates(*data);
      if (extra.size == 0) {
        log::Errorf("failed to read CA certificates from file {}, invalid pem format?", log::Quote(settings.ca_file));
      }
      // The file's roots add to the system's: 140 system certificates and 2 from the file give a
      // size of 142. Duplicates are not removed.
      pool->pem += extra.pem;
      pool->size += extra.size;
    }
  }
  return pool;
}

Result<ClientCertificate> P12ToTLSCertificate(const Bytes& p12, std::string_view password) {
  ERR_clear_error();
  // Created in the module's own library context so that decryption and MAC
  // checks fetch from it.
  PKCS12* raw = PKCS12_init_ex(NID_pkcs7_data, ossl::LibCtx(), nullptr);
  if (raw == nullptr) return Error(ossl::LastError("pkcs12: out of memory"));
  const unsigned char* p = p12.data();
  // On failure d2i_PKCS12 has already freed the object, so raw gets its owner only after decoding
  // succeeds.
  if (d2i_PKCS12(&raw, &p, static_cast<long>(p12.size())) == nullptr) {
    return Error(ossl::LastError("pkcs12: invalid container"));
  }
  Pkcs12Ptr container(raw);

  // PKCS12_parse needs a terminated string, which a string_view does not promise. The copy is
  // wiped right after the call, before any return.
  std::string pass(password);
  EVP_PKEY* key_raw = nullptr;
  STACK_OF(X509)* certs_raw = nullptr;
  // No leaf out-parameter: every certificate stays in the stack, in the
  // container's order.
  int ok = PKCS12_parse(container.get(), pass.c_str(), &key_raw, nullptr, &certs_raw);
  Wipe(pass);
  ossl::PKey key(key_raw);
  X509Stack certs(certs_raw);
  if (ok != 1) return Error(ossl::LastError("pkcs12: parse failed"));

  if (!certs || sk_X509_num(certs.get()) == 0) return Error("failed to find any certificate in the container");
  if (!key) return Error("failed to find a private key in the container");
  // The first certificate must be the key's own, as a TLS chain starts with it. A container
  // listing its CA first and the matching certificate second is refused here.
  X509* leaf = sk_X509_value(certs.get(), 0);
  if (X509_check_private_key(leaf, key.get()) != 1) {
    ERR_clear_error();
    return Error("private key does not match public key");
  }

  ClientCertificate out;
  for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
    auto pem = CertificatePem(sk_X509_value(certs.get(), i));
    if (!pem.ok()) return pem.error();
    out.chain_pem += *pem;
    ++out.chain_size;
  }
  // The key's PEM goes through secure memory, which OpenSSL wipes.
  BioPtr kb(BIO_new(BIO_s_secmem()));
  if (!kb || PEM_write_bio_PKCS8PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error(ossl::LastError("private key encoding failed"));
  }
  out.key_pem = BioText(kb.get());
  return out;
}

std::optional<ClientCertificate> LoadClientCertificate(const ClientSettings& settings) {
  if (settings.client_cert_file.empty()) {
    log::Info("No client certificate file configured, moving ahead without client certificate authentication");
    return std::nullopt;
  }
  auto data = ReadWholeFile(settings.client_cert_file);
  if (!data.ok()) {
    log::Errorf("{}", Error::Wrap(fmt::format("failed to read client certificate file {}",
                                              log::Quote(settings.client_cert_file)),
                                  data.error()));
    return std::nullopt;
  }
  auto cert = P12ToTLSCertificate(ToBytes(*data), settings.client_cert_password);
  // Done before the result is checked, so the file's bytes are overwritten on failure as well as
  // on success.
  if (!data->empty()) OPENSSL_cleanse(data->data(), data->size());
  if (!cert.ok()) {
    log::Errorf("{}", Error::Wrap(fmt::format("failed to decode pkcs12 based client certificate file {}, "
                                              "invalid p12/pfx?",
                                              log::Quote(settings.client_cert_file)),
                                  cert.error()));
    return std::nullopt;
  }
  log::Info("pkcs12 based client certificate loaded successfully for multifactor authentication");
  // The record can only be moved, so that its key is not duplicated by a copy.
  return std::move(*cert);
}

}  // namespace zorv::http
