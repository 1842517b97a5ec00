// The signing platform's wire records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorv::remote {

struct ListCredentialsRequest {
  std::string userID;
};

struct ListCredentialIDsResponse {
  std::vector<std::string> credentialIDs;
};

struct KeyInfo {
  std::string status;
  std::vector<std::string> algo;
  std::int64_t len = 0;
};

struct CertInfo {
  std::string status;
  std::vector<std::string> certificates;  // standard base64 of DER, the credential's own first
  std::string issuerDN, serialNumber, subjectDN, validFrom, validTo;
};

struct PINInfo {
  std::string presence, format, label;
};

struct OTPInfo {
  std::string presence, type, provider, format, label, description, ID;
};

struct GetCertificateInfoResponse {
  std::string id;
  std::string accountId;
  std::string description;
  std::string authMode;
  std::int64_t multisign = 0;
  KeyInfo key;
  CertInfo cert;
  std::string SCAL;
  std::optional<PINInfo> PIN;
  std::optional<OTPInfo> OTP;
  std::string certificateType;
  std::int64_t sadExpiresIn = 0;
};

struct SignHashResponse {
  std::vector<std::string> signatures;
};

// Which credentials to list; only FilterArgs["userID"] is sent.
struct ListQueryOption {
  std::int64_t Offset = 0;
  std::int64_t Limit = 0;
  std::map<std::string, std::string> FilterArgs;
};

}  // namespace zorv::remote
