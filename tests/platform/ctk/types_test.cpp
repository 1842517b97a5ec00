/*
 * These tests pin down the texts that the ctk types turn into and, for algorithms and operations,
 * are parsed back from. Algorithm names are round-tripped with and without their common prefix,
 * and a set built along the way proves them distinct. The remaining checks compare exact strings
 * for errors, object ids and constraints, so a change of wording or letter case in one of those
 * forms shows up here.
 */
#include "platform/ctk/types.h"

#include <gtest/gtest.h>

#include <set>

namespace zorv::platform::ctk {
namespace {

using A = SystemAlgorithm;

TEST(SystemAlgorithms, NamesAreTheSystemConstantsAndParseBack) {
  std::set<std::string_view> names;
  for (SystemAlgorithm a : AllSystemAlgorithms()) {
    std::string_view name = AlgorithmName(a);
    SCOPED_TRACE(std::string(name));
    // A position of 0 means the name starts with the prefix, and the cut at 16 below relies on
    // that.
    EXPECT_EQ(name.rfind("kSecKeyAlgorithm", 0), 0u);
    EXPECT_TRUE(names.insert(name).second) << "duplicate name";
    EXPECT_EQ(ParseAlgorithm(name), a);
    // The prefix is 16 characters long, so "kSecKeyAlgorithmRSAEncryptionRaw" is also tried as
    // "RSAEncryptionRaw"; both spellings must give the same value.
    EXPECT_EQ(ParseAlgorithm(name.substr(16)), a);
  }
  EXPECT_EQ(names.size(), 37u);
  EXPECT_EQ(AlgorithmName(A::kRSASignatureDigestPKCS1v15SHA256), "kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256");
  EXPECT_EQ(AlgorithmName(A::kECDSASignatureMessageX962SHA1), "kSecKeyAlgorithmECDSASignatureMessageX962SHA1");
  EXPECT_EQ(AlgorithmName(A::kRSAEncryptionOAEPSHA512), "kSecKeyAlgorithmRSAEncryptionOAEPSHA512");
  // Near misses that must all give no value: nothing at all, the prefix with nothing after it, a
  // last digit off by one, a lower-case s, and a prefix that lost its k.
  for (const char* bad : {"", "kSecKeyAlgorithm", "RSASignatureDigestPKCS1v15SHA257",
                          "ksecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256", "SecKeyAlgorithmRSAEncryptionRaw"}) {
    EXPECT_FALSE(ParseAlgorithm(bad).has_value()) << bad;
  }
}

TEST(KeyAlgorithm, IsAlgorithmNamesOnlyTheTargetSupportsAlgorithmAlsoTheUsedOnes) {
  // A message request that the system turned into its digest form.
  KeyAlgorithm converted(A::kRSASignatureDigestPKCS1v15SHA256, {A::kRSASignatureMessagePKCS1v15SHA256});
  struct Case {
    SystemAlgorithm asked;
    bool is;
    bool supports;
  };
  const Case cases[] = {
      {A::kRSASignatureDigestPKCS1v15SHA256, true, true},
      {A::kRSASignatureMessagePKCS1v15SHA256, false, true},
      {A::kRSASignatureDigestPKCS1v15SHA384, false, false},
      {A::kRSASignatureDigestPSSSHA256, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(AlgorithmName(c.asked)));
    EXPECT_EQ(converted.IsAlgorithm(c.asked), c.is);
    EXPECT_EQ(converted.SupportsAlgorithm(c.asked), c.supports);
  }
  EXPECT_EQ(converted.Description(),
            "kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256 (used: kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256)");
  EXPECT_EQ(KeyAlgorithm(A::kRSAEncryptionRaw).Description(), "kSecKeyAlgorithmRSAEncryptionRaw");
}

TEST(TokenVocabulary, TextForms) {
  EXPECT_EQ(TokenError::Of(TokenErrorCode::kBadParameter).Text(), "domain=CryptoTokenKit code=-8 (badParameter)");
  EXPECT_EQ(TokenError::Of(TokenErrorCode::kCanceledByUser, "User cancelled").Text(),
            "domain=CryptoTokenKit code=-4 (canceledByUser) description=User cancelled");
  // An error from a foreign domain keeps its raw number without a name in brackets, and its empty
  // description leaves out the " description=" part.
  TokenError other{"NSOSStatusErrorDomain", -50, ""};
  EXPECT_EQ(other.Text(), "domain=NSOSStatusErrorDomain code=-50");
  EXPECT_TRUE(TokenError::Of(TokenErrorCode::kTokenNotFound).Is(TokenErrorCode::kTokenNotFound));
  EXPECT_FALSE(other.Is(TokenErrorCode::kTokenNotFound));
  EXPECT_EQ(TokenErrorCodeName(-42), "unknown");

  EXPECT_EQ(ObjectIdText(ObjectId(std::string("cred-1"))), "cred-1");
  EXPECT_EQ(ObjectIdText(ObjectId(std::int64_t{-12})), "-12");
  // Each byte becomes two lower-case hex digits, so 0x0a keeps its leading zero.
  EXPECT_EQ(ObjectIdText(ObjectId(Bytes{0x0a, 0xff})), "0aff");
  EXPECT_EQ(ObjectIdTypeName(ObjectId(Bytes{})), "bytes");

  for (TokenOperation op : {TokenOperation::kNone, TokenOperation::kReadData, TokenOperation::kSignData,
                            TokenOperation::kDecryptData, TokenOperation::kPerformKeyExchange}) {
    EXPECT_EQ(ParseOperation(OperationName(op)), op);
  }
  EXPECT_EQ(static_cast<int>(*ParseOperation("keyexchange")), 4);
  EXPECT_FALSE(ParseOperation("Sign").has_value());
  // Texts are quoted and booleans are not, which keeps the text "true" apart from the value true.
  EXPECT_EQ(ConstraintText(Constraint(std::string("NONE"))), "\"NONE\"");
  EXPECT_EQ(ConstraintText(Constraint(true)), "true");
}

}  // namespace
}  // namespace zorv::platform::ctk
