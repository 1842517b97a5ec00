/*
 * Reads and writes DER elements. Reading works on a view that is shortened from the front, so a
 * caller walks a sequence by repeated calls and then checks that nothing is left; the contents
 * returned are views into the caller's buffer, which must outlive them. Writing builds the content
 * first and wraps it in tag and length last, because the length depends on the finished content.
 * The ECDSA conversions are built from both sides.
 */
#include "der/der.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace zorv::der {

std::string OidText(const Oid& oid) {
  std::string out;
  for (std::size_t i = 0; i < oid.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(oid[i]);
  }
  return out;
}

Bytes OidDer(const Oid& oid) {
  Bytes body;
  // Collects groups of seven bits, lowest first, then writes them in reverse with the high bit set
  // on all but the last: 840 becomes 0x86 0x48.
  auto base128 = [&body](std::uint64_t v) {
    Bytes tmp;
    do {
      tmp.push_back(static_cast<std::uint8_t>(v & 0x7F));
      v >>= 7;
    } while (v != 0);
    for (std::size_t i = tmp.size(); i-- > 0;) body.push_back(static_cast<std::uint8_t>(tmp[i] | (i ? 0x80 : 0)));
  };
  if (oid.size() >= 2) {
    // The first two arcs share one number: 1.2 becomes 1 * 40 + 2 = 42. The sum is done in 64 bits
    // so that a large second arc can't overflow.
    base128(std::uint64_t{oid[0]} * 40 + oid[1]);
    for (std::size_t i = 2; i < oid.size(); ++i) base128(oid[i]);
  } else if (oid.size() == 1) {
    base128(std::uint64_t{oid[0]} * 40);
  }
  return Tlv(kObjectIdentifier, body);
}

Result<Oid> ParseOid(ByteView der) {
  if (der.empty()) return Error("zero length OBJECT IDENTIFIER");
  std::vector<std::uint64_t> values;
  std::uint64_t v = 0;
  bool fresh = true;
  for (std::uint8_t b : der) {
    // A number that starts with 0x80 has a leading group of zero bits, which a minimal encoding
    // leaves out.
    if (fresh && b == 0x80) return Error("base 128 integer is not minimally encoded");
    // Tested before the shift: v is then at most 0x1FFFFFF, so seven more bits still fit 32, and
    // the narrowing casts below lose nothing.
    if (v > (0xFFFFFFFFull >> 7)) return Error("base 128 integer too large");
    v = (v << 7) | (b & 0x7Fu);
    fresh = (b & 0x80) == 0;
    if (fresh) {
      values.push_back(v);
      v = 0;
    }
  }
  if (!fresh) return Error("truncated base 128 integer");
  Oid oid;
  // There is at least one value, since the input is not empty and its last byte ended a number. 42
  // splits into 1 and 2; from 80 up the first arc is 2 and the second may exceed 39, so 1079 gives
  // 2.999.
  std::uint64_t first = values.front();
  if (first < 80) {
    oid.push_back(static_cast<std::uint32_t>(first / 40));
    oid.push_back(static_cast<std::uint32_t>(first % 40));
  } else {
    oid.push_back(2);
    oid.push_back(static_cast<std::uint32_t>(first - 80));
  }
  for (std::size_t k = 1; k < values.size(); ++k) oid.push_back(static_cast<std::uint32_t>(values[k]));
  return oid;
}

// The view moves on only after the whole element has been checked, so a failure leaves `in` where
// it was.
Result<Element> ReadElement(ByteView& in) {
  std::size_t i = 0;
  if (in.empty()) return Error("data truncated");
  std::uint32_t tag = in[i++];
  // Five set low bits mean that the tag number follows in further bytes, the last with a clear
  // high bit. All such tags become kHighTag, which is above any one-byte tag and so never matches
  // an expected one.
  if ((tag & 0x1F) == 0x1F) {
    tag = kHighTag;
    for (bool first = true;; first = false) {
      if (i >= in.size()) return Error("data truncated");
      std::uint8_t b = in[i++];
      if (first && b == 0x80) return Error("tag number is not minimally encoded");
      if ((b & 0x80) == 0) break;
    }
  }
  if (i >= in.size()) return Error("data truncated");
  std::size_t len = in[i++];
  if (len == 0x80) return Error("indefinite length found (not DER)");
  // Long form: the low seven bits count the length bytes, so 0x82 0x01 0x00 means 256. The count
  // limit keeps the shifts from overflowing size_t.
  if (len > 0x80) {
    std::size_t count = len & 0x7F;
    if (count > sizeof(std::size_t)) return Error("length too large");
    len = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (i >= in.size()) return Error("data truncated");
      if (k == 0 && in[i] == 0) return Error("superfluous leading zeros in length");
      len = (len << 8) | in[i++];
    }
    if (len < 0x80) return Error("non-minimal length");
  }
  // Compares with what is left instead of adding i + len, which could wrap round for a huge
  // length.
  if (len > in.size() - i) return Error("data truncated");
  Element e{tag, in.subspan(i, len)};
  in = in.subspan(i + len);
  return e;
}

