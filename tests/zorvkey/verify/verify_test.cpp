// Local verification through the Context and the C entry points, with key
// objects served by a fake service and signatures made by the openssl
// command (or taken from RFC 8032 for the EdDSA variants OpenSSL lacks).
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "common/ossl.h"
#include "support/fake_service.h"
#include "zorvkey/abi/marshal.h"
#include "zorvkey/abi/module.h"
#include "zorvkey/context/context.h"
#include "zorvkey/context/p11_error.h"

namespace zorv::context {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;

// Folds a Status into one return code, so that success and refusal are compared the same way. The
// error is read only when there is one.
CK_RV Code(const Status& s) { return s.ok() ? CKR_OK : ErrorCode(s.error()); }

// Bad hex records a failure and goes on with empty bytes. It uses EXPECT because the ASSERT macros
// return without a value and do not compile in a function that returns one.
Bytes Hex(std::string_view h) {
  auto b = HexDecode(h);
  EXPECT_TRUE(b.has_value()) << h;
  return b.value_or(Bytes{});
}

// The first argument is taken by value, so a shared constant such as kMessage can be extended
// without being changed.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Changes the lowest bit of one byte and keeps the length, so a refusal must come from the content
// and not from a size check. The index is not checked: at must be below b.size().
Bytes Flip(Bytes b, std::size_t at) {
  b[at] ^= 0x01;
  return b;
}

// --- The openssl command ------------------------------------------------

// A scratch directory for the keys and signatures of this process,
// removed when the process ends.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    // mkdtemp replaces the six X characters inside the string it is given, which is why path is
    // taken from tmpl only after the call.
    std::string tmpl = (fs::temp_directory_path() / "zorv_verify_XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    path = tmpl;
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor while the
    // process is ending.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The directory is made at the first call and destroyed with the other statics at exit. Keys
// cached by Rsa and Ec name files in it, so it has to last for the whole run and not for one test.
const fs::path& WorkDir() {
  static ScratchDir dir;
  return dir.path;
}

// A file that cannot be opened reads as empty bytes without a failure of its own; a command that
// wrote no output is reported by Sh.
Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Runs a command in the work directory.
void Sh(const std::string& cmd) {
  // The command runs inside the scratch directory, so callers pass bare file names. Its error
  // output goes to a log that the next command overwrites, so it has to be read here, while the
  // message for a failed exit code is built.
  const std::string full = "cd '" + WorkDir().string() + "' && " + cmd + " 2>openssl.log";
  const int rc = std::system(full.c_str());
  EXPECT_EQ(rc, 0) << cmd << "\n" << ToString(ReadFile(WorkDir() / "openssl.log"));
}

// One counter serves every stem, so the first signing uses in1 and sig2 and no name comes back
// within a run. The counter has no lock; the threaded test makes its signature before it starts
// its threads.
std::string Fresh(const std::string& stem) {
  static int n = 0;
  return stem + std::to_string(++n);
}

// The signature the openssl command makes over data with the given
// arguments (after "-sign -inkey <key>").
Bytes OpensslSign(const std::string& tool, const std::string& key, const Bytes& data, const std::string& args) {
  const std::string in = Fresh("in"), out = Fresh("sig");
  WriteFile(WorkDir() / in, data);
  // The tools differ in what they take as input. dgst hashes the data itself and signs the hash,
  // while pkeyutl takes its input as the finished hash unless args say -rawin. rsautl pads and
  // signs the data as it is.
  if (tool == "dgst") {
    Sh("openssl dgst " + args + " -sign " + key + " -out " + out + " " + in);
  } else if (tool == "rsautl") {
    Sh("openssl rsautl -sign -inkey " + key + " " + args + " -in " + in + " -out " + out);
  } else {
    Sh("openssl pkeyutl -sign -inkey " + key + " " + args + " -in " + in + " -out " + out);
  }
  return ReadFile(WorkDir() / out);
}

// Raw PKCS#1 v1.5 over the data itself; pkeyutl takes no more than a
// hash's worth of it.
Bytes RawPkcs1Sign(const std::string& key, const Bytes& data) {
  // Both tools apply the same deterministic padding, so the choice does not alter the signature.
  // kMessage has 77 bytes and goes to rsautl; data of 0 or 1 byte goes to pkeyutl.
  return data.size() <= 64 ? OpensslSign("pkeyutl", key, data, "-pkeyopt rsa_padding_mode:pkcs1")
                           : OpensslSign("rsautl", key, data, "");
}

Bytes Digest(const std::string& md, const Bytes& data) {
  const std::string in = Fresh("in"), out = Fresh("md");
  WriteFile(WorkDir() / in, data);
  // Without -binary the tool would write a line of hex text, and the tests need the raw hash bytes
  // as data to verify.
  Sh("openssl dgst -" + md + " -binary -out " + out + " " + in);
  return ReadFile(WorkDir() / out);
}

// Returns null after recording a failure when the file is missing or does not parse, so callers
// that go on must allow for a null key. The file is closed before the result is judged, which
// covers both outcomes.
ossl::PKey LoadKey(const std::string& file) {
  FILE* f = std::fopen((WorkDir() / file).c_str(), "r");
  EXPECT_NE(f, nullptr) << file;
  if (f == nullptr) return nullptr;
  ossl::PKey key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  EXPECT_NE(key, nullptr) << file;
  return key;
}

Bytes BnBytes(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, and the caller then owns it, hence the
  // BN_free below.
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
  // BN_num_bytes counts no leading zeros, so the result is the shortest big-endian form: an
  // exponent of 65537 comes out as the three bytes 01 00 01.
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// A generated key: the PEM file, named relative to the scratch directory, for signing with the
// openssl command, and the public numbers as shortest big-endian bytes for building the key
// object.
struct RsaKey {
  std::string file;
  Bytes n, e;
};

// An RSA key made on first use by genpkey with the given options.
const RsaKey& Rsa(const std::string& name, const std::string& options) {
  // Generating a key is slow, so keys are kept for the whole process. The name alone is the cache
  // key: a second call with the same name and other options gets the first key back. Map nodes do
  // not move, so references handed out earlier stay valid as more keys are added.
  static std::map<std::string, RsaKey> made;
  if (auto it = made.find(name); it != made.end()) return it->second;
  const std::string file = name + ".pem";
  Sh("openssl genpkey -algorithm RSA " + options + " -out " + file);
  ossl::PKey key = LoadKey(file);
  // A key that failed to load leaves n and e empty; the failure is already recorded by LoadKey.
  RsaKey k{file, key ? BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_N) : Bytes{},
           key ? BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_E) : Bytes{}};
  return made[name] = k;
}

const RsaKey& Rsa2048() { return Rsa("rsa2048", "-pkeyopt rsa_keygen_bits:2048"); }

// A generated curve key: file is for signing, while oid and point are the public half from which
// EcObject builds the key object.
struct EcKey {
  std::string file;
  Bytes oid;    // DER OBJECT IDENTIFIER of the curve
  Bytes point;  // 04 ‖ x ‖ y
};

// The named-curve OIDs, DER-encoded by hand.
const std::map<std::string, std::string>& CurveOids() {
  // The names on the left are passed unchanged to the openssl command as the curve to generate. Ec
  // looks them up with at, which throws for a name not listed, so a new curve needs its entry here
  // before it is used.
  static const std::map<std::string, std::string> oids = {
      {"P-256", "06082a8648ce3d030107"},
      {"P-384", "06052b81040022"},
      {"P-521", "06052b81040023"},
      {"brainpoolP256r1", "06092b2403030208010107"},
  };
  return oids;
}

const EcKey& Ec(const std::string& curve) {
  static std::map<std::string, EcKey> made;
  if (auto it = made.find(curve); it != made.end()) return it->second;
  const std::string file = "ec-" + curve + ".pem";
  Sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve + " -out " + file);
  ossl::PKey key = LoadKey(file);
  // The buffer only has to be large enough before it is cut to the reported length. The longest
  // point used here is that of P-521, with 1 + 2·66 = 133 bytes.
  Bytes point(200);
  std::size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len),
            1);
  point.resize(len);
  // The tests slice the point as prefix, x and y, which holds only for the uncompressed form that
  // starts with 04.
  EXPECT_EQ(point.at(0), 0x04);
  return made[curve] = EcKey{file, Hex(CurveOids().at(curve)), point};
}

// The r ‖ s form of a DER ECDSA signature, each half `half` bytes.
Bytes RawEcdsa(const Bytes& der, int half) {
  // The parser moves the pointer it is given, so it gets a copy and der.data() stays usable.
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(sig, nullptr);
  if (sig == nullptr) return {};
  Bytes out(static_cast<std::size_t>(2 * half));
  // DER drops leading zeros, so r and s may be shorter than the field. The padded writer fills
  // each to half bytes on the left; without that a short r would shift s. For P-521 half is 66 and
  // the result has 132 bytes.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), half);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + half, half);
  // r and s are borrowed from sig, so it can be freed only after both have been copied out.
  ECDSA_SIG_free(sig);
  return out;
}

// --- Key objects ------------------------------------------------------------

using Attrs = std::vector<types::Attribute>;

