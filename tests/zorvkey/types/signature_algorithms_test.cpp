/*
 * Checks the read-only tables that turn PKCS#11 mechanism and MGF codes into signature, key, hash
 * and mask-generation records. A signature row is found by mechanism, with the parameter taking
 * part for CKM_EDDSA, and it embeds its own copy of a key record and a hash record. The hash
 * record in turn carries the DigestInfo prefix and a New function that creates a working digest.
 * Lookups return a pointer to a shared record, or null when a code has no entry, so the tests
 * check for null, values and, in places, addresses.
 */
#include "zorvkey/types/signature_algorithms.h"

#include <gtest/gtest.h>

#include <set>

namespace zorv::types {
namespace {

TEST(SignatureAlgorithms, RowsByMechanism) {
  struct Case {
    CK_MECHANISM_TYPE mech;
    std::string_view name;
    std::string_view algorithmName;
    std::string_view oid;
    std::string_view keyAlg;
    std::string_view hash;
  };
  // The numeric SHA-3 codes do not follow digest size: 0x60 to 0x62 are SHA3-256, 384 and 512 with
  // RSA, while SHA3-224 sits at 0x66. PSS repeats the pattern with 0x63 to 0x65 and then 0x67, so
  // a code cannot be computed from the hash's place in the list.
  const Case cases[] = {
      {CKM_RSA_PKCS, "NONE-RSA", "NONEwithRSA", "1.2.840.113549.1.1.1", "RSA", "NONE"},
      {CKM_SHA1_RSA_PKCS, "SHA1-RSA", "SHA1withRSA", "1.2.840.113549.1.1.5", "RSA", "SHA1"},
      {CKM_SHA224_RSA_PKCS, "SHA224-RSA", "SHA224withRSA", "", "RSA", "SHA-224"},
      {CKM_SHA256_RSA_PKCS, "SHA256-RSA", "SHA256withRSA", "1.2.840.113549.1.1.11", "RSA", "SHA-256"},
      {CKM_SHA384_RSA_PKCS, "SHA384-RSA", "SHA384withRSA", "1.2.840.113549.1.1.12", "RSA", "SHA-384"},
      {CKM_SHA512_RSA_PKCS, "SHA512-RSA", "SHA512withRSA", "1.2.840.113549.1.1.13", "RSA", "SHA-512"},
      {0x66, "SHA3-224-RSA", "SHA3-224withRSA", "", "RSA", "SHA3-224"},
      {0x60, "SHA3-256-RSA", "SHA3-256withRSA", "", "RSA", "SHA3-256"},
      {0x61, "SHA3-384-RSA", "SHA3-384withRSA", "", "RSA", "SHA3-384"},
      {0x62, "SHA3-512-RSA", "SHA3-512withRSA", "", "RSA", "SHA3-512"},
      {CKM_RSA_PKCS_PSS, "NONE-RSAPSS", "NONEwithRSASSA-PSS", "1.2.840.113549.1.1.10", "RSA", "NONE"},
      {CKM_SHA1_RSA_PKCS_PSS, "SHA1-RSAPSS", "SHA1withRSA/PSS", "1.2.840.113549.1.1.10", "RSA", "SHA1"},
      {CKM_SHA224_RSA_PKCS_PSS, "SHA224-RSAPSS", "SHA224withRSA/PSS", "1.2.840.113549.1.1.10", "RSA", "SHA-224"},
      {CKM_SHA256_RSA_PKCS_PSS, "SHA256-RSAPSS", "SHA256withRSA/PSS", "1.2.840.113549.1.1.10", "RSA", "SHA-256"},
      {CKM_SHA384_RSA_PKCS_PSS, "SHA384-RSAPSS", "SHA384withRSA/PSS", "1.2.840.113549.1.1.10", "RSA", "SHA-384"},
      {CKM_SHA512_RSA_PKCS_PSS, "SHA512-RSAPSS", "SHA512withRSA/PSS", "1.2.840.113549.1.1.10", "RSA", "SHA-512"},
      {0x67, "SHA3-224-RSAPSS", "SHA3-224withRSA/PSS", "", "RSA", "SHA3-224"},
      {0x63, "SHA3-256-RSAPSS", "SHA3-256withRSA/PSS", "", "RSA", "SHA3-256"},
      {0x64, "SHA3-384-RSAPSS", "SHA3-384withRSA/PSS", "", "RSA", "SHA3-384"},
      {0x65, "SHA3-512-RSAPSS", "SHA3-512withRSA/PSS", "", "RSA", "SHA3-512"},
      {CKM_ECDSA, "ECDSA-NONE", "NONEwithECDSA", "1.2.840.10045.2.1", "ECDSA", "NONE"},
      {CKM_ECDSA_SHA1, "ECDSA-SHA1", "SHA1withECDSA", "1.2.840.10045.4.1", "ECDSA", "SHA1"},
      {CKM_ECDSA_SHA224, "ECDSA-SHA224", "SHA224withECDSA", "", "ECDSA", "SHA-224"},
      {CKM_ECDSA_SHA256, "ECDSA-SHA256", "SHA256withECDSA", "1.2.840.10045.4.3.2", "ECDSA", "SHA-256"},
      {CKM_ECDSA_SHA384, "ECDSA-SHA384", "SHA384withECDSA", "1.2.840.10045.4.3.3", "ECDSA", "SHA-384"},
      {CKM_ECDSA_SHA512, "ECDSA-SHA512", "SHA512withECDSA", "1.2.840.10045.4.3.4", "ECDSA", "SHA-512"},
      {CKM_EDDSA, "EDDSA-SHA512", "Ed25519", "1.3.101.112", "EDDSA", "NONE"},
  };
  for (const Case& c : cases) {
    // Adds the case name to every failure message inside this iteration, which is why the checks
    // below do not stream it themselves.
    SCOPED_TRACE(c.name);
    const SignatureAlgorithm* row = SigAlgFromPKCS11Mechanism(c.mech, {}, 0);
    // Leaves the whole test on null, so the dereferences below, and the unchecked ones after the
    // loop, are only reached once each case has a row.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Mechanism, c.mech);
    EXPECT_EQ(row->Name, c.name);
    EXPECT_EQ(row->AlgorithmName, c.algorithmName);
    EXPECT_EQ(OidText(row->OID), c.oid);
    EXPECT_EQ(row->KeyAlgorithm.Name, c.keyAlg);
    EXPECT_EQ(row->HashAlgorithm.Name, c.hash);
    // The row holds full copies of the shared records.
    if (c.hash != "NONE") {
      // The embedded record's own Mechanism leads back to the standalone hash record, and the two
      // are compared by value because they are separate objects. NONE is skipped since its
      // Mechanism is 0, for which this lookup returns null.
      const HashAlgorithm* h = HashAlgFromPKCS11Mechanism(row->HashAlgorithm.Mechanism);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(row->HashAlgorithm, *h);
    }
  }
  // Every row of the table is reachable, the prehashed EdDSA one through
  // its parameter.
  std::set<std::string> reached;
  for (const Case& c : cases) reached.insert(SigAlgFromPKCS11Mechanism(c.mech, {}, 0)->AlgorithmName);
  reached.insert(SigAlgFromPKCS11Mechanism(CKM_EDDSA, EddsaParams{true, {}}, 0)->AlgorithmName);
  std::set<std::string> all;
  for (const SignatureAlgorithm& row : SignatureAlgorithms()) all.insert(row.AlgorithmName);
  // The 27 cases plus the prehashed EdDSA row give 28 names, so a table row added without a
  // matching case above makes the two sets differ.
  EXPECT_EQ(reached, all);
  // A set drops duplicates, so equal sizes prove that no two rows share an AlgorithmName.
  EXPECT_EQ(all.size(), SignatureAlgorithms().size());
}

TEST(SignatureAlgorithms, KeyAlgorithmRecords) {
  struct Case {
    const KeyAlgorithm& rec;
    std::string_view name;
    CK_KEY_TYPE keyType;
    std::string_view oid;
  };
  // Case is spelled out for each element because a range for over a braced list can only deduce
  // its type when all elements have the same one.
  for (const Case& c : {Case{RSA(), "RSA", CKK_RSA, "1.2.840.113549.1.1.1"},
                        Case{ECDSA(), "ECDSA", CKK_EC, "1.2.840.10045.2.1"},
                        Case{EDDSA(), "EDDSA", 0x40, "1.3.101.112"}}) {
    EXPECT_EQ(c.rec.Name, c.name);
    EXPECT_EQ(c.rec.KeyType, c.keyType) << c.name;
    EXPECT_EQ(OidText(c.rec.OID), c.oid) << c.name;
  }
  EXPECT_EQ(SigAlgFromPKCS11Mechanism(CKM_ECDSA_SHA256, {}, 0)->KeyAlgorithm, ECDSA());
  EXPECT_EQ(SigAlgFromPKCS11Mechanism(CKM_SHA1_RSA_PKCS_PSS, {}, 0)->KeyAlgorithm, RSA());
}

// Two rows share CKM_EDDSA, and the first field of EddsaParams picks between them. An absent
// parameter, or one of another kind such as PSSParams, gives plain Ed25519. The context bytes and
// the length have no influence: a true flag with context "ctx" and length 1 still gives Ed25519ph.
TEST(SignatureAlgorithms, EddsaRowFollowsThePhFlag) {
  struct Case {
    const char* what;
    MechanismParameter param;
    CK_ULONG len;
    std::string_view algorithmName;
  };
  const Case cases[] = {
      {"no parameter", std::monostate{}, 0, "Ed25519"},
      {"ph false with context", EddsaParams{false, ToBytes("ctx")}, 99, "Ed25519"},
      {"other kind of parameter", PSSParams{CKM_SHA256, CKG_MGF1_SHA256, 32}, 24, "Ed25519"},
      {"ph true", EddsaParams{true, {}}, 0, "Ed25519ph"},
      {"ph true, length ignored", EddsaParams{true, ToBytes("ctx")}, 1, "Ed25519ph"},
  };
  for (const Case& c : cases) {
    const SignatureAlgorithm* row = SigAlgFromPKCS11Mechanism(CKM_EDDSA, c.param, c.len);
    ASSERT_NE(row, nullptr) << c.what;
    EXPECT_EQ(row->AlgorithmName, c.algorithmName) << c.what;
    // Both EdDSA rows report NONE as their hash, so the hash record cannot tell the prehashed
    // variant from the plain one; AlgorithmName can.
    EXPECT_EQ(row->HashAlgorithm.Name, "NONE") << c.what;
  }
  // The parameter matters for CKM_EDDSA only.
  EXPECT_EQ(SigAlgFromPKCS11Mechanism(CKM_ECDSA, EddsaParams{true, {}}, 0)->AlgorithmName, "NONEwithECDSA");
}

// Compares addresses rather than values, so a lookup that returned a pointer to an equal copy
// would fail here.
TEST(SignatureAlgorithms, LookupsHandOutSharedRecords) {
  const SignatureAlgorithm* row = SigAlgFromPKCS11Mechanism(CKM_SHA256_RSA_PKCS, {}, 0);
  EXPECT_EQ(row, SigAlgFromPKCS11Mechanism(CKM_SHA256_RSA_PKCS, {}, 0));
  // Ties the row to its table position: NONE, SHA1 and SHA224 with RSA take indexes 0 to 2.
  // Inserting or reordering rows ahead of it breaks this check.
  EXPECT_EQ(row, &SignatureAlgorithms()[3]);
  EXPECT_EQ(HashAlgFromPKCS11Mechanism(CKM_SHA256), &SHA256());
  EXPECT_EQ(HashAlgFromPKCS11MGFParameter(CKG_MGF1_SHA256), &SHA256());
  EXPECT_EQ(MGFAlgFromPKCS11MGF(CKG_MGF1_SHA1), &MGF1_SHA1());
}

// Digest, key generation and raw RSA mechanisms give null instead of a nearest match. 0x68 is the
// code just past 0x60 to 0x67, all of which have rows.
TEST(SignatureAlgorithms, MechanismsWithoutRow) {
  for (CK_MECHANISM_TYPE m : {CK_MECHANISM_TYPE{CKM_SHA256}, CK_MECHANISM_TYPE{CKM_SHA_1},
                              CK_MECHANISM_TYPE{CKM_EC_KEY_PAIR_GEN}, CK_MECHANISM_TYPE{CKM_RSA_PKCS_KEY_PAIR_GEN},
                              CK_MECHANISM_TYPE{0x68}, CK_MECHANISM_TYPE{CKM_RSA_X_509}}) {
    EXPECT_EQ(SigAlgFromPKCS11Mechanism(m, {}, 0), nullptr) << std::hex << m;
  }
}

// A signature row may have no OID of its own while its embedded hash has one, so callers must be
// ready for an empty OID. The PSS row does have one, but it is the same for SHA1 through SHA-512
// and therefore does not identify the hash.
TEST(SignatureAlgorithms, Sha224RowsAndTheirOids) {
  const SignatureAlgorithm* v15 = SigAlgFromPKCS11Mechanism(CKM_SHA224_RSA_PKCS, {}, 0);
  ASSERT_NE(v15, nullptr);
  EXPECT_TRUE(v15->OID.empty());
  EXPECT_EQ(OidText(v15->HashAlgorithm.OID), "2.16.840.1.101.3.4.2.4");
  EXPECT_EQ(OidText(SigAlgFromPKCS11Mechanism(CKM_SHA224_RSA_PKCS_PSS, {}, 0)->OID), "1.2.840.113549.1.1.10");
}

TEST(HashAlgorithms, Records) {
  struct Case {
    CK_MECHANISM_TYPE mech;
    HashId id;
    std::string_view name;
    std::string_view oid;
    std::size_t outputSize;
  };
  const Case cases[] = {
      {CKM_SHA_1, HashId::kSHA1, "SHA1", "1.3.14.3.2.26", 20},
      {CKM_SHA224, HashId::kSHA224, "SHA-224", "2.16.840.1.101.3.4.2.4", 28},
      {CKM_SHA256, HashId::kSHA256, "SHA-256", "2.16.840.1.101.3.4.2.1", 32},
      {CKM_SHA384, HashId::kSHA384, "SHA-384", "2.16.840.1.101.3.4.2.2", 48},
      {CKM_SHA512, HashId::kSHA512, "SHA-512", "2.16.840.1.101.3.4.2.3", 64},
      {0x2B5, HashId::kSHA3_224, "SHA3-224", "2.16.840.1.101.3.4.2.7", 28},
      {0x2B0, HashId::kSHA3_256, "SHA3-256", "2.16.840.1.101.3.4.2.8", 32},
      {0x2C0, HashId::kSHA3_384, "SHA3-384", "2.16.840.1.101.3.4.2.9", 48},
      {0x2D0, HashId::kSHA3_512, "SHA3-512", "2.16.840.1.101.3.4.2.10", 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HashAlgorithm* h = HashAlgFromPKCS11Mechanism(c.mech);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Hash, c.id);
    EXPECT_EQ(h->Name, c.name);
    EXPECT_EQ(OidText(h->OID), c.oid);
    // at() throws for an id without an entry, so a digest missing from the prefix map fails the
    // test rather than comparing against an empty value.
    EXPECT_EQ(h->DigestInfoPrefix, RSAv15HashPrefixes().at(c.id));
    // DigestInfo ::= SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING value }
    const Bytes oidDer = OidDer(h->OID);
    // The outer length also counts the digest that will follow the prefix. The 6 covers the inner
    // SEQUENCE header, the NULL and the OCTET STRING header, two bytes each. For SHA-256 the
    // encoded OID takes 11 bytes, giving 11 + 6 + 32 = 49 (0x31) outside and 11 + 2 = 13 (0x0D)
    // inside. The largest case, SHA-512, reaches 81, still below 128, so one length byte is
    // enough.
    Bytes expected{0x30, static_cast<std::uint8_t>(oidDer.size() + 6 + c.outputSize), 0x30,
                   static_cast<std::uint8_t>(oidDer.size() + 2)};
    expected.insert(expected.end(), oidDer.begin(), oidDer.end());
    // The prefix ends right after the OCTET STRING length, where the digest value itself is to be
    // appended.
    expected.insert(expected.end(), {0x05, 0x00, 0x04, static_cast<std::uint8_t>(c.outputSize)});
    EXPECT_EQ(HexLower(h->DigestInfoPrefix), HexLower(expected));
    auto hash = h->New();
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(hash->Size(), c.outputSize);
    // Nothing has been written yet, so this is the digest of empty input, which still has full
    // length.
    EXPECT_EQ(hash->Sum().size(), c.outputSize);
  }
  // Matches the nine cases above, each already found by its id, so the map holds no further entry,
  // such as one for NONE.
  EXPECT_EQ(RSAv15HashPrefixes().size(), 9u);
  EXPECT_EQ(HashAlgFromPKCS11Mechanism(0), nullptr);  // the NONE record is not a digest
  // A combined hash-and-sign mechanism is not accepted as a digest code; its hash is reached
  // through the signature row instead.
  EXPECT_EQ(HashAlgFromPKCS11Mechanism(CKM_SHA256_RSA_PKCS), nullptr);
}

// Fixed byte strings back up the computed expectation in the Records test. The SHA-256 and
// SHA3-256 prefixes differ in a single byte, the last one of the OID (01 against 08), so mixing up
// the two records would show here.
TEST(HashAlgorithms, DigestInfoPrefixes) {
  EXPECT_EQ(HexUpper(SHA1().DigestInfoPrefix), "3021300906052B0E03021A05000414");
  EXPECT_EQ(HexUpper(SHA3_256().DigestInfoPrefix), "3031300D060960864801650304020805000420");
  EXPECT_EQ(HexUpper(SHA256().DigestInfoPrefix), "3031300D060960864801650304020105000420");
}

TEST(HashAlgorithms, NewOfTheNoneRecordIsThePassThroughDigest) {
  const HashAlgorithm& none = SigAlgFromPKCS11Mechanism(CKM_RSA_PKCS, {}, 0)->HashAlgorithm;
  EXPECT_EQ(none.Hash, HashId::kNone);
  EXPECT_EQ(none.Mechanism, 0u);
  EXPECT_TRUE(none.OID.empty());
  EXPECT_TRUE(none.DigestInfoPrefix.empty());
  auto h = none.New();
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(h->Write(ToBytes("raw")).ok());
  // Sum returns the written bytes unchanged, so code that signs with a NONE mechanism can run the
  // same Write and Sum steps and end up with its raw input.
  EXPECT_EQ(ToString(h->Sum()), "raw");
  EXPECT_EQ(h->BlockSize(), 1u);
}

TEST(MgfLookups, HashForMgfCode) {
  struct Case {
    CK_RSA_PKCS_MGF_TYPE mgf;
    const char* hash;  // nullptr: none
  };
  // Codes 1 to 9 have a hash, with 0 and 10 probing just outside the range. SHA-224 comes at 5,
  // after SHA-512, so the order is not by size.
  for (const Case& c : {Case{0, nullptr}, Case{1, "SHA1"}, Case{2, "SHA-256"}, Case{3, "SHA-384"},
                        Case{4, "SHA-512"}, Case{5, "SHA-224"}, Case{6, "SHA3-224"}, Case{7, "SHA3-256"},
                        Case{8, "SHA3-384"}, Case{9, "SHA3-512"}, Case{10, nullptr}}) {
    const HashAlgorithm* h = HashAlgFromPKCS11MGFParameter(c.mgf);
    // Handled apart because comparing a name with a null character pointer would be undefined
    // behaviour.
    if (c.hash == nullptr) {
      EXPECT_EQ(h, nullptr) << c.mgf;
    } else {
      ASSERT_NE(h, nullptr) << c.mgf;
      EXPECT_EQ(h->Name, c.hash) << c.mgf;
    }
  }
}

// Covers fewer codes than the hash lookup: 5, 7 and 9 resolve to a hash there but have no MGF
// record here. A caller using both must check each result for null separately.
TEST(MgfLookups, MgfRecordsForCodesOneToFour) {
  struct Case {
    CK_RSA_PKCS_MGF_TYPE mgf;
    const char* name;  // nullptr: none
    std::string_view hashOid;
  };
  for (const Case& c : {Case{0, nullptr, ""}, Case{1, "MGF1_SHA1", "1.3.14.3.2.26"},
                        Case{2, "MGF1_SHA256", "2.16.840.1.101.3.4.2.1"},
                        Case{3, "MGF1_SHA384", "2.16.840.1.101.3.4.2.2"},
                        Case{4, "MGF1_SHA512", "2.16.840.1.101.3.4.2.3"}, Case{5, nullptr, ""},
                        Case{7, nullptr, ""}, Case{9, nullptr, ""}, Case{10, nullptr, ""}}) {
    const MGFAlgorithm* m = MGFAlgFromPKCS11MGF(c.mgf);
    if (c.name == nullptr) {
      EXPECT_EQ(m, nullptr) << c.mgf;
    } else {
      ASSERT_NE(m, nullptr) << c.mgf;
      EXPECT_EQ(m->Name, c.name);
      // The record names its hash by OID, the same value the hash record carries; code 2, for
      // example, has the OID listed for SHA-256 in the Records test.
      EXPECT_EQ(OidText(m->HashOID), c.hashOid);
    }
  }
}

}  // namespace
}  // namespace zorv::types
