/*
 * Checks the conversions between the C structures of the PKCS#11 interface and the module's own
 * types, in both directions. Templates, mechanism parameters and byte strings go in; attribute
 * values, dates, results and padded text fields come out. The tests call the conversion functions
 * directly on local buffers, without a session or an initialised module. Null pointers and wrong
 * lengths get much of the attention, because the return code and the length written back are what
 * a host uses to decide its next call.
 */
#include "zorvkey/abi/marshal.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zorv::abi {
namespace {

using types::Attribute;

// Argument order is type, buffer, buffer size, as in the C structure. The size is the capacity
// before a fill and the value's length after it.
CK_ATTRIBUTE Slot(CK_ATTRIBUTE_TYPE type, void* buf, CK_ULONG len) { return CK_ATTRIBUTE{type, buf, len}; }

TEST(FillTemplate, MissingAttributeReportsUnavailableAndTypeInvalid) {
  // Reply LABEL (valid), MODULUS (not held), ID (valid) for template
  // LABEL (buffer too small), MODULUS, ID.
  std::vector<Attribute> reply = {{CKA_LABEL, std::string("cred-1"), true},
                                  {CKA_MODULUS, {}, false},
                                  {CKA_ID, std::string("cred-1"), true}};
  // The label needs 6 bytes and gets 3. The modulus buffer holds a known text, so a write to it
  // would show.
  char label[3], modulus[8] = "keep", id[16];
  CK_ATTRIBUTE tmpl[] = {Slot(CKA_LABEL, label, 3), Slot(CKA_MODULUS, modulus, 8), Slot(CKA_ID, id, 16)};
  // The short label sets CKR_BUFFER_TOO_SMALL first, then the missing modulus replaces it. The
  // valid entry after them does not reset the code to CKR_OK.
  EXPECT_EQ(FillTemplate(tmpl, 3, reply), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(tmpl[0].ulValueLen, 6u);
  EXPECT_EQ(tmpl[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_STREQ(modulus, "keep");  // the bytes are not touched
  // The third entry is filled although two before it failed, so the loop doesn't stop at the first
  // error.
  EXPECT_EQ(tmpl[2].ulValueLen, 6u);
  EXPECT_EQ(std::string(id, 6), "cred-1");
}

TEST(FillTemplate, BufferTooSmallSetLastWins) {
  std::vector<Attribute> reply = {{CKA_MODULUS, {}, false}, {CKA_LABEL, std::string("cred-1"), true}};
  char modulus[4], label[2];
  CK_ATTRIBUTE tmpl[] = {Slot(CKA_MODULUS, modulus, 4), Slot(CKA_LABEL, label, 2)};
  // The same two failures in the opposite order give the other code. The missing modulus comes
  // first here, and the short label has the last word.
  EXPECT_EQ(FillTemplate(tmpl, 2, reply), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(tmpl[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(tmpl[1].ulValueLen, 6u);
}

TEST(FillTemplate, UnknownTypeIsUnavailable) {
  char buf[4];
  CK_ATTRIBUTE tmpl[] = {Slot(0x7777, buf, 4)};
  // The reply is empty, so a requested type with no matching entry is treated like one marked not
  // valid.
  EXPECT_EQ(FillTemplate(tmpl, 1, {}), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(tmpl[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

TEST(FillTemplate, LengthQueriesAndValueForms) {
  std::vector<Attribute> reply = {{CKA_CLASS, std::int64_t{3}, true},
                                  {CKA_TOKEN, true, true},
                                  {CKA_LABEL, std::string(""), true},
                                  {CKA_VALUE, Bytes{1, 2, 3}, true}};
  // The label has a null buffer but a length of 9. A null pointer makes it a length query whatever
  // the length says, and the 9 is replaced by 0.
  CK_ATTRIBUTE tmpl[] = {Slot(CKA_CLASS, nullptr, 0), Slot(CKA_TOKEN, nullptr, 0), Slot(CKA_LABEL, nullptr, 9),
                         Slot(CKA_VALUE, nullptr, 0)};
  EXPECT_EQ(FillTemplate(tmpl, 4, reply), CKR_OK);
  // The class is held as a signed 64-bit integer but leaves as a CK_ULONG, which takes 8 bytes
  // here.
  EXPECT_EQ(tmpl[0].ulValueLen, 8u);
  EXPECT_EQ(tmpl[1].ulValueLen, 1u);
  EXPECT_EQ(tmpl[2].ulValueLen, 0u);  // empty text: zero length, no error
  EXPECT_EQ(tmpl[3].ulValueLen, 3u);

  CK_ULONG cls = 0;
  CK_BBOOL token = 0;
  // Both buffers have exactly the size of the value, which is enough; no spare byte is needed.
  CK_ATTRIBUTE filled[] = {Slot(CKA_CLASS, &cls, sizeof cls), Slot(CKA_TOKEN, &token, 1)};
  EXPECT_EQ(FillTemplate(filled, 2, reply), CKR_OK);
  EXPECT_EQ(cls, 3u);
  EXPECT_EQ(token, CK_TRUE);
}

TEST(ConvertCKAttr, ConvertsByValueClass) {
  CK_BBOOL yes = 0x01, ascii_one = 0x31;
  CK_ULONG cls = CKO_PRIVATE_KEY;
  char label[] = "abc";
  CK_BYTE date[8] = {'2', '0', '2', '6', '0', '1', '0', '1'};
  EXPECT_EQ(std::get<bool>(ConvertCKAttr(Slot(CKA_TOKEN, &yes, 1)).V), true);
  // 0x31 is the character '1'. A boolean is true for the byte 1 and not simply for a non-zero
  // byte.
  EXPECT_EQ(std::get<bool>(ConvertCKAttr(Slot(CKA_TOKEN, &ascii_one, 1)).V), false);
  EXPECT_EQ(std::get<std::uint64_t>(ConvertCKAttr(Slot(CKA_CLASS, &cls, sizeof cls)).V), CKO_PRIVATE_KEY);
  EXPECT_EQ(std::get<std::string>(ConvertCKAttr(Slot(CKA_LABEL, label, 3)).V), "abc");
  // The buffer holds more than two characters, but the given length decides how many bytes are
  // taken.
  EXPECT_EQ(std::get<Bytes>(ConvertCKAttr(Slot(CKA_SUBJECT, label, 2)).V), (Bytes{'a', 'b'}));
  // Dates, classless and unknown types, NULL values and short values carry
  // no value.
  for (CK_ATTRIBUTE a : {Slot(CKA_START_DATE, date, 8), Slot(CKA_WRAP_TEMPLATE, date, 8), Slot(0x7777, date, 8),
                         Slot(CKA_LABEL, nullptr, 3), Slot(CKA_CLASS, &cls, 4), Slot(CKA_TOKEN, &yes, 0)}) {
    // The type is kept even when no value could be read, so later code can still tell which
    // attribute was asked for. A class of 4 bytes is among these, as it is shorter than a
    // CK_ULONG.
    Attribute got = ConvertCKAttr(a);
    EXPECT_EQ(got.Type, a.type);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(got.V)) << a.type;
    EXPECT_FALSE(got.Valid);
  }
  // The count of 3 is ignored when the template is null, so nothing is read.
  EXPECT_TRUE(AttrsFromTemplate(nullptr, 3).empty());
  CK_ATTRIBUTE dup[] = {Slot(CKA_LABEL, label, 3), Slot(CKA_LABEL, label, 1)};
  // Duplicates are passed on as they stand, neither merged nor refused.
  EXPECT_EQ(AttrsFromTemplate(dup, 2).size(), 2u);
}

TEST(CDate, WritesTheDateInItsOwnZone) {
  using namespace std::chrono;
  // 2026-03-06 23:30 UTC is already the 7th at +01:00.
  types::DateTime t{sys_days{year{2026} / 3 / 6} + hours{23} + minutes{30}, 60};
  // Adding the 60 minutes of offset to 23:30 gives 00:30 on the next day, so the offset has to be
  // applied before the date is taken.
  auto d = CDate(t);
  EXPECT_EQ(std::string(d.begin(), d.end()), "20260307");
  types::DateTime before_epoch{sys_days{year{1969} / 12 / 31}, 0};
  // The day before 1970-01-01 is a negative day count, which must still give a proper calendar
  // date.
  auto e = CDate(before_epoch);
  EXPECT_EQ(std::string(e.begin(), e.end()), "19691231");
}

TEST(SignParameters, PssAndEddsa) {
  CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
  types::MechanismParameter p;
  ASSERT_EQ(ParameterFromCParam(CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss, &p), CKR_OK);
  EXPECT_EQ(std::get<types::PSSParams>(p), (types::PSSParams{CKM_SHA256, CKG_MGF1_SHA256, 32}));
  // Only the structure's own length: shorter would be read past its end,
  // longer is some other structure.
  struct Padded {
    // The extra field gives the over-long lengths real memory behind the structure. A wrong
    // acceptance then shows as a wrong code and not as a stray read.
    CK_RSA_PKCS_PSS_PARAMS pss;
    CK_ULONG more;
  } padded{pss, 0};
  for (CK_ULONG len : {CK_ULONG{0}, CK_ULONG{16}, CK_ULONG{23}, CK_ULONG{25}, CK_ULONG{sizeof padded}}) {
    EXPECT_EQ(ParameterFromCParam(CKM_SHA256_RSA_PKCS_PSS, &padded, len, &p), CKR_MECHANISM_PARAM_INVALID) << len;
  }
  // On the signing side a null pointer means no parameter, and the length of 24 beside it is
  // ignored.
  ASSERT_EQ(ParameterFromCParam(CKM_SHA256_RSA_PKCS_PSS, nullptr, 24, &p), CKR_OK);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(p));
  // The low bit alone decides: 0x31 has it set and gives true, while 0x02 is non-zero but gives
  // false.
  for (auto [flag, ph] : {std::pair<CK_BYTE, bool>{0x01, true}, {0x31, true}, {0x00, false}, {0x02, false}}) {
    CkEddsaParams e{flag, 0, nullptr};
    ASSERT_EQ(ParameterFromCParam(CKM_EDDSA, &e, sizeof e, &p), CKR_OK);
    EXPECT_EQ(std::get<types::EddsaParams>(p).PhFlag, ph);
  }
  // ECDSA takes no parameter, so the structure is ignored and not refused. The variant held EdDSA
  // values from the loop, so this also shows that the old content is cleared.
  ASSERT_EQ(ParameterFromCParam(CKM_ECDSA, &pss, sizeof pss, &p), CKR_OK);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(p));
}

// Verification is stricter than signing: a parameter that doesn't belong to the mechanism is
// refused here, and a PSS mechanism must have one.
TEST(VerifyParameters, RefusedAndAcceptedForms) {
  CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
  // EdDSA allows a context of at most 255 bytes, so these two lie on either side of the limit.
  std::vector<CK_BYTE> ctx255(255, 'c'), ctx256(256, 'c');
  // The flag 0x02 is refused here, although the signing side reads it as false. null_ctx claims 4
  // bytes of context but has no pointer to them.
  CkEddsaParams ph2{0x02, 0, nullptr}, big{0x00, 256, ctx256.data()}, ok255{0x01, 255, ctx255.data()},
      null_ctx{0x00, 4, nullptr};
  struct Case {
    CK_MECHANISM m;
    CK_RV rv;
  };
  for (const Case& c : {
           Case{{CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss}, CKR_OK},
           Case{{CKM_SHA256_RSA_PKCS_PSS, nullptr, 0}, CKR_MECHANISM_PARAM_INVALID},
           Case{{CKM_SHA256_RSA_PKCS_PSS, &pss, 16}, CKR_MECHANISM_PARAM_INVALID},
           Case{{CKM_SHA256_RSA_PKCS, &pss, sizeof pss}, CKR_MECHANISM_PARAM_INVALID},
           Case{{CKM_SHA3_256_RSA_PKCS_PSS, &pss, sizeof pss}, CKR_MECHANISM_PARAM_INVALID},
           Case{{CKM_SHA256_RSA_PKCS, nullptr, 0}, CKR_OK},
           Case{{CKM_EDDSA, nullptr, 0}, CKR_OK},
           Case{{CKM_EDDSA, nullptr, 24}, CKR_MECHANISM_PARAM_INVALID},
           Case{{CKM_EDDSA, &ph2, 16}, CKR_MECHANISM_PARAM_INVALID},
           Case{{CKM_EDDSA, &ph2, sizeof ph2}, CKR_MECHANISM_PARAM_INVALID},
           Case{{CKM_EDDSA, &big, sizeof big}, CKR_MECHANISM_PARAM_INVALID},
           Case{{CKM_EDDSA, &null_ctx, sizeof null_ctx}, CKR_MECHANISM_PARAM_INVALID},
           Case{{CKM_EDDSA, &ok255, sizeof ok255}, CKR_OK},
       }) {
    EXPECT_EQ(VerifyMechanismFromC(&c.m).rv, c.rv) << std::hex << c.m.mechanism << " len " << c.m.ulParameterLen;
  }
  CK_MECHANISM ed{CKM_EDDSA, &ok255, sizeof ok255};
  auto got = VerifyMechanismFromC(&ed);
  EXPECT_TRUE(std::get<types::EddsaParams>(got.param).PhFlag);
  // The full context arrives, so a length at the limit is not cut.
  EXPECT_EQ(std::get<types::EddsaParams>(got.param).ContextData.size(), 255u);
  EXPECT_EQ(VerifyMechanismFromC(nullptr).rv, CKR_ARGUMENTS_BAD);
}

TEST(ByteStrings, PlainAndGuardedCopies) {
  CK_BYTE data[] = {1, 2, 3};
  Bytes out;
  EXPECT_EQ(PlainCopy(nullptr, 0, &out), CKR_OK);
  // Null is fine for zero bytes, but with a length of 3 there is nothing to copy from.
  EXPECT_EQ(PlainCopy(nullptr, 3, &out), CKR_FUNCTION_FAILED);
  EXPECT_EQ(PlainCopy(data, 3, &out), CKR_OK);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(CopyCBytes(nullptr, 0, CKR_SIGNATURE_LEN_RANGE, &out), CKR_OK);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(CopyCBytes(nullptr, 5, CKR_SIGNATURE_LEN_RANGE, &out), CKR_ARGUMENTS_BAD);
  // The length check comes before the null check: 0x80000000 is 2 to the power of 31, and the
  // caller's chosen code is returned although the pointer is null as well.
  EXPECT_EQ(CopyCBytes(nullptr, 0x80000000UL, CKR_SIGNATURE_LEN_RANGE, &out), CKR_SIGNATURE_LEN_RANGE);
  // The array has just 3 bytes, so the length must be refused before a byte is read. The third
  // argument selects the code, which lets signatures and data report differently.
  EXPECT_EQ(CopyCBytes(data, 0x80000000UL, CKR_DATA_LEN_RANGE, &out), CKR_DATA_LEN_RANGE);
}

TEST(OutputBuffer, SizeQueryShortBufferThenDelivery) {
  Bytes sig = {9, 8, 7, 6};
  // Starts as true, so the size query has to set it to false by itself.
  bool delivered = true;
  CK_ULONG len = 0;
  EXPECT_EQ(DeliverOutput(sig, nullptr, &len, &delivered), CKR_OK);
  EXPECT_EQ(len, 4u);
  EXPECT_FALSE(delivered);
  CK_BYTE buf[8] = {};
  len = 3;
  // The required size replaces the 3 that was passed in, so the host can allocate and call again.
  // The result counts as not delivered, which tells the caller it is still owed.
  EXPECT_EQ(DeliverOutput(sig, buf, &len, &delivered), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 4u);
  EXPECT_FALSE(delivered);
  len = 8;
  // The length goes in as the capacity, 8, and comes back as the bytes written, 4.
  EXPECT_EQ(DeliverOutput(sig, buf, &len, &delivered), CKR_OK);
  EXPECT_TRUE(delivered);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(buf[3], 6);
  // An empty result is treated as a failure and not as a zero-length success, even with a buffer
  // of sufficient size.
  EXPECT_EQ(DeliverOutput({}, buf, &len, &delivered), CKR_FUNCTION_FAILED);
  EXPECT_EQ(len, 0u);
}

TEST(CopyPadded, PadsWithBlanksAndCutsAtTheWidth) {
  CK_UTF8CHAR field[8];
  // Three characters and five blanks fill the width of 8. The field has no terminator, so the
  // comparison gives the length itself.
  CopyPadded(field, 8, "abc");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 8), "abc     ");
  // Ten characters are cut to the first 8, and nothing is written beyond the field.
  CopyPadded(field, 8, "0123456789");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 8), "01234567");
}

}  // namespace
}  // namespace zorv::abi