// Keeps the order of both lists and removes no duplicates, which the test on repeated attribute
// types relies on.
Attrs Join(Attrs a, const Attrs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Builds an entry whose flag says that it holds a value. The type of the argument selects the kind
// stored, which is why callers write std::int64_t{...}: signed, unsigned, boolean and text values
// are told apart by the checks.
types::Attribute A(CK_ATTRIBUTE_TYPE t, types::AttrValue v) { return {t, std::move(v), true}; }

// Wraps content in a DER OCTET STRING. Up to 127 bytes the length is a single byte: a P-256 point
// of 65 bytes starts 04 41. From 128 bytes on, 81 comes first: the 133 bytes of a P-521 point give
// 04 81 85. The length has one byte, so content must stay below 256 bytes.
Bytes OctetString(const Bytes& content) {
  Bytes out{0x04};
  if (content.size() >= 0x80) out.push_back(0x81);
  out.push_back(static_cast<std::uint8_t>(content.size()));
  return Cat(out, content);
}

// The order of the entries matters to one caller: FirstEntryOfEachTypeCounts takes the modulus and
// the exponent by their positions, 3 and 4.
Attrs RsaObject(const Bytes& n, const Bytes& e) {
  return {A(CKA_CLASS, std::int64_t{CKO_PUBLIC_KEY}), A(CKA_KEY_TYPE, std::int64_t{CKK_RSA}), A(CKA_VERIFY, true),
          A(CKA_MODULUS, n), A(CKA_PUBLIC_EXPONENT, e)};
}
Attrs RsaObject(const RsaKey& k) { return RsaObject(k.n, k.e); }

// Stores both values as they are passed in, so the tests can hand over malformed ones; the
// overload for a generated key adds the OCTET STRING wrapping itself.
Attrs EcObject(const Bytes& params, const Bytes& point) {
  return {A(CKA_CLASS, std::int64_t{CKO_PUBLIC_KEY}), A(CKA_KEY_TYPE, std::int64_t{CKK_EC}), A(CKA_VERIFY, true),
          A(CKA_EC_PARAMS, params), A(CKA_EC_POINT, point)};
}
Attrs EcObject(const EcKey& k) { return EcObject(k.oid, OctetString(k.point)); }

const Bytes kEd25519Oid = Hex("06032b6570");

// Has the same layout as a curve key but with the Edwards key type, which is what ties the object
// to EdDSA.
Attrs EdObject(const Bytes& params, const Bytes& point) {
  return {A(CKA_CLASS, std::int64_t{CKO_PUBLIC_KEY}), A(CKA_KEY_TYPE, std::int64_t{CKK_EC_EDWARDS}),
          A(CKA_VERIFY, true), A(CKA_EC_PARAMS, params), A(CKA_EC_POINT, point)};
}
Attrs EdObject(const Bytes& pub) { return EdObject(kEd25519Oid, OctetString(pub)); }

// The object with one attribute's value replaced (or added).
Attrs With(Attrs attrs, CK_ATTRIBUTE_TYPE t, types::AttrValue v) {
  // Only the value of the first matching entry changes; its place and its flag stay. A type not
  // present is appended at the end as an entry with a value.
  for (auto& a : attrs) {
    if (a.Type == t) {
      a.V = std::move(v);
      return attrs;
    }
  }
  attrs.push_back(A(t, std::move(v)));
  return attrs;
}

Attrs Without(Attrs attrs, CK_ATTRIBUTE_TYPE t) {
  // Removes every entry of the type. The fake service then still answers for that type, but with
  // an entry that holds no value.
  std::erase_if(attrs, [t](const types::Attribute& a) { return a.Type == t; });
  return attrs;
}

// An odd modulus of exactly `bits` bits.
Bytes Modulus(std::size_t bits) {
  // The top byte carries a single bit, so the length is exact. For 1023 bits there are 128 bytes
  // and the top one is 1 << 6 = 0x40; for 1024 it is 0x80; for 16385 there are 2049 bytes and the
  // top one is 0x01. No private key belongs to the number, so it serves tests of VerifyInit and
  // not of signatures.
  Bytes n((bits + 7) / 8, 0xA5);
  n[0] = static_cast<std::uint8_t>(1u << ((bits - 1) % 8));
  n.back() |= 1;
  return n;
}

const Bytes kF4 = {0x01, 0x00, 0x01};

types::PSSParams Pss(CK_MECHANISM_TYPE hash, CK_RSA_PKCS_MGF_TYPE mgf, CK_ULONG salt) { return {hash, mgf, salt}; }

// --- RFC 8032 -----------------------------------------------------------------

struct EdVector {
  // One published test vector. The key, message and signature are hex text, and param selects the
  // variant: no value for pure Ed25519, otherwise the prehash flag and the context.
  std::string name;
  std::string pub, msg, sig;
  types::MechanismParameter param;
};

const std::vector<EdVector>& RfcVectors() {
  // Other tests pick vectors by position: the first is pure Ed25519, index 3 has the context foo,
  // and the last is the prehashed one over abc. New vectors must go in without moving these.
  static const std::vector<EdVector> v = {
      {"7.1 TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b",
       {}},
      {"7.1 TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00",
       {}},
      {"7.1 TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc027beceea1ec40a",
       {}},
      {"7.2 foo", "dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292",
       "f726936d19c800494e3fdaff20b276a8",
       "55a4cc2f70a54e04288c5f4cd1e45a7bb520b36292911876cada7323198dd87a8b36950b95130022907a7fb7c4e9b2d5f6cca685a587b4b"
       "21f4b888e4e7edb0d",
       types::EddsaParams{false, ToBytes("foo")}},
      {"7.2 bar", "dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292",
       "f726936d19c800494e3fdaff20b276a8",
       "fc60d5872fc46b3aa69f8b5b4351d5808f92bcc044606db097abab6dbcb1aee3216c48e8b3b66431b5b186d1d28f8ee15a5ca2df6668346"
       "291c2043d4eb3e90d",
       types::EddsaParams{false, ToBytes("bar")}},
      {"7.2 foo2", "dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292",
       "508e9e6882b979fea900f62adceaca35",
       "8b70c1cc8310e1de20ac53ce28ae6e7207f33c3295e03bb5c0732a1d20dc64908922a8b052cf99b7c4fe107a5abb5b2c4085ae75890d02d"
       "f26269d8945f84b0b",
       types::EddsaParams{false, ToBytes("foo")}},
      {"7.2 foo3", "0f1d1274943b91415889152e893d80e93275a1fc0b65fd71b4b0dda10ad7d772",
       "f726936d19c800494e3fdaff20b276a8",
       "21655b5f1aa965996b3f97b3c849eafba922a0a62992f73b3d1b73106a84ad85e9b86a7b6005ea868337ff2d20a7f5fbd4cd10b0be49a68"
       "da2b2e0dc0ad8960f",
       types::EddsaParams{false, ToBytes("foo")}},
      {"7.3 abc", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf", "616263",
       "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae4131f85042463c2a355a2003d062adf5aaa10b8c61e636062"
       "aaad11c2a26083406",
       types::EddsaParams{true, {}}},
  };
  return v;
}

// The signature with L added to S: the same point equation, a scalar that
// is not reduced.
Bytes AddGroupOrderToS(Bytes sig) {
  static const Bytes kL = Hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // S is the second half of the signature and is little-endian, so the addition runs upwards from
  // byte 32 and hands the carry on. For example, 0xfe + 0xed = 0x1eb stores 0xeb and carries 1.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kL[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // A reduced S is below L, and L is below 2^253, so the sum stays below 2^254 and fits in 32
  // bytes. A carry left over would mean that the input was not reduced.
  EXPECT_EQ(carry, 0u);
  return sig;
}

// --- Fixture ------------------------------------------------------------------

struct VerifyTest : ::testing::Test {
  // Declared before ctx on purpose: members are built in the order of declaration, and ctx is
  // built from this pointer.
  std::shared_ptr<FakeService> svc = std::make_shared<FakeService>();
  // The contents of the fake store, keyed by handle. The service reads the map at each call, so
  // objects added after SetUp are found.
  std::map<CK_OBJECT_HANDLE, Attrs> objects;
  Context ctx{svc, nullptr, nullptr, nullptr};
  // The session opened by SetUp and used by Init and Check. A test may put another handle here
  // after closing it.
  CK_SESSION_HANDLE sh = 0;

  void SetUp() override {
    // Like the store: one entry per requested type, without a value when
    // the object does not hold it.
    svc->get_attributes = [this](CK_OBJECT_HANDLE h, const std::vector<CK_ATTRIBUTE_TYPE>& types) {
      Attrs out;
      for (auto t : types) {
        // The starting answer for a type is an entry without a value. An unknown handle therefore
        // gives a full list of empty entries and not an error.
        types::Attribute a{t, {}, false};
        if (auto it = objects.find(h); it != objects.end()) {
          for (const auto& held : it->second) {
            // The search stops at the first entry of the type, so a duplicate further down the
            // object is not served.
            if (held.Type == t) {
              a = held;
              break;
            }
          }
        }
        out.push_back(a);
      }
      return Result<Attrs>(out);
    };
    ASSERT_TRUE(ctx.Initialize().ok());
    // The result is dereferenced without a check, and a session can be opened only on an
    // initialised context, which the assertion before it secures.
    sh = *ctx.OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr);
  }

  CK_OBJECT_HANDLE Add(Attrs attrs) {
    // Objects are not removed during a test, so the growing map gives distinct handles: 100, 101
    // and so on. Handle 0 is never given out and is free to stand for a bad key.
    const CK_OBJECT_HANDLE h = 100 + objects.size();
    objects[h] = std::move(attrs);
    return h;
  }

  CK_RV Init(CK_MECHANISM_TYPE m, const types::MechanismParameter& p, CK_OBJECT_HANDLE key, CK_ULONG len = 0) {
    // VerifyInit also takes the byte length that a C caller would state for the parameter. When
    // len is left at 0 it is filled in from the C struct that matches the parameter; with no
    // parameter it stays 0. A test that needs a mismatch passes its own length.
    if (len == 0 && std::holds_alternative<types::PSSParams>(p)) len = sizeof(CK_RSA_PKCS_PSS_PARAMS);
    if (len == 0 && std::holds_alternative<types::EddsaParams>(p)) len = sizeof(abi::CkEddsaParams);
    return Code(ctx.VerifyInit(sh, m, p, len, key));
  }

  // The verdict of a fresh verification; a failed VerifyInit fails the
  // test, since the rows expect the check itself to answer.
  CK_RV Check(CK_MECHANISM_TYPE m, const types::MechanismParameter& p, CK_OBJECT_HANDLE key, const Bytes& data,
              const Bytes& sig) {
    // Verify is called only after a successful init, since otherwise its answer would merely say
    // that nothing is active. The verdict ends the operation, whatever it is, so calls to Check
    // can follow one another on the same session.
    const CK_RV init = Init(m, p, key);
    EXPECT_EQ(init, CKR_OK);
    if (init != CKR_OK) return init;
    return Code(ctx.Verify(sh, data, sig));
  }
};

// The text has 77 bytes. That is more than one 64-byte SHA-1 block, more than the 64 bytes up to
// which RawPkcs1Sign uses pkeyutl, and fewer than the 245 a raw 2048-bit signature can hold. Tests
// cut it at offsets 5, 10, 40 and 50, so it must stay longer than that.
const Bytes kMessage = ToBytes("Brightseal verification message, long enough to span a block or two of SHA-1.");

// --- RSA ----------------------------------------------------------------------

