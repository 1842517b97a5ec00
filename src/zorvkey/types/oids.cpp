/*
 * Turns object identifiers into dotted text and into complete DER elements, tag and length
 * included. The two functions are independent and keep no state.
 */
#include "zorvkey/types/oids.h"

namespace zorv::types {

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
  auto base128 = [&body](std::uint64_t v) {
    Bytes tmp;
    do {
      tmp.push_back(static_cast<std::uint8_t>(v & 0x7F));
      v >>= 7;
    } while (v != 0);
    // Groups were collected lowest first, so they go out reversed, with the high bit on all but
    // the last: 840 gives 0x86 0x48.
    for (std::size_t i = tmp.size(); i-- > 0;) body.push_back(static_cast<std::uint8_t>(tmp[i] | (i ? 0x80 : 0)));
  };
  if (oid.size() >= 2) {
    // DER joins the first two arcs: 1.2 becomes 42.
    base128(std::uint64_t{oid[0]} * 40 + oid[1]);
    for (std::size_t i = 2; i < oid.size(); ++i) base128(oid[i]);
  } else if (oid.size() == 1) {
    base128(std::uint64_t{oid[0]} * 40);
  }
  Bytes out{0x06};
  if (body.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(body.size()));
  } else {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(body.size()));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace zorv::types
