// How values cross the C boundary: templates, attribute read-back,
// mechanism parameters, byte strings, output buffers and fixed-width text.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "zorvkey/types/attribute.h"
#include "zorvkey/types/mechanism.h"
#include "zorvkey/types/pkcs11.h"

namespace zorv::abi {

// Lengths above this are refused; hosts never pass more than 2 GiB.
inline constexpr CK_ULONG kMaxByteStringLen = 0x7FFFFFFF;

// CK_EDDSA_PARAMS as laid out on a 64-bit platform.
struct CkEddsaParams {
  CK_BBOOL phFlag;
  CK_ULONG ulContextDataLen;
  CK_BYTE_PTR pContextData;
};
static_assert(sizeof(CkEddsaParams) == 24);

// One CK_ATTRIBUTE to an Attribute (Valid is false).
types::Attribute ConvertCKAttr(const CK_ATTRIBUTE& a);
// A host template to attributes, in template order; empty for NULL or 0.
std::vector<types::Attribute> AttrsFromTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count);

// The host bytes of a stored value.
Bytes ToCByteArray(const types::AttrValue& v);
// YYYYMMDD of a point in time, in its own zone.
std::array<char, 8> CDate(const types::DateTime& t);

// Fills every slot of a C_GetAttributeValue template from the reply list
// and returns the call's result.
CK_RV FillTemplate(CK_ATTRIBUTE* tmpl, CK_ULONG count, const std::vector<types::Attribute>& reply);

// The signing parameter of a mechanism; CKR_OK or a refusal.
CK_RV ParameterFromCParam(CK_MECHANISM_TYPE type, const void* param, CK_ULONG param_len,
                          types::MechanismParameter* out);

struct VerifyMechanism {
  CK_RV rv = CKR_OK;
  CK_MECHANISM_TYPE type = 0;
  types::MechanismParameter param;
  CK_ULONG param_len = 0;
};
VerifyMechanism VerifyMechanismFromC(const CK_MECHANISM* mech);

// The data of C_Sign/C_Digest and their update parts.
CK_RV PlainCopy(const CK_BYTE* p, CK_ULONG len, Bytes* out);
// The data and signatures of verification, refused with range_code when
// too long.
CK_RV CopyCBytes(const CK_BYTE* p, CK_ULONG len, CK_RV range_code, Bytes* out);

// The output-buffer convention of C_Sign, C_SignFinal, C_Digest and
// C_DigestFinal. *delivered is set when the bytes were copied out.
CK_RV DeliverOutput(const Bytes& result, CK_BYTE* out, CK_ULONG* out_len, bool* delivered);

// Blank-padded, cut at the width, no terminator.
void CopyPadded(CK_UTF8CHAR* dst, std::size_t width, std::string_view text);

}  // namespace zorv::abi
