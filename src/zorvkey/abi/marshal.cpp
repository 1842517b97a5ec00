/*
 * Moves values between the raw C structures of a PKCS#11 host and the module's own types. On the
 * way in, templates, mechanism parameters and byte strings are checked for length and copied, so
 * later work does not depend on host memory. On the way out, FillTemplate turns typed values into
 * bytes through ToCByteArray, while DeliverOutput handles whole results. Both answer a null buffer
 * with the size needed. Failures are reported as PKCS#11 return codes, except in attribute
 * conversion, which logs a warning and leaves the value unset.
 */
#include "zorvkey/abi/marshal.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>

#include "log/log.h"

namespace zorv::abi {

using types::Attribute;
using types::ValueClass;

// The attribute table decides how the bytes are read. Type is set before any check, so an
// attribute without a usable value still tells which one was asked for.
types::Attribute ConvertCKAttr(const CK_ATTRIBUTE& a) {
  Attribute out;
  out.Type = a.type;
  const types::AttributeType* row = types::FindAttributeType(a.type);
  std::string_view name = row ? row->Name : std::string_view{};
  if (a.pValue == nullptr) {
    log::Warnf("attribute pValue is nil, attribute_id={} attribute_name={}", a.type, name);
    return out;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(a.pValue);
  switch (row ? row->DataType : ValueClass::kNone) {
    case ValueClass::kBool:
      if (a.ulValueLen < 1) break;
      // Only 0x01 counts as true; any other byte, 0xFF included, is false.
      out.V = bytes[0] == 0x01;
      return out;
    case ValueClass::kUnsigned: {
      if (a.ulValueLen < sizeof(std::uint64_t)) break;
      std::uint64_t v = 0;
      // Copied because the host's pointer may not be aligned for a 64-bit read. Bytes beyond the
      // first eight are ignored.
      std::memcpy(&v, bytes, sizeof v);
      out.V = v;
      return out;
    }
    case ValueClass::kText:
      out.V = std::string(reinterpret_cast<const char*>(bytes), a.ulValueLen);
      return out;
    case ValueClass::kBytes:
      out.V = Bytes(bytes, bytes + a.ulValueLen);
      return out;
    default:
      log::Warnf("attribute data type is unknown or invalid, attribute_id={} attribute_name={}", a.type, name);
      return out;
  }
  // Never read past what the host passed: a short value counts as absent.
  log::Warnf("attribute value shorter than its type, attribute_id={} attribute_name={} length={}", a.type,
             name, a.ulValueLen);
  return out;
}

// Keeps the template's order and gives one result per entry, including those without a value.
std::vector<types::Attribute> AttrsFromTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  std::vector<Attribute> out;
  if (tmpl == nullptr || count == 0) return out;
  std::vector<CK_ATTRIBUTE> copy(tmpl, tmpl + count);
  out.reserve(copy.size());
  for (const CK_ATTRIBUTE& a : copy) out.push_back(ConvertCKAttr(a));
  return out;
}

std::array<char, 8> CDate(const types::DateTime& t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time.time_since_epoch()).count();
  // Adding the offset first makes gmtime_r yield the date in the value's own zone. For example,
  // 23:30 UTC on 1 March 2024 with an offset of 60 minutes becomes 00:30 on 2 March, giving
  // "20240302".
  std::time_t local = static_cast<std::time_t>(secs + t.offset_minutes * 60);
  std::tm tm{};
  gmtime_r(&local, &tm);
  std::string year = std::to_string(tm.tm_year + 1900);
  // Longer years are cut to four characters and shorter ones padded below, so exactly eight
  // characters reach the memcpy.
  if (year.size() > 4) year.resize(4);
  std::string text = fmt::format("{:>4}{:02}{:02}", year, tm.tm_mon + 1, tm.tm_mday);
  std::array<char, 8> out{};
  std::memcpy(out.data(), text.data(), out.size());
  return out;
}

// An unset value and a double both give no bytes, which FillTemplate reports as length 0. Integers
// always take eight bytes, lowest first: 0x0102 becomes 02 01 and six zeros.
Bytes ToCByteArray(const types::AttrValue& v) {
  struct Visitor {
    Bytes operator()(std::monostate) const { return {}; }
    Bytes operator()(const std::string& s) const { return ToBytes(s); }
    Bytes operator()(const Bytes& b) const { return b; }
    Bytes operator()(bool b) const { return Bytes{static_cast<std::uint8_t>(b ? 1 : 0)}; }
    Bytes operator()(std::uint64_t x) const { return LittleEndian(x); }
    Bytes operator()(std::int64_t x) const { return LittleEndian(static_cast<std::uint64_t>(x)); }
    Bytes operator()(double) const { return {}; }
    Bytes operator()(const types::DateTime& d) const {
      auto date = CDate(d);
      return Bytes(date.begin(), date.end());
    }
    static Bytes LittleEndian(std::uint64_t x) {
      Bytes b(8);
      for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(x >> (8 * i));
      return b;
    }
  };
  return std::visit(Visitor{}, v);
}

