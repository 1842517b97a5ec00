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

struct GetCertificateInfoRequest {
  std::string credentialID;
  std::string certificates;
  bool authInfo = false;
  bool certInfo = false;
  std::string lang;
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

// The records of every listed credential whose details came back, and the
// listed IDs whose details did not: those credentials still exist on the
// platform, so their stored objects must be kept.
struct CertificateListing {
  std::vector<GetCertificateInfoResponse> certificates;
  std::vector<std::string> failed_ids;
};

struct AuthorizeRequest {
  std::string credentialID;
  std::int64_t numSignatures = 0;
  std::string description;
  std::string clientData;
  std::vector<std::string> hash;
  std::string OTP;  // left out when empty
  std::string PIN;  // left out when empty
};

struct AuthorizeResponse {
  std::string SAD;
  std::int64_t expiresIn = 0;
};

struct ExtendTransactionRequest {
  std::vector<std::string> hash;
  std::string credentialID;
  std::string SAD;
};

struct SignHashRequest {
  std::string credentialID;
  std::string SAD;
  std::vector<std::string> hash;
  std::string signAlgo;
  std::string clientData;
  std::string hashAlgo;        // left out when empty
  std::string signAlgoParams;  // left out when empty
};

struct SignHashResponse {
  std::vector<std::string> signatures;
};

struct platformConfigItem {
  std::string key;
  std::string value;
};

struct platformConfigListResponse {
  std::vector<platformConfigItem> items;
};

// Which credentials to list; only FilterArgs["userID"] is sent.
struct ListQueryOption {
  std::int64_t Offset = 0;
  std::int64_t Limit = 0;
  std::map<std::string, std::string> FilterArgs;
};

}  // namespace zorv::remote
