// A credential's certificate as the platform sends it, turned into the
// certificate, public-key and private-key objects, whose values are then
// read out as a host reads them.
//
// Input: flags:u8 id:text certificate_type:text, then the DER certificate
// (the rest). flags bit0: tag the objects with an account; bit1: send the
// certificate twice, as a chain.
#include <cstdint>
#include <string>

#include "common/encoding.h"
#include "fuzz/support/fuzz_input.h"
#include "zorvkey/abi/marshal.h"
#include "zorvkey/remote/types.h"
#include "zorvkey/service/service_impl.h"
#include "zorvkey/types/object.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zorv::fuzz::LogEverythingNowhere();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  fuzz::Input in(data, size);
  const std::uint8_t flags = in.Byte();
  remote::GetCertificateInfoResponse details;
  details.id = in.Text();
  details.certificateType = in.Text();
  const std::string_view rest = in.Rest();
  const Bytes der(rest.begin(), rest.end());

  // The parser on its own: what it accepts it must take whole.
  auto parsed = types::ParseCertificate(der);

  details.cert.certificates = {Base64Encode(der)};
  if ((flags & 2) != 0) details.cert.certificates.push_back(details.cert.certificates.front());
  const bool tagged = (flags & 1) != 0;
  auto objects = service::parseSingleCertificate(details, tagged ? "prod" : "", tagged ? "alice" : "");
  if (!objects.ok()) return 0;
  // A credential is its certificate and both its keys, built only from a
  // certificate the parser accepted; the certificate object holds the bytes
  // the platform sent.
  if (!parsed.ok() || objects->size() != 3) __builtin_trap();
  const types::AttrValue* value = nullptr;
  for (const auto& a : (*objects)[0]->Attributes()) {
    if (a.Type == CKA_VALUE) {
      value = &a.V;
      break;
    }
  }
  if (value == nullptr || abi::ToCByteArray(*value) != der) __builtin_trap();
  for (const auto& o : *objects) {
    for (const auto& a : o->Attributes()) (void)abi::ToCByteArray(a.V);
  }
  return 0;
}