CK_RV FillTemplate(CK_ATTRIBUTE* tmpl, CK_ULONG count, const std::vector<types::Attribute>& reply) {
  // Each slot walks the reply list from its start: entries not held that
  // stand before the slot's match (or anywhere, without a match) report
  // CKR_ATTRIBUTE_TYPE_INVALID; the code set last is the result. Computed
  // without walking the list once per slot.
  std::size_t first_invalid = reply.size();
  std::map<CK_ATTRIBUTE_TYPE, std::size_t> first_valid;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    if (!reply[i].Valid) {
      first_invalid = std::min(first_invalid, i);
    } else {
      // emplace keeps the earliest index when a type occurs twice, as a walk from the start would.
      first_valid.emplace(reply[i].Type, i);
    }
  }
  CK_RV result = CKR_OK;
  for (CK_ULONG k = 0; k < count; ++k) {
    CK_ATTRIBUTE& slot = tmpl[k];
    auto it = first_valid.find(slot.type);
    std::size_t match = it == first_valid.end() ? reply.size() : it->second;
    // With a reply of A held, B not held, C held, first_invalid is 1. A slot for C matches at 2
    // and sets the code, yet its value is still delivered below; a slot for A matches at 0 and
    // does not.
    if (first_invalid < match) result = CKR_ATTRIBUTE_TYPE_INVALID;
    if (match == reply.size()) {
      // Not held, or a type the table does not know.
      slot.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      result = CKR_ATTRIBUTE_TYPE_INVALID;
      // One bad slot does not stop the loop, so the remaining slots are still filled. A later
      // success never resets result to CKR_OK.
      continue;
    }
    Bytes value = ToCByteArray(reply[match].V);
    if (value.empty()) {
      slot.ulValueLen = 0;
      log::Warnf("pkcs11 attribute is empty, attribute_id={} attribute_name={}", slot.type,
                 types::AttributeName(slot.type));
      continue;
    }
    // A null pValue is a size query, so only the length is written.
    if (slot.pValue == nullptr) {
      slot.ulValueLen = value.size();
      continue;
    }
    if (slot.ulValueLen < value.size()) {
      slot.ulValueLen = value.size();
      result = CKR_BUFFER_TOO_SMALL;
      continue;
    }
    std::memcpy(slot.pValue, value.data(), value.size());
    slot.ulValueLen = value.size();
  }
  return result;
}

namespace {

bool IsSigningPSS(CK_MECHANISM_TYPE t) {
  switch (t) {
    case CKM_RSA_PKCS_PSS: case CKM_SHA1_RSA_PKCS_PSS: case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS: case CKM_SHA512_RSA_PKCS_PSS: case CKM_SHA224_RSA_PKCS_PSS:
    case CKM_SHA3_256_RSA_PKCS_PSS: case CKM_SHA3_384_RSA_PKCS_PSS: case CKM_SHA3_512_RSA_PKCS_PSS:
    case CKM_SHA3_224_RSA_PKCS_PSS:
      return true;
    default:
      return false;
  }
}

// Used for verification only. The SHA-3 variants are not listed, so for them VerifyMechanismFromC
// reaches its last check, which accepts no parameter.
bool IsVerifyPSS(CK_MECHANISM_TYPE t) {
  switch (t) {
    case CKM_RSA_PKCS_PSS: case CKM_SHA1_RSA_PKCS_PSS: case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS: case CKM_SHA512_RSA_PKCS_PSS: case CKM_SHA224_RSA_PKCS_PSS:
      return true;
    default:
      return false;
  }
}

// The caller must already have checked that p holds a full structure. Copying it avoids relying on
// the host's alignment.
types::PSSParams ReadPSS(const void* p) {
  CK_RSA_PKCS_PSS_PARAMS raw;
  std::memcpy(&raw, p, sizeof raw);
  return types::PSSParams{raw.hashAlg, raw.mgf, raw.sLen};
}

}  // namespace

