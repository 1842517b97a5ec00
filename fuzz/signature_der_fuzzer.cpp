// The DER around remote signatures: the DigestInfo a host hands over for a
// raw PKCS#1 v1.5 signature, the platform's ECDSA signature turned into
// r and s, and the RSASSA-PSS parameters built from a host's PSS values.
//
// Input: mode:u8, then for mode 0 the DigestInfo (rest); mode 1 the curve
// size index:u8 and the signature (rest); mode 2 hash:varint mgf:varint
// salt:varint.
#include <cstdint>

#include "common/encoding.h"
#include "fuzz/support/fuzz_input.h"
#include "zorvkey/service/signing.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zorv::fuzz::LogEverythingNowhere();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  fuzz::Input in(data, size);
  switch (in.Byte() % 3) {
    case 0: {
      std::string_view rest = in.Rest();
      (void)service::parseDigestInfo(Bytes(rest.begin(), rest.end()));
      break;
    }
    case 1: {
      // P-224, P-256, P-384, P-521 and the brainpool sizes; 0 and 1 as the
      // degenerate ends.
      static constexpr std::size_t kSizes[] = {28, 32, 48, 66, 64, 0, 1};
      std::size_t byte_size = kSizes[in.Byte() % std::size(kSizes)];
      std::string_view rest = in.Rest();
      auto raw = service::ecdsaSignatureToRaw(Bytes(rest.begin(), rest.end()), byte_size);
      // PKCS#11 hands out r and s at the curve's size, whatever came in.
      if (raw.ok() && raw->size() != 2 * byte_size) __builtin_trap();
      break;
    }
    default: {
      CK_MECHANISM_TYPE hash = in.Varint();
      CK_RSA_PKCS_MGF_TYPE mgf = in.Varint();
      CK_ULONG salt = in.Varint();
      auto params = service::buildPSSParamsBase64(hash, mgf, salt);
      if (params.ok() && !Base64Decode(*params)) __builtin_trap();
      break;
    }
  }
  return 0;
}
