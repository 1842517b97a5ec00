/*
 * Pins the attribute, mechanism and return-code tables: first their row counts, then chosen rows
 * looked up by their numeric key, then keys that must find nothing. It also holds the text form of
 * an attribute and the one-way walk of the integer iterator. The tests share no state and can run
 * in any order. A deliberate change to a table means changing the matching count or row here.
 */
#include <gtest/gtest.h>

#include "zorvkey/types/attribute.h"
#include "zorvkey/types/iterator.h"
#include "zorvkey/types/mechanism.h"
#include "zorvkey/types/return_codes.h"

namespace zorv::types {
namespace {

TEST(VocabularyTables, HaveTheirRowCounts) {
  EXPECT_EQ(AttributeTypes().size(), 86u);
  EXPECT_EQ(Mechanisms().size(), 31u);
  EXPECT_EQ(StrError().size(), 90u);
}

TEST(VocabularyTables, AttributeClassesDepartFromTheStandardWhereListed) {
  struct Case {
    CK_ATTRIBUTE_TYPE type;
    std::string_view name;
    ValueClass cls;
  };
  for (const Case& c : {Case{CKA_ID, "CKA_ID", ValueClass::kText},
                        Case{CKA_CHECK_VALUE, "CKA_CHECK_VALUE", ValueClass::kBool},
                        Case{CKA_APPLICATION, "CKA_APPLICATION", ValueClass::kBytes},
                        Case{CKA_EC_PARAMS, "CKA_ECDSA_PARAMS", ValueClass::kBytes},
                        Case{CKA_VALUE_BITS, "CKA_VALUE_BITS", ValueClass::kBytes},
                        Case{CKA_START_DATE, "CKA_START_DATE", ValueClass::kDate},
                        Case{CKA_WRAP_TEMPLATE, "CKA_WRAP_TEMPLATE", ValueClass::kNone},
                        Case{HANDLE_ID, "HANDLE_ID", ValueClass::kUnsigned},
                        Case{CKA_CERT_USER_NAME, "CKA_CERT_USER_NAME", ValueClass::kText}}) {
    // A key without a row gives a null pointer, so the assertion must stop the test before row is
    // dereferenced.
    const AttributeType* row = FindAttributeType(c.type);
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->Name, c.name);
    EXPECT_EQ(row->DataType, c.cls) << c.name;
  }
  EXPECT_TRUE(FindAttributeType(HANDLE_ID)->Internal);
  EXPECT_TRUE(FindAttributeType(OBJECT_ID)->Internal);
  EXPECT_FALSE(FindAttributeType(CKA_CERT_STATUS)->Internal);
  EXPECT_EQ(FindAttributeType(0x8C), nullptr);  // CKA_NAME_HASH_ALGORITHM is not a row
}

TEST(VocabularyTables, MechanismRecords) {
  const auto& m = Mechanisms();
  EXPECT_EQ(m.at(CKM_ECDSA).Info, (MechanismInfo{112, 521, 0x1902800}));
  EXPECT_EQ(m.at(CKM_EDDSA).Info, (MechanismInfo{112, 521, 0x12800}));
  EXPECT_EQ(m.at(CKM_SHA3_256).Info, (MechanismInfo{0, 0, CKF_DIGEST}));
  EXPECT_EQ(m.at(CKM_RSA_PKCS_KEY_PAIR_GEN).Info, (MechanismInfo{1024, 16384, CKF_GENERATE_KEY_PAIR}));
  // The plain digest has a record but this RSA signing mechanism has none; count asks for it
  // without throwing.
  EXPECT_EQ(m.count(CKM_SHA3_256_RSA_PKCS), 0u);
}

TEST(VocabularyTables, ReturnCodeNames) {
  EXPECT_EQ(ReturnCodeName(CKR_NEXT_OTP), "CKR_NEXT_OTP");
  EXPECT_EQ(ReturnCodeName(0x1B9), "CKR_PUBLIC_KEY_INVALID");
  EXPECT_EQ(ReturnCodeName(0x1B), "");  // CKR_ACTION_PROHIBITED has no row
}

TEST(AttributeText, ShowsTypeNameAndHexValue) {
  // The type is shown in decimal and the value as the hex of its bytes: 'a' and 'b' are 0x61 and
  // 0x62. A type without a row, such as 0x7777 (30583), leaves the name empty.
  EXPECT_EQ(AttributeText(Attribute{CKA_LABEL, std::string("ab"), true}), "Attribute: 3 (CKA_LABEL), value 6162");
  EXPECT_EQ(AttributeText(Attribute{0x7777, Bytes{0x01}, false}), "Attribute: 30583 (), value 01");
}

TEST(UintIterator, WalksOnceInOrder) {
  UintIterator empty;
  EXPECT_FALSE(empty.HasNext());
  UintIterator it({7, 8, 9});
  std::vector<std::uint64_t> seen;
  while (it.HasNext()) seen.push_back(it.Next());
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{7, 8, 9}));
}

}  // namespace
}  // namespace zorv::types