CK_RV ParameterFromCParam(CK_MECHANISM_TYPE type, const void* param, CK_ULONG param_len,
                          types::MechanismParameter* out) {
  *out = std::monostate{};
  // No parameter is not an error here: *out stays empty, as it also does for mechanisms that have
  // no case below.
  if (param == nullptr) return CKR_OK;
  if (IsSigningPSS(type)) {
    log::Debugf("parsing PSS params");
    // A shorter structure would make us read past the host's memory; any
    // other length is not this structure.
    if (param_len != sizeof(CK_RSA_PKCS_PSS_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
    types::PSSParams pss = ReadPSS(param);
    log::Debugf("Successfully parsed PSS params: types.PSSParams{{HashAlg:0x{:x}, MGF:0x{:x}, SaltLength:0x{:x}}}",
                pss.HashAlg, pss.MGF, pss.SaltLength);
    *out = pss;
    return CKR_OK;
  }
  if (type == CKM_EDDSA) {
    log::Debugf("GetEddsaAlgoType() called");
    // Only the first byte is read, so a parameter of any length from 1 up is accepted and the
    // context stays empty.
    if (param_len < 1) return CKR_OK;
    std::uint8_t ph = *static_cast<const std::uint8_t*>(param);
    bool flag = ph == 0x01 || ph == 0x31;
    log::Debugf("GetEddsaAlgoType() ph flag is {}", flag);
    *out = types::EddsaParams{flag, {}};
    return CKR_OK;
  }
  return CKR_OK;
}

// Stricter than ParameterFromCParam: the parameter must have exactly the form its mechanism takes.
// Type and length are filled in before the checks, so they are present even when rv reports a
// rejection.
VerifyMechanism VerifyMechanismFromC(const CK_MECHANISM* mech) {
  VerifyMechanism out;
  if (mech == nullptr) {
    out.rv = CKR_ARGUMENTS_BAD;
    return out;
  }
  CK_MECHANISM m = *mech;
  out.type = m.mechanism;
  out.param_len = m.ulParameterLen;
  if (IsVerifyPSS(m.mechanism)) {
    if (m.pParameter == nullptr || m.ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS)) {
      out.rv = CKR_MECHANISM_PARAM_INVALID;
      return out;
    }
    out.param = ReadPSS(m.pParameter);
    return out;
  }
  if (m.mechanism == CKM_EDDSA) {
    if (m.pParameter == nullptr) {
      if (m.ulParameterLen != 0) out.rv = CKR_MECHANISM_PARAM_INVALID;
      return out;
    }
    if (m.ulParameterLen != sizeof(CkEddsaParams)) {
      out.rv = CKR_MECHANISM_PARAM_INVALID;
      return out;
    }
    CkEddsaParams raw;
    std::memcpy(&raw, m.pParameter, sizeof raw);
    bool ph = false;
    if (raw.phFlag == 0x00) {
      ph = false;
    } else if (raw.phFlag == 0x01 || raw.phFlag == 0x31) {
      ph = true;
    } else {
      out.rv = CKR_MECHANISM_PARAM_INVALID;
      return out;
    }
    // A context may be 255 bytes at most. A null pointer is accepted only with length 0.
    if (raw.ulContextDataLen >= 256 || (raw.ulContextDataLen > 0 && raw.pContextData == nullptr)) {
      out.rv = CKR_MECHANISM_PARAM_INVALID;
      return out;
    }
    types::EddsaParams params{ph, {}};
    if (raw.ulContextDataLen > 0) params.ContextData.assign(raw.pContextData, raw.pContextData + raw.ulContextDataLen);
    out.param = std::move(params);
    return out;
  }
  if (m.pParameter != nullptr || m.ulParameterLen != 0) out.rv = CKR_MECHANISM_PARAM_INVALID;
  return out;
}

// Length 0 succeeds whatever the pointer is, and a null pointer is reported before an excessive
// length. On failure *out is left empty.
CK_RV PlainCopy(const CK_BYTE* p, CK_ULONG len, Bytes* out) {
  out->clear();
  if (len == 0) return CKR_OK;
  if (p == nullptr) return CKR_FUNCTION_FAILED;
  if (len > kMaxByteStringLen) return CKR_DATA_LEN_RANGE;
  out->assign(p, p + len);
  return CKR_OK;
}

CK_RV CopyCBytes(const CK_BYTE* p, CK_ULONG len, CK_RV range_code, Bytes* out) {
  out->clear();
  // Here the length is checked before the pointer, so a null pointer with an excessive length
  // gives range_code, the caller's choice of error.
  if (len > kMaxByteStringLen) return range_code;
  if (p == nullptr) return len == 0 ? CKR_OK : CKR_ARGUMENTS_BAD;
  if (len == 0) return CKR_OK;
  out->assign(p, p + len);
  return CKR_OK;
}

// A size query and a real delivery both return CKR_OK; delivered tells them apart and is true only
// once the bytes are copied. out_len must not be null.
CK_RV DeliverOutput(const Bytes& result, CK_BYTE* out, CK_ULONG* out_len, bool* delivered) {
  *delivered = false;
  if (out == nullptr) {
    *out_len = result.size();
    return CKR_OK;
  }
  if (result.empty()) {
    *out_len = 0;
    return CKR_FUNCTION_FAILED;
  }
  // The result is not copied in part; the host gets the needed length and can call again.
  if (*out_len < result.size()) {
    *out_len = result.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(out, result.data(), result.size());
  *out_len = result.size();
  *delivered = true;
  return CKR_OK;
}

// Fills a fixed-width field without a terminator: "abc" at width 5 becomes "abc" and two spaces.
// Longer text is cut at width bytes.
void CopyPadded(CK_UTF8CHAR* dst, std::size_t width, std::string_view text) {
  std::size_t n = std::min(width, text.size());
  std::memcpy(dst, text.data(), n);
  std::memset(dst + n, ' ', width - n);
}

}  // namespace zorv::abi
