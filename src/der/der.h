// DER, as far as the system needs it: reading elements with definite,
// minimal lengths, writing them, object identifiers, and the ECDSA
// signature value (SEQUENCE of r and s) beside the r || s form PKCS#11
// uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/result.h"

namespace zorv::der {

using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kObjectIdentifier = 0x06;
inline constexpr std::uint8_t kSequence = 0x30;

// --- Object identifiers ------------------------------------------------------

using Oid = std::vector<std::uint32_t>;

// "1.2.840.10045.3.1.7"
std::string OidText(const Oid& oid);
// The whole OBJECT IDENTIFIER element: tag, length, arcs.
Bytes OidDer(const Oid& oid);
// The arcs of an OBJECT IDENTIFIER's content; every arc fits 32 bits.
Result<Oid> ParseOid(ByteView content);

// --- Reading -------------------------------------------------------------------

struct Element {
  std::uint32_t tag = 0;  // the identifier byte; kHighTag for high tag numbers
  ByteView content;
};
// High tag numbers are only skipped over, never expected.
inline constexpr std::uint32_t kHighTag = 0x100;

// Reads one element off the front of `in`. Failures: "data truncated",
// "indefinite length found (not DER)", "length too large",
// "superfluous leading zeros in length", "non-minimal length",
// "tag number is not minimally encoded".
Result<Element> ReadElement(ByteView& in);
// The same, of the given tag ("tags don't match: expected <what> (tag n),
// found tag m" otherwise).
Result<ByteView> ReadExpected(ByteView& in, std::uint8_t tag, const char* what);
// The content of one element of the given tag that fills `in` exactly.
Result<ByteView> ReadWhole(ByteView in, std::uint8_t tag, const char* what);
// A non-negative INTEGER's content without its leading zero bytes; `name`
// names it in the error ("empty integer r", "negative integer r").
Result<ByteView> UnsignedIntegerValue(ByteView content, const char* name);

// --- Writing -------------------------------------------------------------------

Bytes Tlv(std::uint8_t tag, ByteView content);
Bytes Sequence(std::initializer_list<Bytes> elements);
// The INTEGER of a non-negative value.
Bytes Integer(std::uint64_t value);
// The INTEGER of an unsigned big-endian number of any length.
Bytes UnsignedInteger(ByteView big_endian);
// AlgorithmIdentifier { algorithm, NULL }.
Bytes AlgorithmIdentifier(const Oid& algorithm);

// --- ECDSA signatures ------------------------------------------------------

// ECDSA-Sig-Value { r, s } from r || s (two halves of equal length).
Result<Bytes> EcdsaRawToSig(ByteView raw);
// r || s, each left-padded to `size` bytes, from an ECDSA-Sig-Value that
// fills the input exactly.
Result<Bytes> EcdsaSigToRaw(ByteView sig, std::size_t size);

}  // namespace zorv::der