TEST_F(VerifyTest, RsaPkcs1SignaturesMadeByOpenssl) {
  const RsaKey& k = Rsa2048();
  // The object holds only the public half; the signatures come from the PEM file of the same key.
  const CK_OBJECT_HANDLE key = Add(RsaObject(k));
  struct Case {
    CK_MECHANISM_TYPE mech;
    std::string md;
  };
  for (const Case& c : {Case{CKM_SHA1_RSA_PKCS, "sha1"}, Case{CKM_SHA224_RSA_PKCS, "sha224"},
                        Case{CKM_SHA256_RSA_PKCS, "sha256"}, Case{CKM_SHA384_RSA_PKCS, "sha384"},
                        Case{CKM_SHA512_RSA_PKCS, "sha512"}}) {
    SCOPED_TRACE(c.md);
    const Bytes sig = OpensslSign("dgst", k.file, kMessage, "-" + c.md);
    EXPECT_EQ(Check(c.mech, {}, key, kMessage, sig), CKR_OK);
    EXPECT_EQ(Check(c.mech, {}, key, Cat(kMessage, {0}), sig), CKR_SIGNATURE_INVALID);
    // A 2048-bit signature has 256 bytes, so index 255 is the last one. The length is still right,
    // and the answer must be an invalid signature; the two checks after this one, with 255 and 257
    // bytes, must report the length instead.
    EXPECT_EQ(Check(c.mech, {}, key, kMessage, Flip(sig, 255)), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(Check(c.mech, {}, key, kMessage, Bytes(sig.begin(), sig.end() - 1)), CKR_SIGNATURE_LEN_RANGE);
    EXPECT_EQ(Check(c.mech, {}, key, kMessage, Cat(sig, {0})), CKR_SIGNATURE_LEN_RANGE);
  }
  // A SHA-256 signature is no SHA-384 signature.
  const Bytes sha256 = OpensslSign("dgst", k.file, kMessage, "-sha256");
  EXPECT_EQ(Check(CKM_SHA384_RSA_PKCS, {}, key, kMessage, sha256), CKR_SIGNATURE_INVALID);
  // Raw PKCS#1 over the DigestInfo is the same encoded message.
  const Bytes digestInfo = Cat(Hex("3031300d060960864801650304020105000420"), Digest("sha256", kMessage));
  // The prefix has 19 bytes and the hash 32, so the data has 51 bytes. The raw mechanism pads them
  // without hashing, which gives the same block that CKM_SHA256_RSA_PKCS builds for itself.
  EXPECT_EQ(Check(CKM_RSA_PKCS, {}, key, digestInfo, sha256), CKR_OK);
  // The bare hash has an allowed length for the raw mechanism, so the missing prefix shows up as
  // an invalid signature and not as a length error.
  EXPECT_EQ(Check(CKM_RSA_PKCS, {}, key, Digest("sha256", kMessage), sha256), CKR_SIGNATURE_INVALID);
}

TEST_F(VerifyTest, RawPkcs1TakesUpToKMinus11Bytes) {
  const RsaKey& k = Rsa2048();
  const CK_OBJECT_HANDLE key = Add(RsaObject(k));
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{245}}) {
    SCOPED_TRACE(len);
    Bytes data(len);
    // The bytes vary with their position, starting 7, 38, 69, so that shifted or repeated data
    // would not match by chance.
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const Bytes sig = RawPkcs1Sign(k.file, data);
    EXPECT_EQ(Check(CKM_RSA_PKCS, {}, key, data, sig), CKR_OK);
    if (len > 0) {
      EXPECT_EQ(Check(CKM_RSA_PKCS, {}, key, Flip(data, 0), sig), CKR_SIGNATURE_INVALID);
      // M must fill the message to its end, not just begin it.
      EXPECT_EQ(Check(CKM_RSA_PKCS, {}, key, Bytes(data.begin(), data.end() - 1), sig), CKR_SIGNATURE_INVALID);
    }
  }
  // For a modulus of k = 256 bytes the padding takes at least 11, which leaves 245 for data. The
  // signature here has the right length, so the refusal can only be about the 246 bytes of data.
  EXPECT_EQ(Check(CKM_RSA_PKCS, {}, key, Bytes(246, 1), Bytes(256, 1)), CKR_DATA_LEN_RANGE);
}

