// The library, slot, token and session information records, as the C
// boundary copies them into the host's structures.
#pragma once

#include <cstdint>
#include <string>

namespace zorv::types {

// One byte per part, so a version written 2.40 is Major 2 and Minor 40, not 4.
struct Version {
  std::uint8_t Major = 0;
  std::uint8_t Minor = 0;
};

// ManufacturerID and LibraryDescription have no padding or length limit here, while the matching
// CK_INFO fields are 32 characters wide, filled with blanks and not null-terminated.
struct Info {
  Version CryptokiVersion;
  std::string ManufacturerID;
  std::uint64_t Flags = 0;
  std::string LibraryDescription;
  Version LibraryVersion;
};

struct SlotInfo {
  std::string SlotDescription;
  std::string ManufacturerID;
  std::uint64_t Flags = 0;
  Version HardwareVersion;
  Version FirmwareVersion;
};

struct TokenInfo {
  std::string Label;
  std::string ManufacturerID;
  std::string Model;
  std::string SerialNumber;
  std::uint64_t Flags = 0;
  // In PKCS#11 a maximum of 0 is CK_EFFECTIVELY_INFINITE, so a record left at its defaults
  // announces no session limit.
  std::uint64_t MaxSessionCount = 0;
  std::uint64_t SessionCount = 0;
  std::uint64_t MaxRwSessionCount = 0;
  std::uint64_t RwSessionCount = 0;
  std::uint64_t MaxPinLen = 0;
  std::uint64_t MinPinLen = 0;
  // Zero is a real amount here; PKCS#11 reports an unknown one as CK_UNAVAILABLE_INFORMATION.
  std::uint64_t TotalPublicMemory = 0;
  std::uint64_t FreePublicMemory = 0;
  std::uint64_t TotalPrivateMemory = 0;
  std::uint64_t FreePrivateMemory = 0;
  Version HardwareVersion;
  Version FirmwareVersion;
  std::string UTCTime;
};

struct SessionInfo {
  std::uint64_t SlotID = 0;
  std::uint64_t State = 0;
  std::uint64_t Flags = 0;
  std::uint64_t DeviceError = 0;
};

}  // namespace zorv::types
