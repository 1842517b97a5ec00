/*
 * Holds a certificate with its module attributes, reads its validity from the DER through OpenSSL
 * and renders it as text. The constructor stores the fields and then parses the DER once; a later
 * change to certificateData does not update the dates. DER that does not parse raises no error:
 * both dates stay absent, and description prints N/A for them.
 */
#include "ferrule/certificate.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string_view>

#include "ferrule/utf8.h"

namespace zorv::ferrule {

namespace {

std::optional<SystemTime> asTime(const ASN1_TIME* t) {
  // OpenSSL takes a null time as the current time, so null has to be caught first.
  if (t == nullptr) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // The fields are in UTC, hence timegm and not mktime, which would read them as local time.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string formatDate(SystemTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&tt, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%b %e, %Y at %H:%M", &local);
  return std::string(buf, n);
}

}  // namespace

std::pair<std::optional<SystemTime>, std::optional<SystemTime>> extractValidityDates(
    const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) return {std::nullopt, std::nullopt};
  // The get0 pointers belong to cert, so asTime copies the values out before cert is freed.
  return {asTime(X509_get0_notBefore(cert.get())), asTime(X509_get0_notAfter(cert.get()))};
}

Certificate::Certificate(Bytes data, std::string id, std::string lbl, Bytes subj, std::optional<Bytes> iss,
                         std::optional<Bytes> serial, std::uint64_t handle)
    : certificateData(std::move(data)),
      credentialID(std::move(id)),
      label(std::move(lbl)),
      subject(std::move(subj)),
      issuer(std::move(iss)),
      serialNumber(std::move(serial)),
      objectHandle(handle) {
  // Reads the member, not `data`, which has been moved from.
  auto [from, until] = extractValidityDates(certificateData);
  notBefore = from;
  notAfter = until;
}

std::string Certificate::subjectString() const {
  std::string_view text(reinterpret_cast<const char*>(subject.data()), subject.size());
  if (isValidUtf8(text)) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < subject.size(); ++i) {
    if (i > 0) out += ' ';
    // High half first: the bytes 30 FF, which are not valid UTF-8, give "30 ff".
    out += kHex[subject[i] >> 4];
    out += kHex[subject[i] & 0xF];
  }
  return out;
}

bool Certificate::isExpired() const {
  // An absent notAfter counts as not expired.
  return notAfter.has_value() && std::chrono::system_clock::now() > *notAfter;
}

std::string Certificate::description() const {
  std::string out = "Certificate:\n";
  out += "  Label: " + label + "\n";
  out += "  Credential ID: " + credentialID + "\n";
  out += "  Certificate Size: " + std::to_string(certificateData.size()) + " bytes\n";
  out += "  Subject: " + subjectString() + "\n";
  out += "  Valid From: " + (notBefore ? formatDate(*notBefore) : std::string("N/A")) + "\n";
  out += "  Valid Until: " + (notAfter ? formatDate(*notAfter) : std::string("N/A")) + "\n";
  out += std::string("  Status: ") + (isExpired() ? "❌ Expired" : "Valid") + "\n";
  out += "  Object Handle: " + std::to_string(objectHandle);
  return out;
}

}  // namespace zorv::ferrule

// Built from the two fields that operator== compares, so equal certificates hash alike; the two
// must change together. The shifts make the order of the two hashes count.
std::size_t std::hash<zorv::ferrule::Certificate>::operator()(const zorv::ferrule::Certificate& c) const noexcept {
  std::size_t h = std::hash<std::string>{}(c.credentialID);
  std::string_view der(reinterpret_cast<const char*>(c.certificateData.data()), c.certificateData.size());
  return h ^ (std::hash<std::string_view>{}(der) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