TEST_F(VerifyTest, RsaPssSignaturesMadeByOpenssl) {
  const RsaKey& k2048 = Rsa2048();
  // 2049 bits: the encoded message is one byte shorter than the modulus.
  const RsaKey& k2049 = Rsa("rsa2049", "-pkeyopt rsa_keygen_bits:2049");
  // With 2049 bits the modulus takes 257 bytes but the encoded message only (2049 − 1) / 8 = 256,
  // so a verifier has to deal with one extra leading byte in the recovered block.
  const CK_OBJECT_HANDLE key2048 = Add(RsaObject(k2048));
  const CK_OBJECT_HANDLE key2049 = Add(RsaObject(k2049));
  struct Case {
    // param is what the verifier is told and signSalt is what the signature was really made with.
    // Rows where the two salt lengths differ must fail.
    std::string name;
    CK_OBJECT_HANDLE key;
    const RsaKey* k;
    CK_MECHANISM_TYPE mech;
    types::PSSParams param;
    std::string md;  // for the raw mechanism the data is this digest of the message
    // Passed to openssl as the exact salt length, independent of the length stated in param.
    int signSalt;
    CK_RV want;
  };
  // A stated salt length of 0 has to be taken literally. OpenSSL can also find the length from the
  // signature, and a check that let it do so would accept the rows signed with 1 or 32 bytes of
  // salt.
  const std::vector<Case> cases = {
      {"sha256 salt 32", key2048, &k2048, CKM_SHA256_RSA_PKCS_PSS, Pss(CKM_SHA256, CKG_MGF1_SHA256, 32), "sha256", 32,
       CKR_OK},
      {"sha256 salt 0", key2048, &k2048, CKM_SHA256_RSA_PKCS_PSS, Pss(CKM_SHA256, CKG_MGF1_SHA256, 0), "sha256", 0,
       CKR_OK},
      {"sLen 0 means no salt", key2048, &k2048, CKM_SHA256_RSA_PKCS_PSS, Pss(CKM_SHA256, CKG_MGF1_SHA256, 0), "sha256",
       32, CKR_SIGNATURE_INVALID},
      {"sLen 0, one byte of salt", key2048, &k2048, CKM_SHA256_RSA_PKCS_PSS, Pss(CKM_SHA256, CKG_MGF1_SHA256, 0),
       "sha256", 1, CKR_SIGNATURE_INVALID},
      {"sLen 32, no salt", key2048, &k2048, CKM_SHA256_RSA_PKCS_PSS, Pss(CKM_SHA256, CKG_MGF1_SHA256, 32), "sha256", 0,
       CKR_SIGNATURE_INVALID},
      {"sLen 32, salt 20", key2048, &k2048, CKM_SHA256_RSA_PKCS_PSS, Pss(CKM_SHA256, CKG_MGF1_SHA256, 32), "sha256",
       20, CKR_SIGNATURE_INVALID},
      {"sha1", key2048, &k2048, CKM_SHA1_RSA_PKCS_PSS, Pss(CKM_SHA_1, CKG_MGF1_SHA1, 20), "sha1", 20, CKR_OK},
      {"sha224", key2048, &k2048, CKM_SHA224_RSA_PKCS_PSS, Pss(CKM_SHA224, CKG_MGF1_SHA224, 28), "sha224", 28, CKR_OK},
      {"sha384", key2048, &k2048, CKM_SHA384_RSA_PKCS_PSS, Pss(CKM_SHA384, CKG_MGF1_SHA384, 48), "sha384", 48, CKR_OK},
      {"sha512", key2048, &k2048, CKM_SHA512_RSA_PKCS_PSS, Pss(CKM_SHA512, CKG_MGF1_SHA512, 64), "sha512", 64, CKR_OK},
      {"sha512 largest salt", key2048, &k2048, CKM_SHA512_RSA_PKCS_PSS, Pss(CKM_SHA512, CKG_MGF1_SHA512, 190),
       "sha512", 190, CKR_OK},
      {"2049 bits salt 0", key2049, &k2049, CKM_SHA256_RSA_PKCS_PSS, Pss(CKM_SHA256, CKG_MGF1_SHA256, 0), "sha256", 0,
       CKR_OK},
      {"2049 bits sLen 0, salt 32", key2049, &k2049, CKM_SHA256_RSA_PKCS_PSS, Pss(CKM_SHA256, CKG_MGF1_SHA256, 0),
       "sha256", 32, CKR_SIGNATURE_INVALID},
      {"2049 bits salt 32", key2049, &k2049, CKM_SHA256_RSA_PKCS_PSS, Pss(CKM_SHA256, CKG_MGF1_SHA256, 32), "sha256",
       32, CKR_OK},
      {"raw sha256", key2048, &k2048, CKM_RSA_PKCS_PSS, Pss(CKM_SHA256, CKG_MGF1_SHA256, 32), "sha256", 32, CKR_OK},
      {"raw sha384 salt 0", key2048, &k2048, CKM_RSA_PKCS_PSS, Pss(CKM_SHA384, CKG_MGF1_SHA384, 0), "sha384", 0,
       CKR_OK},
      {"raw sha3-256", key2048, &k2048, CKM_RSA_PKCS_PSS, Pss(CKM_SHA3_256, CKG_MGF1_SHA3_256, 32), "sha3-256", 32,
       CKR_OK},
      {"raw sha3-512 salt 0", key2048, &k2048, CKM_RSA_PKCS_PSS, Pss(CKM_SHA3_512, CKG_MGF1_SHA3_512, 0), "sha3-512",
       0, CKR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The digest and the MGF1 hash are both named, since pkeyutl receives only the finished hash
    // and cannot tell which function made it.
    const std::string opts = "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:" + std::to_string(c.signSalt) +
                             " -pkeyopt digest:" + c.md + " -pkeyopt rsa_mgf1_md:" + c.md;
    const Bytes hash = Digest(c.md, kMessage);
    const Bytes sig = OpensslSign("pkeyutl", c.k->file, hash, opts);
    // The signature covers the same hash in either case. The raw mechanism is handed that hash,
    // while the others are handed the message and have to compute it themselves.
    const Bytes data = c.mech == CKM_RSA_PKCS_PSS ? hash : kMessage;
    EXPECT_EQ(Check(c.mech, c.param, c.key, data, sig), c.want);
    // Altered input is tried only where the untouched signature verifies; in the other rows a
    // refusal would prove nothing new.
    if (c.want == CKR_OK) {
      EXPECT_EQ(Check(c.mech, c.param, c.key, Flip(data, 3), sig), CKR_SIGNATURE_INVALID);
      EXPECT_EQ(Check(c.mech, c.param, c.key, data, Flip(sig, 40)), CKR_SIGNATURE_INVALID);
    }
  }
}

TEST_F(VerifyTest, PssSizesThatLeaveNoRoomAreRefusedAtTheCheck) {
  const CK_OBJECT_HANDLE key = Add(RsaObject(Rsa2048()));
  // 256 − 64 − 2 = 190 bytes of salt fit; 191 pass VerifyInit only.
  EXPECT_EQ(Check(CKM_SHA512_RSA_PKCS_PSS, Pss(CKM_SHA512, CKG_MGF1_SHA512, 191), key, kMessage, Bytes(256, 1)),
            CKR_MECHANISM_PARAM_INVALID);
  // A salt length of 2^63 − 1 is the largest that VerifyInit accepts. Adding the hash length and 2
  // to it would pass the signed 64-bit range, so the comparison with the modulus size must give
  // the right answer here as well.
  EXPECT_EQ(Check(CKM_SHA256_RSA_PKCS_PSS, Pss(CKM_SHA256, CKG_MGF1_SHA256, (1ull << 63) - 1), key, kMessage,
                  Bytes(256, 1)),
            CKR_MECHANISM_PARAM_INVALID);
  // The raw mechanism takes exactly the hash.
  for (std::size_t len : {std::size_t{31}, std::size_t{33}, std::size_t{0}}) {
    // SHA-256 gives 32 bytes, so 31, 33 and none are refused. The signature has the proper 256
    // bytes, so its length cannot be the cause.
    EXPECT_EQ(Check(CKM_RSA_PKCS_PSS, Pss(CKM_SHA256, CKG_MGF1_SHA256, 32), key, Bytes(len, 7), Bytes(256, 1)),
              CKR_DATA_LEN_RANGE)
        << len;
  }
  // Here the parameter and the data are good and only the signature is one byte short of the
  // modulus.
  EXPECT_EQ(Check(CKM_SHA256_RSA_PKCS_PSS, Pss(CKM_SHA256, CKG_MGF1_SHA256, 32), key, kMessage, Bytes(255, 1)),
            CKR_SIGNATURE_LEN_RANGE);
}

TEST_F(VerifyTest, PssParametersAreCheckedAtInit) {
  const CK_OBJECT_HANDLE key = Add(RsaObject(Rsa2048()));
  struct Case {
    std::string name;
    CK_MECHANISM_TYPE mech;
    types::MechanismParameter param;
    CK_RV want;
  };
  // A mechanism that names a hash accepts only that hash, and the MGF must use the same one. The
  // raw mechanism takes its hash from the parameter, but still only a supported one with its
  // matching MGF. The salt is bounded here only by 2^63; whether it fits the key is decided at the
  // check.
  const std::vector<Case> cases = {
      {"own hash", CKM_SHA256_RSA_PKCS_PSS, Pss(CKM_SHA256, CKG_MGF1_SHA256, 32), CKR_OK},
      {"other hash", CKM_SHA256_RSA_PKCS_PSS, Pss(CKM_SHA384, CKG_MGF1_SHA384, 32), CKR_MECHANISM_PARAM_INVALID},
      {"other MGF hash", CKM_SHA256_RSA_PKCS_PSS, Pss(CKM_SHA256, CKG_MGF1_SHA1, 32), CKR_MECHANISM_PARAM_INVALID},
      {"unknown MGF", CKM_SHA256_RSA_PKCS_PSS, Pss(CKM_SHA256, 0, 32), CKR_MECHANISM_PARAM_INVALID},
      {"MGF 10", CKM_SHA256_RSA_PKCS_PSS, Pss(CKM_SHA256, 10, 32), CKR_MECHANISM_PARAM_INVALID},
      {"salt 2^63", CKM_SHA256_RSA_PKCS_PSS, Pss(CKM_SHA256, CKG_MGF1_SHA256, 1ull << 63), CKR_MECHANISM_PARAM_INVALID},
      {"salt 2^63 - 1", CKM_SHA256_RSA_PKCS_PSS, Pss(CKM_SHA256, CKG_MGF1_SHA256, (1ull << 63) - 1), CKR_OK},
      {"sha1", CKM_SHA1_RSA_PKCS_PSS, Pss(CKM_SHA_1, CKG_MGF1_SHA1, 20), CKR_OK},
      {"sha1 with sha-256", CKM_SHA1_RSA_PKCS_PSS, Pss(CKM_SHA256, CKG_MGF1_SHA256, 20), CKR_MECHANISM_PARAM_INVALID},
      {"raw sha3-256", CKM_RSA_PKCS_PSS, Pss(CKM_SHA3_256, CKG_MGF1_SHA3_256, 32), CKR_OK},
      {"raw sha3-256 with MGF1 sha-256", CKM_RSA_PKCS_PSS, Pss(CKM_SHA3_256, CKG_MGF1_SHA256, 32),
       CKR_MECHANISM_PARAM_INVALID},
      {"raw md5", CKM_RSA_PKCS_PSS, Pss(CKM_MD5, CKG_MGF1_SHA1, 16), CKR_MECHANISM_PARAM_INVALID},
      {"raw, hash mechanism 0", CKM_RSA_PKCS_PSS, Pss(0, CKG_MGF1_SHA1, 16), CKR_MECHANISM_PARAM_INVALID},
      {"no parameter", CKM_SHA256_RSA_PKCS_PSS, std::monostate{}, CKR_MECHANISM_PARAM_INVALID},
      {"EdDSA parameter", CKM_SHA256_RSA_PKCS_PSS, types::EddsaParams{}, CKR_MECHANISM_PARAM_INVALID},
      {"raw, no parameter", CKM_RSA_PKCS_PSS, std::monostate{}, CKR_MECHANISM_PARAM_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Init(c.mech, c.param, key), c.want);
    // An accepted row leaves a verification active, and the next Init would then report
    // CKR_OPERATION_ACTIVE. After a refused row the call does nothing.
    ctx.AbortVerify(sh);
  }
}

TEST_F(VerifyTest, ExponentsAboveThirtyOneBitsVerify) {
  // 2^31 + 1: beyond what a 32-bit exponent check would take.
  const RsaKey& k = Rsa("rsa-e31", "-pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:2147483649");
  // 2147483649 is 0x80000001. The assertion makes sure that the generated key really has the large
  // exponent, since otherwise the rest would pass without testing it.
  ASSERT_EQ(k.e, Hex("80000001"));
  const CK_OBJECT_HANDLE key = Add(RsaObject(k));
  const Bytes pkcs1 = OpensslSign("dgst", k.file, kMessage, "-sha256");
  EXPECT_EQ(Check(CKM_SHA256_RSA_PKCS, {}, key, kMessage, pkcs1), CKR_OK);
  EXPECT_EQ(Check(CKM_SHA256_RSA_PKCS, {}, key, Flip(kMessage, 0), pkcs1), CKR_SIGNATURE_INVALID);
  const Bytes raw = RawPkcs1Sign(k.file, kMessage);
  EXPECT_EQ(Check(CKM_RSA_PKCS, {}, key, kMessage, raw), CKR_OK);
  for (int salt : {0, 32}) {
    SCOPED_TRACE(salt);
    // Here dgst hashes the message itself, and MGF1 is left to use the same hash, which is what
    // the parameter below states.
    const Bytes pss = OpensslSign("dgst", k.file, kMessage,
                                  "-sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:" +
                                      std::to_string(salt));
    const auto param = Pss(CKM_SHA256, CKG_MGF1_SHA256, static_cast<CK_ULONG>(salt));
    EXPECT_EQ(Check(CKM_SHA256_RSA_PKCS_PSS, param, key, kMessage, pss), CKR_OK);
    EXPECT_EQ(Check(CKM_SHA256_RSA_PKCS_PSS, param, key, kMessage, Flip(pss, 9)), CKR_SIGNATURE_INVALID);
  }
}

// --- ECDSA ----------------------------------------------------------------

TEST_F(VerifyTest, EcdsaSignaturesMadeByOpenssl) {
  struct Case {
    // half is the length in bytes of the curve order, and so of r and of s in the raw form: 66 for
    // P-521, whose 521 bits do not fill the last byte.
    std::string curve;
    int half;  // L
    CK_MECHANISM_TYPE mech;
    std::string md;  // for CKM_ECDSA the data is this digest of the message
  };
  // The hash and the curve are chosen independently, so a hash may be shorter than the order, as
  // SHA-1 on P-256, or longer, as the raw SHA-512 row.
  const std::vector<Case> cases = {
      {"P-256", 32, CKM_ECDSA_SHA256, "sha256"},
      {"P-256", 32, CKM_ECDSA_SHA1, "sha1"},
      {"P-256", 32, CKM_ECDSA_SHA224, "sha224"},
      {"P-256", 32, CKM_ECDSA, "sha256"},
      // A digest longer than the order is cut to the order's length.
      {"P-256", 32, CKM_ECDSA, "sha512"},
      {"P-384", 48, CKM_ECDSA_SHA384, "sha384"},
      {"P-384", 48, CKM_ECDSA, "sha384"},
      {"P-521", 66, CKM_ECDSA_SHA512, "sha512"},
      {"P-521", 66, CKM_ECDSA_SHA256, "sha256"},
      {"brainpoolP256r1", 32, CKM_ECDSA_SHA256, "sha256"},
      {"brainpoolP256r1", 32, CKM_ECDSA, "sha256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.curve + " " + c.md + (c.mech == CKM_ECDSA ? " raw" : ""));
    const EcKey& k = Ec(c.curve);
    const CK_OBJECT_HANDLE key = Add(EcObject(k));
    const Bytes hash = Digest(c.md, kMessage);
    // For the raw mechanism pkeyutl signs the given hash as it is; for the others dgst hashes the
    // message first. Both write DER, which is then unpacked to the fixed-length form the
    // mechanisms take.
    const Bytes der = c.mech == CKM_ECDSA ? OpensslSign("pkeyutl", k.file, hash, "")
                                          : OpensslSign("dgst", k.file, kMessage, "-" + c.md);
    const Bytes rs = RawEcdsa(der, c.half);
    const Bytes data = c.mech == CKM_ECDSA ? hash : kMessage;
    EXPECT_EQ(Check(c.mech, {}, key, data, rs), CKR_OK);
    // DER adds tags and lengths, so a P-256 signature usually has 70 to 72 bytes where exactly 64
    // are expected. It is refused by its length and not parsed as another form.
    EXPECT_EQ(Check(c.mech, {}, key, data, der), CKR_SIGNATURE_LEN_RANGE);
    // The change must fall in the part of the hash that counts. Of a 64-byte SHA-512 hash on P-256
    // only the first 32 bytes are used, so a flip at byte 40 would go unnoticed, while byte 0
    // always matters.
    EXPECT_EQ(Check(c.mech, {}, key, Flip(data, 0), rs), CKR_SIGNATURE_INVALID);
    // The last byte belongs to s; the case that follows turns to r.
    EXPECT_EQ(Check(c.mech, {}, key, data, Flip(rs, rs.size() - 1)), CKR_SIGNATURE_INVALID);
    // r = 0 is outside [1, n − 1].
    Bytes zeroR = rs;
    // Clears the first half and keeps s, so the length stays right and only the range of r is at
    // fault.
    std::fill(zeroR.begin(), zeroR.begin() + c.half, 0);
    EXPECT_EQ(Check(c.mech, {}, key, data, zeroR), CKR_SIGNATURE_INVALID);
  }
}

// --- EdDSA ------------------------------------------------------------------

TEST_F(VerifyTest, Rfc8032Vectors) {
  for (const EdVector& v : RfcVectors()) {
    SCOPED_TRACE(v.name);
    const CK_OBJECT_HANDLE key = Add(EdObject(Hex(v.pub)));
    const Bytes msg = Hex(v.msg), sig = Hex(v.sig);
    EXPECT_EQ(Check(CKM_EDDSA, v.param, key, msg, sig), CKR_OK);
    EXPECT_EQ(Check(CKM_EDDSA, v.param, key, Cat(msg, {0}), sig), CKR_SIGNATURE_INVALID);
    // The signature is R followed by S, 32 bytes each: byte 5 lies in R and byte 40 in S, so both
    // halves are seen to matter.
    EXPECT_EQ(Check(CKM_EDDSA, v.param, key, msg, Flip(sig, 5)), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(Check(CKM_EDDSA, v.param, key, msg, Flip(sig, 40)), CKR_SIGNATURE_INVALID);
    // Verification must refuse a scalar that is not below L; otherwise every signature would have
    // a second valid form.
    EXPECT_EQ(Check(CKM_EDDSA, v.param, key, msg, AddGroupOrderToS(sig)), CKR_SIGNATURE_INVALID);
    // Each variant signs in its own domain.
    for (const types::MechanismParameter& other :
         {types::MechanismParameter{}, types::MechanismParameter{types::EddsaParams{false, ToBytes("foo")}},
          types::MechanismParameter{types::EddsaParams{true, {}}},
          types::MechanismParameter{types::EddsaParams{true, ToBytes("foo")}}}) {
      // The vector's own parameter is left out, since it has to verify. For the vectors with
      // context foo this leaves the pure form and both prehashed forms, and all three must fail.
      if (other == v.param) continue;
      EXPECT_EQ(Check(CKM_EDDSA, other, key, msg, sig), CKR_SIGNATURE_INVALID);
    }
  }
}

TEST_F(VerifyTest, PureEd25519MadeByOpensslOverStreamedData) {
  Sh("openssl genpkey -algorithm ed25519 -out ed.pem");
  ossl::PKey pkey = LoadKey("ed.pem");
  Bytes pub(32);
  std::size_t len = pub.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len), 1);
  const CK_OBJECT_HANDLE key = Add(EdObject(pub));
  // With -rawin pkeyutl takes the file as the message, which pure Ed25519 needs because it signs
  // the message and not a hash of it.
  const Bytes sig = OpensslSign("pkeyutl", "ed.pem", kMessage, "-rawin");
  // Pure Ed25519 hashes R before the message, and R arrives only with the signature. The parts
  // given to VerifyUpdate therefore have to be remembered until VerifyFinal: here 10, 30 and 37
  // bytes.
  ASSERT_EQ(Init(CKM_EDDSA, {}, key), CKR_OK);
  EXPECT_EQ(Code(ctx.VerifyUpdate(sh, Bytes(kMessage.begin(), kMessage.begin() + 10))), CKR_OK);
  EXPECT_EQ(Code(ctx.VerifyUpdate(sh, Bytes(kMessage.begin() + 10, kMessage.begin() + 40))), CKR_OK);
  EXPECT_EQ(Code(ctx.VerifyUpdate(sh, Bytes(kMessage.begin() + 40, kMessage.end()))), CKR_OK);
  EXPECT_EQ(Code(ctx.VerifyFinal(sh, sig)), CKR_OK);
}

TEST_F(VerifyTest, EddsaParametersAndSignatureLengths) {
  const EdVector& ph = RfcVectors().back();
  const CK_OBJECT_HANDLE key = Add(EdObject(Hex(ph.pub)));
  // The prehash runs over the parts as they come.
  ASSERT_EQ(Init(CKM_EDDSA, ph.param, key), CKR_OK);
  EXPECT_EQ(Code(ctx.VerifyUpdate(sh, ToBytes("a"))), CKR_OK);
  // Verify after an update goes on from the earlier part and does not start over, so the data
  // checked is abc, the message of the vector.
  EXPECT_EQ(Code(ctx.Verify(sh, ToBytes("bc"), Hex(ph.sig))), CKR_OK);

  for (std::size_t n : {std::size_t{63}, std::size_t{65}, std::size_t{0}}) {
    Bytes sig = Hex(ph.sig);
    // Cuts the signature short or adds a zero byte. Only the exact 64 bytes are accepted, and
    // anything else is a length error, even with none at all.
    sig.resize(n);
    EXPECT_EQ(Check(CKM_EDDSA, ph.param, key, ToBytes("abc"), sig), CKR_SIGNATURE_LEN_RANGE) << n;
  }
  // A context may have up to 255 bytes, the largest length that fits in the single byte RFC 8032
  // gives it; 256 is refused.
  EXPECT_EQ(Init(CKM_EDDSA, types::EddsaParams{false, Bytes(255, 'c')}, key), CKR_OK);
  ctx.AbortVerify(sh);
  EXPECT_EQ(Init(CKM_EDDSA, types::EddsaParams{true, Bytes(256, 'c')}, key), CKR_MECHANISM_PARAM_INVALID);
  // A PSS parameter is of the wrong kind for this mechanism, whatever its values are.
  EXPECT_EQ(Init(CKM_EDDSA, Pss(CKM_SHA256, CKG_MGF1_SHA256, 0), key), CKR_MECHANISM_PARAM_INVALID);
  // An Edwards key serves only EdDSA.
  EXPECT_EQ(Init(CKM_ECDSA, {}, key), CKR_KEY_TYPE_INCONSISTENT);
}

// --- Key objects --------------------------------------------------------------

TEST_F(VerifyTest, KeyObjectsAreCheckedAtInit) {
  const RsaKey& rsa = Rsa2048();
  const EcKey& p256 = Ec("P-256");
  const Bytes rsaObjN = rsa.n;
  const Attrs rsaObj = RsaObject(rsa);
  const Attrs ecObj = EcObject(p256);
  const Bytes edPub = Hex(RfcVectors()[0].pub);
  const Attrs edObj = EdObject(edPub);
  // Changing the last bit of y leaves the curve: for a given x only y and p − y lie on it.
  Bytes offCurve = p256.point;
  offCurve.back() ^= 1;
  // The compressed form is 02 for an even y or 03 for an odd one, followed by the 32 bytes of x.
  // It names a valid point, so its refusal is about the form alone.
  Bytes compressed{static_cast<std::uint8_t>(2 + (p256.point.back() & 1))};
  compressed.insert(compressed.end(), p256.point.begin() + 1, p256.point.begin() + 33);

  // The brainpool generator, and the same point with p added to y: equal
  // modulo p, but not a canonical encoding.
  ossl::EcGroup bp(EC_GROUP_new_by_curve_name(NID_brainpoolP256r1));
  ossl::BigNum p(BN_new()), gx(BN_new()), gy(BN_new());
  ASSERT_EQ(EC_GROUP_get_curve(bp.get(), p.get(), nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(EC_POINT_get_affine_coordinates(bp.get(), EC_GROUP_get0_generator(bp.get()), gx.get(), gy.get(), nullptr),
            1);
  // The uncompressed point has 1 + 32 + 32 bytes, so x starts at offset 1 and y at offset 33.
  Bytes bpG(65, 0);
  bpG[0] = 4;
  BN_bn2binpad(gx.get(), bpG.data() + 1, 32);
  BN_bn2binpad(gy.get(), bpG.data() + 33, 32);
  ASSERT_EQ(BN_add(gy.get(), gy.get(), p.get()), 1);
  // The altered y must still fit in 32 bytes. Otherwise the padded write would fail and the row
  // would not test the missing reduction.
  ASSERT_LE(BN_num_bytes(gy.get()), 32);
  Bytes bpGplusP = bpG;
  BN_bn2binpad(gy.get(), bpGplusP.data() + 33, 32);
  const Bytes bpOid = Hex(CurveOids().at("brainpoolP256r1"));

  struct Case {
    std::string name;
    // Each object starts from one that is accepted and usually differs in a single attribute, so
    // the answer can be traced to it.
    Attrs attrs;
    CK_MECHANISM_TYPE mech;
    // The code tells which check refused the key. An unreadable class or key type gives
    // CKR_KEY_HANDLE_INVALID; a readable one that does not fit the mechanism gives
    // CKR_KEY_TYPE_INCONSISTENT. CKA_VERIFY must be a boolean true. Malformed key material is
    // CKR_PUBLIC_KEY_INVALID, and only a sound RSA key outside 1024 to 16384 bits is
    // CKR_KEY_SIZE_RANGE.
    CK_RV want;
  };
  // Numbers are compared by value, so leading zeros in the modulus or exponent change nothing. The
  // exponent must be odd, at least 3 and below 2^63. For curves, a well-formed OID that is not
  // served gives CKR_CURVE_NOT_SUPPORTED, while one that breaks DER, such as a cut arc or a
  // long-form length where the short one fits, is CKR_PUBLIC_KEY_INVALID. Points must be wrapped,
  // uncompressed, of the right length, with reduced coordinates and on the curve.
  const std::vector<Case> cases = {
      {"rsa", rsaObj, CKM_SHA256_RSA_PKCS, CKR_OK},
      {"no such object", {}, CKM_SHA256_RSA_PKCS, CKR_KEY_HANDLE_INVALID},
      {"class as unsigned", With(rsaObj, CKA_CLASS, std::uint64_t{CKO_PUBLIC_KEY}), CKM_SHA256_RSA_PKCS, CKR_OK},
      {"negative class", With(rsaObj, CKA_CLASS, std::int64_t{-2}), CKM_SHA256_RSA_PKCS, CKR_KEY_HANDLE_INVALID},
      {"class as text", With(rsaObj, CKA_CLASS, std::string("2")), CKM_SHA256_RSA_PKCS, CKR_KEY_HANDLE_INVALID},
      {"private key", With(rsaObj, CKA_CLASS, std::int64_t{CKO_PRIVATE_KEY}), CKM_SHA256_RSA_PKCS,
       CKR_KEY_TYPE_INCONSISTENT},
      {"certificate", With(rsaObj, CKA_CLASS, std::int64_t{CKO_CERTIFICATE}), CKM_SHA256_RSA_PKCS,
       CKR_KEY_TYPE_INCONSISTENT},
      {"verify false", With(rsaObj, CKA_VERIFY, false), CKM_SHA256_RSA_PKCS, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"verify missing", Without(rsaObj, CKA_VERIFY), CKM_SHA256_RSA_PKCS, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"verify as integer", With(rsaObj, CKA_VERIFY, std::int64_t{1}), CKM_SHA256_RSA_PKCS,
       CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"key type missing", Without(rsaObj, CKA_KEY_TYPE), CKM_SHA256_RSA_PKCS, CKR_KEY_HANDLE_INVALID},
      {"key type AES", With(rsaObj, CKA_KEY_TYPE, std::int64_t{CKK_AES}), CKM_SHA256_RSA_PKCS,
       CKR_KEY_TYPE_INCONSISTENT},
      {"rsa key, ecdsa", rsaObj, CKM_ECDSA, CKR_KEY_TYPE_INCONSISTENT},
      {"rsa key, eddsa", rsaObj, CKM_EDDSA, CKR_KEY_TYPE_INCONSISTENT},
      {"ec key, rsa", ecObj, CKM_RSA_PKCS, CKR_KEY_TYPE_INCONSISTENT},
      // The key is read and checked before its type is compared.
      {"broken ec key, rsa", Without(ecObj, CKA_EC_POINT), CKM_RSA_PKCS, CKR_PUBLIC_KEY_INVALID},

      {"modulus missing", Without(rsaObj, CKA_MODULUS), CKM_SHA256_RSA_PKCS, CKR_PUBLIC_KEY_INVALID},
      {"exponent missing", Without(rsaObj, CKA_PUBLIC_EXPONENT), CKM_SHA256_RSA_PKCS, CKR_PUBLIC_KEY_INVALID},
      {"modulus as text", With(rsaObj, CKA_MODULUS, std::string("abc")), CKM_SHA256_RSA_PKCS, CKR_PUBLIC_KEY_INVALID},
      {"modulus zero", With(rsaObj, CKA_MODULUS, Bytes(256, 0)), CKM_SHA256_RSA_PKCS, CKR_PUBLIC_KEY_INVALID},
      {"modulus even", With(rsaObj, CKA_MODULUS, Flip(rsaObjN, 255)), CKM_SHA256_RSA_PKCS, CKR_PUBLIC_KEY_INVALID},
      {"modulus with leading zeros", With(rsaObj, CKA_MODULUS, Cat({0, 0}, rsaObjN)), CKM_SHA256_RSA_PKCS, CKR_OK},
      {"exponent 1", With(rsaObj, CKA_PUBLIC_EXPONENT, Bytes{1}), CKM_SHA256_RSA_PKCS, CKR_PUBLIC_KEY_INVALID},
      {"exponent 0", With(rsaObj, CKA_PUBLIC_EXPONENT, Bytes{}), CKM_SHA256_RSA_PKCS, CKR_PUBLIC_KEY_INVALID},
      {"exponent 3", With(rsaObj, CKA_PUBLIC_EXPONENT, Bytes{3}), CKM_SHA256_RSA_PKCS, CKR_OK},
      {"exponent even", With(rsaObj, CKA_PUBLIC_EXPONENT, Bytes{1, 0, 0}), CKM_SHA256_RSA_PKCS,
       CKR_PUBLIC_KEY_INVALID},
      {"exponent 2^63 - 1", With(rsaObj, CKA_PUBLIC_EXPONENT, Hex("7fffffffffffffff")), CKM_SHA256_RSA_PKCS, CKR_OK},
      {"exponent 2^63 + 1", With(rsaObj, CKA_PUBLIC_EXPONENT, Hex("8000000000000001")), CKM_SHA256_RSA_PKCS,
       CKR_PUBLIC_KEY_INVALID},
      {"exponent of 72 bits", With(rsaObj, CKA_PUBLIC_EXPONENT, Hex("010000000000000001")), CKM_SHA256_RSA_PKCS,
       CKR_PUBLIC_KEY_INVALID},
      {"exponent with leading zeros", With(rsaObj, CKA_PUBLIC_EXPONENT, Hex("000000000000000000010001")),
       CKM_SHA256_RSA_PKCS, CKR_OK},
      {"modulus 1023 bits", With(rsaObj, CKA_MODULUS, Modulus(1023)), CKM_SHA256_RSA_PKCS, CKR_KEY_SIZE_RANGE},
      {"modulus 1024 bits", With(rsaObj, CKA_MODULUS, Modulus(1024)), CKM_SHA256_RSA_PKCS, CKR_OK},
      {"modulus 16384 bits", With(rsaObj, CKA_MODULUS, Modulus(16384)), CKM_SHA256_RSA_PKCS, CKR_OK},
      {"modulus 16385 bits", With(rsaObj, CKA_MODULUS, Modulus(16385)), CKM_SHA256_RSA_PKCS, CKR_KEY_SIZE_RANGE},
      {"bad exponent before size", With(With(rsaObj, CKA_MODULUS, Modulus(1000)), CKA_PUBLIC_EXPONENT, Bytes{2}),
       CKM_SHA256_RSA_PKCS, CKR_PUBLIC_KEY_INVALID},

      {"ec", ecObj, CKM_ECDSA_SHA256, CKR_OK},
      {"ec params missing", Without(ecObj, CKA_EC_PARAMS), CKM_ECDSA, CKR_PUBLIC_KEY_INVALID},
      {"ec point missing", Without(ecObj, CKA_EC_POINT), CKM_ECDSA, CKR_PUBLIC_KEY_INVALID},
      {"P-192", With(ecObj, CKA_EC_PARAMS, Hex("06082a8648ce3d030101")), CKM_ECDSA, CKR_CURVE_NOT_SUPPORTED},
      {"secp256k1", With(ecObj, CKA_EC_PARAMS, Hex("06052b8104000a")), CKM_ECDSA, CKR_CURVE_NOT_SUPPORTED},
      {"one arc more", With(ecObj, CKA_EC_PARAMS, Hex("06092a8648ce3d03010701")), CKM_ECDSA, CKR_CURVE_NOT_SUPPORTED},
      {"params with a trailing byte", With(ecObj, CKA_EC_PARAMS, Hex("06082a8648ce3d03010700")), CKM_ECDSA,
       CKR_PUBLIC_KEY_INVALID},
      {"params cut short", With(ecObj, CKA_EC_PARAMS, Hex("06082a8648ce3d0301")), CKM_ECDSA, CKR_PUBLIC_KEY_INVALID},
      {"params arc cut off", With(ecObj, CKA_EC_PARAMS, Hex("06082a8648ce3d0301a7")), CKM_ECDSA,
       CKR_PUBLIC_KEY_INVALID},
      {"params padded arc", With(ecObj, CKA_EC_PARAMS, Hex("06092a8648ce3d03018007")), CKM_ECDSA,
       CKR_PUBLIC_KEY_INVALID},
      {"params long-form length", With(ecObj, CKA_EC_PARAMS, Hex("0681082a8648ce3d030107")), CKM_ECDSA,
       CKR_PUBLIC_KEY_INVALID},
      {"empty oid", With(ecObj, CKA_EC_PARAMS, Hex("0600")), CKM_ECDSA, CKR_PUBLIC_KEY_INVALID},
      {"curve by name", With(ecObj, CKA_EC_PARAMS, Cat(Hex("130a"), ToBytes("prime256v1"))), CKM_ECDSA,
       CKR_PUBLIC_KEY_INVALID},
      {"explicit parameters", With(ecObj, CKA_EC_PARAMS, Hex("3003020101")), CKM_ECDSA, CKR_PUBLIC_KEY_INVALID},
      {"point not wrapped", With(ecObj, CKA_EC_POINT, p256.point), CKM_ECDSA, CKR_PUBLIC_KEY_INVALID},
      {"point with trailing byte", With(ecObj, CKA_EC_POINT, Cat(OctetString(p256.point), {0})), CKM_ECDSA,
       CKR_PUBLIC_KEY_INVALID},
      {"point long-form length", With(ecObj, CKA_EC_POINT, Cat(Hex("048141"), p256.point)), CKM_ECDSA,
       CKR_PUBLIC_KEY_INVALID},
      {"point off the curve", With(ecObj, CKA_EC_POINT, OctetString(offCurve)), CKM_ECDSA, CKR_PUBLIC_KEY_INVALID},
      {"point compressed", With(ecObj, CKA_EC_POINT, OctetString(compressed)), CKM_ECDSA, CKR_PUBLIC_KEY_INVALID},
      {"point one byte short", With(ecObj, CKA_EC_POINT, OctetString(Bytes(p256.point.begin(), p256.point.end() - 1))),
       CKM_ECDSA, CKR_PUBLIC_KEY_INVALID},
      {"point of another curve", With(ecObj, CKA_EC_POINT, OctetString(Ec("P-384").point)), CKM_ECDSA,
       CKR_PUBLIC_KEY_INVALID},
      {"brainpool generator", EcObject(bpOid, OctetString(bpG)), CKM_ECDSA, CKR_OK},
      {"brainpool y not below p", EcObject(bpOid, OctetString(bpGplusP)), CKM_ECDSA, CKR_PUBLIC_KEY_INVALID},
      {"brainpool hybrid prefix", EcObject(bpOid, OctetString(Cat({6}, Bytes(bpG.begin() + 1, bpG.end())))),
       CKM_ECDSA, CKR_PUBLIC_KEY_INVALID},

      {"ed25519", edObj, CKM_EDDSA, CKR_OK},
      {"ed25519 other oid", With(edObj, CKA_EC_PARAMS, Hex(CurveOids().at("P-256"))), CKM_EDDSA,
       CKR_PUBLIC_KEY_INVALID},
      {"ed25519 by name", With(edObj, CKA_EC_PARAMS, Cat(Hex("130c"), ToBytes("edwards25519"))), CKM_EDDSA,
       CKR_PUBLIC_KEY_INVALID},
      {"ed25519 point not wrapped", With(edObj, CKA_EC_POINT, edPub), CKM_EDDSA, CKR_PUBLIC_KEY_INVALID},
      {"ed25519 point 31 bytes", With(edObj, CKA_EC_POINT, OctetString(Bytes(edPub.begin(), edPub.end() - 1))),
       CKM_EDDSA, CKR_PUBLIC_KEY_INVALID},
      {"ed25519 point 33 bytes", With(edObj, CKA_EC_POINT, OctetString(Cat(edPub, {0}))), CKM_EDDSA,
       CKR_PUBLIC_KEY_INVALID},
      {"ed25519 params missing", Without(edObj, CKA_EC_PARAMS), CKM_EDDSA, CKR_PUBLIC_KEY_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row is stored under a new handle, so no earlier object can answer for it.
    EXPECT_EQ(Init(c.mech, {}, Add(c.attrs)), c.want);
    // Ends the verification of an accepted row, so that the next one finds the session free.
    ctx.AbortVerify(sh);
  }
}

// The key check looks at the first entry of a type and stops there, even when that entry has no
// value and a later one has. The service is replaced by one that returns a prepared list whatever
// it is asked for, since the fixture's own would never send duplicates.
TEST_F(VerifyTest, FirstEntryOfEachTypeCounts) {
  const Attrs good = RsaObject(Rsa2048());
  struct Case {
    std::string name;
    Attrs answer;
    CK_RV want;
  };
  // The last row marks entries as not valid although they carry values: the value decides and the
  // flag does not. Its modulus and exponent are taken from the good object by position.
  const std::vector<Case> cases = {
      {"verify false, then true", Join(Without(good, CKA_VERIFY), {A(CKA_VERIFY, false), A(CKA_VERIFY, true)}),
       CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"verify true, then false", Join(Without(good, CKA_VERIFY), {A(CKA_VERIFY, true), A(CKA_VERIFY, false)}),
       CKR_OK},
      {"class without value, then a class",
       Join(Without(good, CKA_CLASS), {{CKA_CLASS, {}, false}, A(CKA_CLASS, std::int64_t{CKO_PUBLIC_KEY})}),
       CKR_KEY_HANDLE_INVALID},
      {"entries marked not valid still count", Attrs({{CKA_CLASS, std::int64_t{CKO_PUBLIC_KEY}, false},
                                                         {CKA_KEY_TYPE, std::int64_t{CKK_RSA}, false},
                                                         {CKA_VERIFY, true, false}, good[3], good[4]}),
       CKR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda refers to the loop's current row, so it may be called only during that pass. It
    // is replaced in the next pass, and once more after the loop.
    svc->get_attributes = [&c](CK_OBJECT_HANDLE, const std::vector<CK_ATTRIBUTE_TYPE>&) {
      return Result<Attrs>(c.answer);
    };
    EXPECT_EQ(Init(CKM_SHA256_RSA_PKCS, {}, 7), c.want);
    ctx.AbortVerify(sh);
  }
  // An error from the service is no statement about the key, so it comes back as
  // CKR_FUNCTION_FAILED and not as a bad handle.
  svc->get_attributes = [](CK_OBJECT_HANDLE, const std::vector<CK_ATTRIBUTE_TYPE>&) -> Result<Attrs> {
    return Error("database_error: disk I/O error");
  };
  EXPECT_EQ(Init(CKM_SHA256_RSA_PKCS, {}, 7), CKR_FUNCTION_FAILED);
}

// --- Mechanisms and sessions ---------------------------------------------------

TEST_F(VerifyTest, MechanismsOutsideTheVerifyTableAreRefused) {
  const CK_OBJECT_HANDLE key = Add(RsaObject(Rsa2048()));
  struct Case {
    std::string name;
    CK_MECHANISM_TYPE mech;
    types::MechanismParameter param;
    // Given to VerifyInit directly and not through Init, which would fill in a missing length. The
    // 24 is the size of the PSS struct, three fields of 8 bytes.
    CK_ULONG len;
    CK_RV want;
  };
  // Being a known mechanism is not enough: digests and key generation are refused like an unknown
  // number. A mechanism that takes no parameter refuses one, and also refuses a length of 4 that
  // comes without any parameter.
  const std::vector<Case> cases = {
      {"sha3-256 rsa, signable but not verifiable", CKM_SHA3_256_RSA_PKCS, {}, 0, CKR_MECHANISM_INVALID},
      {"sha3-256 rsa pss", CKM_SHA3_256_RSA_PKCS_PSS, Pss(CKM_SHA3_256, CKG_MGF1_SHA3_256, 32), 24,
       CKR_MECHANISM_INVALID},
      {"digest", CKM_SHA256, {}, 0, CKR_MECHANISM_INVALID},
      {"key pair generation", CKM_RSA_PKCS_KEY_PAIR_GEN, {}, 0, CKR_MECHANISM_INVALID},
      {"unknown", 0x9999, {}, 0, CKR_MECHANISM_INVALID},
      {"parameter where none belongs", CKM_SHA256_RSA_PKCS, Pss(CKM_SHA256, CKG_MGF1_SHA256, 32), 24,
       CKR_MECHANISM_PARAM_INVALID},
      {"parameter length where none belongs", CKM_SHA256_RSA_PKCS, {}, 4, CKR_MECHANISM_PARAM_INVALID},
      {"raw rsa", CKM_RSA_PKCS, {}, 0, CKR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Code(ctx.VerifyInit(sh, c.mech, c.param, c.len, key)), c.want);
    ctx.AbortVerify(sh);
  }
  // The mechanism and its parameter are judged before the key handle.
  EXPECT_EQ(Code(ctx.VerifyInit(sh, 0x9999, {}, 0, 0)), CKR_MECHANISM_INVALID);
  EXPECT_EQ(Code(ctx.VerifyInit(sh, CKM_SHA256_RSA_PKCS, {}, 4, 0)), CKR_MECHANISM_PARAM_INVALID);
  // With mechanism and parameter in order, handle 0 is finally reached and refused. The two calls
  // before it carry the same bad handle and still report their own faults.
  EXPECT_EQ(Code(ctx.VerifyInit(sh, CKM_SHA256_RSA_PKCS, {}, 0, 0)), CKR_KEY_HANDLE_INVALID);
}

TEST_F(VerifyTest, OneOperationPerSession) {
  const CK_OBJECT_HANDLE key = Add(RsaObject(Rsa2048()));
  // A search is active: key 0 is judged first, a good key meets the search.
  ASSERT_EQ(Code(ctx.FindObjectsInit(sh, {})), CKR_OK);
  // The fixture gives out handles from 100 upwards, so 0 is no object.
  EXPECT_EQ(Init(CKM_SHA256_RSA_PKCS, {}, 0), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(Init(CKM_SHA256_RSA_PKCS, {}, key), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(Code(ctx.VerifyUpdate(sh, kMessage)), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(Code(ctx.Verify(sh, kMessage, Bytes(256))), CKR_OPERATION_NOT_INITIALIZED);
  // The refusals left the search alone.
  EXPECT_EQ(Code(ctx.FindObjectsFinal(sh)), CKR_OK);

  ASSERT_EQ(Init(CKM_SHA256_RSA_PKCS, {}, key), CKR_OK);
  // The exclusion works both ways: an active verification refuses a second one and also a search,
  // just as the search refused the verification above.
  EXPECT_EQ(Init(CKM_SHA256_RSA_PKCS, {}, key), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(Code(ctx.FindObjectsInit(sh, {})), CKR_OPERATION_ACTIVE);
  // Another session is free.
  const CK_SESSION_HANDLE other = *ctx.OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr);
  // The limit belongs to the session and not to the context, so the same key can be in use on both
  // at once.
  EXPECT_EQ(Code(ctx.VerifyInit(other, CKM_SHA256_RSA_PKCS, {}, 0, key)), CKR_OK);
}

TEST_F(VerifyTest, EveryVerdictEndsTheVerification) {
  const RsaKey& k = Rsa2048();
  const CK_OBJECT_HANDLE key = Add(RsaObject(k));
  const Bytes sig = OpensslSign("dgst", k.file, kMessage, "-sha256");
  struct Case {
    std::string name;
    Bytes sig;
    CK_RV want;
  };
  for (const Case& c : {Case{"valid", sig, CKR_OK}, Case{"invalid", Flip(sig, 0), CKR_SIGNATURE_INVALID},
                        Case{"wrong length", Bytes(10), CKR_SIGNATURE_LEN_RANGE}}) {
    SCOPED_TRACE(c.name);
    // Each verdict is reached once by Verify alone and once by VerifyUpdate and VerifyFinal, since
    // both paths have to end the operation.
    for (bool final : {false, true}) {
      ASSERT_EQ(Init(CKM_SHA256_RSA_PKCS, {}, key), CKR_OK);
      if (final) {
        EXPECT_EQ(Code(ctx.VerifyUpdate(sh, kMessage)), CKR_OK);
        EXPECT_EQ(Code(ctx.VerifyFinal(sh, c.sig)), c.want);
      } else {
        EXPECT_EQ(Code(ctx.Verify(sh, kMessage, c.sig)), c.want);
      }
      // All three calls must find nothing active. If a failed check left the operation open, a
      // caller could try one signature after another without a new VerifyInit.
      EXPECT_EQ(Code(ctx.VerifyUpdate(sh, kMessage)), CKR_OPERATION_NOT_INITIALIZED);
      EXPECT_EQ(Code(ctx.VerifyFinal(sh, c.sig)), CKR_OPERATION_NOT_INITIALIZED);
      EXPECT_EQ(Code(ctx.Verify(sh, kMessage, c.sig)), CKR_OPERATION_NOT_INITIALIZED);
    }
  }
  // AbortVerify ends it without a verdict and is harmless without one.
  ASSERT_EQ(Init(CKM_SHA256_RSA_PKCS, {}, key), CKR_OK);
  ctx.AbortVerify(sh);
  EXPECT_EQ(Code(ctx.Verify(sh, kMessage, sig)), CKR_OPERATION_NOT_INITIALIZED);
  ctx.AbortVerify(sh);
  // No session has this handle; the call returns nothing, so it only has to leave things alone.
  ctx.AbortVerify(999);
  // A failed VerifyInit leaves the session as it was.
  EXPECT_EQ(Init(CKM_ECDSA, {}, key), CKR_KEY_TYPE_INCONSISTENT);
  EXPECT_EQ(Code(ctx.VerifyUpdate(sh, kMessage)), CKR_OPERATION_NOT_INITIALIZED);
  // A full verification on the same session shows that the refused init left nothing behind.
  EXPECT_EQ(Check(CKM_SHA256_RSA_PKCS, {}, key, kMessage, sig), CKR_OK);
}

TEST_F(VerifyTest, UpdatesAndDataAreVerifiedInOrder) {
  const RsaKey& k = Rsa2048();
  const CK_OBJECT_HANDLE key = Add(RsaObject(k));
  const Bytes sig = OpensslSign("dgst", k.file, kMessage, "-sha384");
  // Three parts of 5, 45 and 27 bytes that together make up kMessage.
  const Bytes a(kMessage.begin(), kMessage.begin() + 5), b(kMessage.begin() + 5, kMessage.begin() + 50),
      c(kMessage.begin() + 50, kMessage.end());
  ASSERT_EQ(Init(CKM_SHA384_RSA_PKCS, {}, key), CKR_OK);
  EXPECT_EQ(Code(ctx.VerifyUpdate(sh, a)), CKR_OK);
  EXPECT_EQ(Code(ctx.VerifyUpdate(sh, b)), CKR_OK);
  // The data given to Verify comes after what the updates have passed in, so the last part needs
  // no update of its own.
  EXPECT_EQ(Code(ctx.Verify(sh, c, sig)), CKR_OK);
  // The same parts in another order are other data.
  ASSERT_EQ(Init(CKM_SHA384_RSA_PKCS, {}, key), CKR_OK);
  EXPECT_EQ(Code(ctx.VerifyUpdate(sh, b)), CKR_OK);
  EXPECT_EQ(Code(ctx.VerifyUpdate(sh, a)), CKR_OK);
  EXPECT_EQ(Code(ctx.Verify(sh, c, sig)), CKR_SIGNATURE_INVALID);
  // Raw data collects whole, across updates.
  const Bytes raw = RawPkcs1Sign(k.file, kMessage);
  ASSERT_EQ(Init(CKM_RSA_PKCS, {}, key), CKR_OK);
  EXPECT_EQ(Code(ctx.VerifyUpdate(sh, a)), CKR_OK);
  // The raw mechanism has no hash to feed, so the parts must be joined before the comparison.
  // Where they are cut makes no difference: 5 and 72 bytes here.
  EXPECT_EQ(Code(ctx.VerifyUpdate(sh, Cat(b, c))), CKR_OK);
  EXPECT_EQ(Code(ctx.VerifyFinal(sh, raw)), CKR_OK);
}

TEST_F(VerifyTest, SessionChangesWhileTheKeyIsRead) {
  const Attrs obj = RsaObject(Rsa2048());
  // The key is read without the lock; the session is looked at again.
  svc->get_attributes = [&](CK_OBJECT_HANDLE, const std::vector<CK_ATTRIBUTE_TYPE>&) {
    // Called from inside the attribute read, while VerifyInit is still running. Had VerifyInit
    // kept the context's lock during the read, this call could not get through.
    EXPECT_TRUE(ctx.CloseSession(sh).ok());
    return Result<Attrs>(obj);
  };
  // The session was there when VerifyInit began but is gone when the key has been read, and the
  // second look has to notice it.
  EXPECT_EQ(Init(CKM_SHA256_RSA_PKCS, {}, 5), CKR_SESSION_HANDLE_INVALID);

  // The old handle was closed inside the call above, so the second half needs a new session.
  sh = *ctx.OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr);
  svc->get_attributes = [&](CK_OBJECT_HANDLE, const std::vector<CK_ATTRIBUTE_TYPE>&) {
    EXPECT_TRUE(ctx.FindObjectsInit(sh, {}).ok());
    return Result<Attrs>(obj);
  };
  // This time the session still exists but has become busy during the read. The verification must
  // give way and not replace the search, which the next line ends normally.
  EXPECT_EQ(Init(CKM_SHA256_RSA_PKCS, {}, 5), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(Code(ctx.FindObjectsFinal(sh)), CKR_OK);
}

TEST_F(VerifyTest, SessionsAndInitialisation) {
  const CK_OBJECT_HANDLE key = Add(RsaObject(Rsa2048()));
  // This verification stays open through the refused calls and the Finalize below, and is
  // completed after the next Initialize.
  EXPECT_EQ(Init(CKM_SHA256_RSA_PKCS, {}, key), CKR_OK);
  // Neither handle names an open session: 0, and the one after the only session opened. The calls
  // must not disturb the verification active on sh.
  for (CK_SESSION_HANDLE h : {CK_SESSION_HANDLE{0}, sh + 1}) {
    EXPECT_EQ(Code(ctx.VerifyInit(h, CKM_SHA256_RSA_PKCS, {}, 0, key)), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(Code(ctx.VerifyUpdate(h, kMessage)), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(Code(ctx.Verify(h, kMessage, Bytes(256))), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(Code(ctx.VerifyFinal(h, Bytes(256))), CKR_SESSION_HANDLE_INVALID);
  }
  ASSERT_TRUE(ctx.Finalize().ok());
  // The session handle is still the same, but the missing initialisation is reported first.
  EXPECT_EQ(Code(ctx.VerifyInit(sh, CKM_SHA256_RSA_PKCS, {}, 0, key)), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(Code(ctx.VerifyUpdate(sh, kMessage)), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(Code(ctx.Verify(sh, kMessage, Bytes(256))), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(Code(ctx.VerifyFinal(sh, Bytes(256))), CKR_CRYPTOKI_NOT_INITIALIZED);
  // The verification survives until the next Initialize.
  ASSERT_TRUE(ctx.Initialize().ok());
  const Bytes sig = OpensslSign("dgst", Rsa2048().file, kMessage, "-sha256");
  // No new VerifyInit and no new session: both the session and its verification outlasted the
  // Finalize. The calls refused in between added no data, or the signature would not match.
  EXPECT_EQ(Code(ctx.Verify(sh, kMessage, sig)), CKR_OK);
  // Closing the session discards its verification.
  ASSERT_EQ(Init(CKM_SHA256_RSA_PKCS, {}, key), CKR_OK);
  ASSERT_TRUE(ctx.CloseSession(sh).ok());
  EXPECT_EQ(Code(ctx.Verify(sh, kMessage, sig)), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(VerifyTest, ConcurrentVerificationsOnTheirOwnSessions) {
  const RsaKey& k = Rsa2048();
  const CK_OBJECT_HANDLE key = Add(RsaObject(k));
  // Made before the threads start, because the helpers around the openssl command share a file
  // counter and a log.
  const Bytes sig = OpensslSign("dgst", k.file, kMessage, "-sha256");
  std::vector<std::thread> threads;
  // One counter per thread, each written by its own thread only, so no lock is needed. They are
  // int because neighbouring elements of a vector of bool share a byte.
  std::vector<int> failures(8, 0);
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      const CK_SESSION_HANDLE s = *ctx.OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr);
      for (int i = 0; i < 20; ++i) {
        // Good and bad signatures alternate, and neighbouring threads start on opposite ones:
        // thread 0 with a valid signature, thread 1 with an altered one. State mixed up between
        // sessions would show as a wrong verdict.
        const bool good = (i + static_cast<int>(t)) % 2 == 0;
        // The three calls run in order and stop at the first failure, so a round counts once at
        // most. A round with the altered signature fails if it is accepted.
        if (!ctx.VerifyInit(s, CKM_SHA256_RSA_PKCS, {}, 0, key).ok() || !ctx.VerifyUpdate(s, kMessage).ok() ||
            ctx.VerifyFinal(s, good ? sig : Flip(sig, 1)).ok() != good) {
          ++failures[t];
        }
      }
    });
  }
  // All threads must have ended before the counters are read and before the locals they refer to
  // go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(failures.size(), 0));
}

// --- Through the C entry points --------------------------------------------

struct VerifyEntryTest : VerifyTest {
  void SetUp() override {
    // The base class goes first, since it fills in the service that the assembler below hands on.
    VerifyTest::SetUp();
    abi::SetAssemblerForTesting([this]() -> Result<std::shared_ptr<Context>> {
      // The entry points get a context of their own and not ctx, but on the same service. Objects
      // stored with Add are therefore visible to them, while sessions are not shared: use h with
      // the C functions and sh with ctx.
      return std::make_shared<Context>(svc, nullptr, nullptr, nullptr);
    });
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  }
  // The installed function holds a pointer to this fixture, so it must be taken out before the
  // fixture is destroyed.
  void TearDown() override { abi::SetAssemblerForTesting(nullptr); }
  CK_SESSION_HANDLE h = 0;
};

TEST_F(VerifyEntryTest, PssThroughTheEntryPoints) {
  const RsaKey& k = Rsa2048();
  const CK_OBJECT_HANDLE key = Add(RsaObject(k));
  // The C functions take pointers to non-const bytes, so the constant message is copied.
  Bytes msg = kMessage;
  Bytes sig = OpensslSign("dgst", k.file, kMessage,
                          "-sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha256");
  CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, 32};
  // mech points at params and does not copy it. A later change to params is seen by the next
  // C_VerifyInit with the same mech, and params must outlive it.
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS_PSS, &params, sizeof params};
  ASSERT_EQ(C_VerifyInit(h, &mech, key), CKR_OK);
  EXPECT_EQ(C_Verify(h, msg.data(), msg.size(), sig.data(), sig.size()), CKR_OK);

  ASSERT_EQ(C_VerifyInit(h, &mech, key), CKR_OK);
  // 10 bytes and then the remaining 67, which together are the whole message.
  EXPECT_EQ(C_VerifyUpdate(h, msg.data(), 10), CKR_OK);
  EXPECT_EQ(C_VerifyUpdate(h, msg.data() + 10, msg.size() - 10), CKR_OK);
  sig[0] ^= 1;
  EXPECT_EQ(C_VerifyFinal(h, sig.data(), sig.size()), CKR_SIGNATURE_INVALID);
  EXPECT_EQ(C_VerifyFinal(h, sig.data(), sig.size()), CKR_OPERATION_NOT_INITIALIZED);

  // A signature the boundary cannot copy ends the verification there.
  ASSERT_EQ(C_VerifyInit(h, &mech, key), CKR_OK);
  EXPECT_EQ(C_Verify(h, msg.data(), msg.size(), nullptr, 5), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_Verify(h, msg.data(), msg.size(), sig.data(), sig.size()), CKR_OPERATION_NOT_INITIALIZED);

  // Only the struct behind the pointer changes; the mechanism still names SHA-256, so the two no
  // longer agree.
  params.hashAlg = CKM_SHA384;
  EXPECT_EQ(C_VerifyInit(h, &mech, key), CKR_MECHANISM_PARAM_INVALID);
}

TEST_F(VerifyEntryTest, EddsaThroughTheEntryPoints) {
  const EdVector& ph = RfcVectors().back();
  const CK_OBJECT_HANDLE phKey = Add(EdObject(Hex(ph.pub)));
  Bytes sig = Hex(ph.sig);
  // The prehash flag is set and the context is empty, given as length 0 with a null pointer, to
  // match the last RFC vector.
  abi::CkEddsaParams params{CK_TRUE, 0, nullptr};
  CK_MECHANISM mech{CKM_EDDSA, &params, sizeof params};
  ASSERT_EQ(C_VerifyInit(h, &mech, phKey), CKR_OK);
  CK_BYTE a = 'a', bc[] = {'b', 'c'};
  EXPECT_EQ(C_VerifyUpdate(h, &a, 1), CKR_OK);
  EXPECT_EQ(C_VerifyUpdate(h, bc, 2), CKR_OK);
  EXPECT_EQ(C_VerifyFinal(h, sig.data(), sig.size()), CKR_OK);

  const EdVector& foo = RfcVectors()[3];
  const CK_OBJECT_HANDLE ctxKey = Add(EdObject(Hex(foo.pub)));
  Bytes msg = Hex(foo.msg), fooSig = Hex(foo.sig);
  CK_BYTE context[] = {'f', 'o', 'o'};
  // The length comes from the array without a terminating zero, so it is 3. mech still points at
  // this struct and needs no change.
  params = {CK_FALSE, sizeof context, context};
  ASSERT_EQ(C_VerifyInit(h, &mech, ctxKey), CKR_OK);
  EXPECT_EQ(C_Verify(h, msg.data(), msg.size(), fooSig.data(), fooSig.size()), CKR_OK);

  // No parameter: pure Ed25519, here over no data at all.
  const EdVector& pure = RfcVectors()[0];
  Bytes pureSig = Hex(pure.sig);
  CK_MECHANISM plain{CKM_EDDSA, nullptr, 0};
  ASSERT_EQ(C_VerifyInit(h, &plain, Add(EdObject(Hex(pure.pub)))), CKR_OK);
  // A null pointer is accepted here because its length is 0. In the PSS test above, a null
  // signature with length 5 is refused as CKR_ARGUMENTS_BAD.
  EXPECT_EQ(C_Verify(h, nullptr, 0, pureSig.data(), pureSig.size()), CKR_OK);
}

}  // namespace
}  // namespace zorv::context