// On a tag mismatch the element has already been taken off `in`, so the caller can't retry it with
// another tag.
Result<ByteView> ReadExpected(ByteView& in, std::uint8_t tag, const char* what) {
  auto e = ReadElement(in);
  if (!e) return e.error();
  if (e->tag != tag) return Error(fmt::format("tags don't match: expected {} (tag {}), found tag {}", what, tag, e->tag));
  return e->content;
}

Result<ByteView> ReadWhole(ByteView in, std::uint8_t tag, const char* what) {
  auto content = ReadExpected(in, tag, what);
  if (!content) return content.error();
  if (!in.empty()) return Error(fmt::format("trailing data after the {}", what));
  return content;
}

// The number zero comes back as an empty view, not as one zero byte.
Result<ByteView> UnsignedIntegerValue(ByteView content, const char* name) {
  if (content.empty()) return Error(fmt::format("empty integer {}", name));
  if ((content.front() & 0x80) != 0) return Error(fmt::format("negative integer {}", name));
  while (!content.empty() && content.front() == 0) content = content.subspan(1);
  return content;
}

namespace {

// Lengths below 128 take one byte; larger ones take a count byte and then the big-endian length,
// so 300 becomes 0x82 0x01 0x2C.
void AppendLength(Bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  Bytes be;
  for (std::size_t v = n; v != 0; v >>= 8) be.insert(be.begin(), static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(0x80 | be.size()));
  out.insert(out.end(), be.begin(), be.end());
}

}  // namespace

Bytes Tlv(std::uint8_t tag, ByteView content) {
  Bytes out{tag};
  AppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Sequence(std::initializer_list<Bytes> elements) {
  Bytes body;
  for (const Bytes& e : elements) body.insert(body.end(), e.begin(), e.end());
  return Tlv(kSequence, body);
}

Bytes Integer(std::uint64_t value) {
  std::array<std::uint8_t, 8> be{};
  for (std::size_t i = 0; i < be.size(); ++i) be[7 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  return UnsignedInteger(be);
}

Bytes UnsignedInteger(ByteView big_endian) {
  // Leading zeros go first, then one returns if the top bit is set: a lone 0x80 is written as 02
  // 02 00 80, and zero or empty input as 02 01 00.
  auto first = std::find_if(big_endian.begin(), big_endian.end(), [](std::uint8_t b) { return b != 0; });
  Bytes content(first, big_endian.end());
  // Unsigned values keep a clear sign bit; zero is one zero byte.
  if (content.empty() || (content.front() & 0x80) != 0) content.insert(content.begin(), 0x00);
  return Tlv(kInteger, content);
}

Bytes AlgorithmIdentifier(const Oid& algorithm) { return Sequence({OidDer(algorithm), Bytes{kNull, 0x00}}); }

Result<Bytes> EcdsaRawToSig(ByteView raw) {
  if (raw.empty() || raw.size() % 2 != 0) {
    return Error(fmt::format("an ECDSA signature of {} bytes is not r and s of one size", raw.size()));
  }
  const std::size_t half = raw.size() / 2;
  return Sequence({UnsignedInteger(raw.first(half)), UnsignedInteger(raw.subspan(half))});
}

// `sig` is this function's own view, so reading from it shortens only the local copy.
Result<Bytes> EcdsaSigToRaw(ByteView sig, std::size_t size) {
  auto seq = ReadExpected(sig, kSequence, "SEQUENCE");
  if (!seq) return seq.error();
  if (!sig.empty()) return Error("trailing data after the signature");
  ByteView body = *seq;
  Bytes raw(2 * size, 0);
  std::array<const char*, 2> names = {"r", "s"};
  for (std::size_t k = 0; k < 2; ++k) {
    auto content = ReadExpected(body, kInteger, "INTEGER");
    if (!content) return content.error();
    auto value = UnsignedIntegerValue(*content, names[k]);
    if (!value) return value.error();
    if (value->size() > size) return Error(fmt::format("{} is longer than the curve's {} bytes", names[k], size));
    // Value k is placed to end at (k + 1) * size: with size 32, a 31-byte r starts at offset 1.
    // The bytes before it stay zero from the buffer's initialisation.
    std::copy(value->begin(), value->end(), raw.begin() + static_cast<std::ptrdiff_t>((k + 1) * size - value->size()));
  }
  if (!body.empty()) return Error("trailing data in the signature");
  return raw;
}

}  // namespace zorv::der
