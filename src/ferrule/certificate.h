// One certificate of the module as the agent publishes it: its DER, the
// credential ID and label of its object, its names and validity.
#pragma once

#include <cstddef>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"

namespace zorv::ferrule {

class Certificate {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // The validity dates are read from certificateData.
  Certificate(Bytes certificateData, std::string credentialID, std::string label, Bytes subject,
              std::optional<Bytes> issuer, std::optional<Bytes> serialNumber, std::uint64_t objectHandle);

  Bytes certificateData;
  std::string credentialID;
  std::string label;
  Bytes subject;
  std::optional<Bytes> issuer;
  std::optional<Bytes> serialNumber;
  std::optional<SystemTime> notBefore;
  std::optional<SystemTime> notAfter;
  std::uint64_t objectHandle = 0;

  // The subject as UTF-8 text when it is valid UTF-8, else its bytes as
  // blank-separated lower-case hex pairs.
  std::string subjectString() const;
  bool isExpired() const;
  std::string description() const;

  // Equal credential ID and DER; nothing else counts.
  bool operator==(const Certificate& other) const {
    return credentialID == other.credentialID && certificateData == other.certificateData;
  }
};

// (notBefore, notAfter) of a DER certificate; both absent when it does not
// parse.
std::pair<std::optional<SystemTime>, std::optional<SystemTime>> extractValidityDates(
    const std::vector<std::uint8_t>& certificateData);

}  // namespace zorv::ferrule

template <>
struct std::hash<zorv::ferrule::Certificate> {
  std::size_t operator()(const zorv::ferrule::Certificate& c) const noexcept;
};
