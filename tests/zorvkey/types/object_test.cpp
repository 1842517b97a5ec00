// Certificates and keys are made with the openssl command at test time, and
// every expected value is read back independently of the code under test:
// names and key bits from our own walk over the DER, hashes and moduli from
// the openssl command.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <stdlib.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ctime>
#include <tuple>
#include <sstream>
#include <optional>

#include "common/clock.h"
#include "common/encoding.h"
#include "common/ossl.h"
#include "zorvkey/types/object.h"

namespace zorv::types {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// ---- DER walking, kept apart from the code under test ----

struct Tlv {
  // Offsets count from the start of the whole buffer, not from the parent element, so nested
  // elements can be cut from the same bytes at any depth.
  std::uint8_t tag = 0;
  std::size_t start = 0;    // first byte of the tag
  std::size_t content = 0;  // first byte of the content
  std::size_t end = 0;      // one past the content
};

// Reads one header with a single-octet tag and gives nothing when the header or the content would
// run past the buffer. Lengths below 0x80 stand in the octet itself. For 30 82 01 0A, n is 2, the
// length is 0x010A = 266 and the content starts four octets after the tag.
std::optional<Tlv> ReadTlv(const Bytes& der, std::size_t at) {
  if (at + 2 > der.size()) return std::nullopt;
  Tlv t{der[at], at, at + 2, 0};
  std::size_t len = der[at + 1];
  if (len & 0x80) {
    std::size_t n = len & 0x7F;
    // n == 0 is the indefinite length, which DER does not allow. Four length octets are ample for
    // a certificate and keep the shifted value from overflowing.
    if (n == 0 || n > 4 || at + 2 + n > der.size()) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | der[at + 2 + i];
    t.content += n;
  }
  t.end = t.content + len;
  if (t.end > der.size()) return std::nullopt;
  return t;
}

// The children of a constructed element.
std::vector<Tlv> Children(const Bytes& der, const Tlv& parent) {
  std::vector<Tlv> out;
  for (std::size_t at = parent.content; at < parent.end;) {
    std::optional<Tlv> t = ReadTlv(der, at);
    // A malformed child ends the walk and the children read so far are returned, so callers check
    // the count or the tags before they index.
    if (!t) break;
    out.push_back(*t);
    at = t->end;
  }
  return out;
}

// Keeps the tag and length octets, because names and serial numbers are compared as complete DER
// elements.
Bytes Whole(const Bytes& der, const Tlv& t) {
  return Bytes(der.begin() + static_cast<std::ptrdiff_t>(t.start), der.begin() + static_cast<std::ptrdiff_t>(t.end));
}

struct CertParts {
  Bytes serial;  // the whole INTEGER
  Bytes issuer;
  Bytes subject;
  Bytes spki;
};

// Cuts the fields out by position. After the optional version come serial, signature algorithm,
// issuer, validity, subject and key, hence the offsets 0, 2, 4 and 5. If the structure does not
// fit, the fields stay empty, which the tests have to check.
CertParts SplitCertificate(const Bytes& der) {
  CertParts parts;
  std::optional<Tlv> cert = ReadTlv(der, 0);
  if (!cert) return parts;
  std::vector<Tlv> top = Children(der, *cert);
  if (top.empty()) return parts;
  std::vector<Tlv> tbs = Children(der, top[0]);
  // A version 1 certificate leaves the version out. The serial is then at index 0 instead of 1,
  // and the later fields move with it.
  std::size_t i = (!tbs.empty() && tbs[0].tag == 0xA0) ? 1 : 0;  // explicit version
  if (tbs.size() < i + 6) return parts;
  parts.serial = Whole(der, tbs[i]);
  parts.issuer = Whole(der, tbs[i + 2]);
  parts.subject = Whole(der, tbs[i + 4]);
  parts.spki = Whole(der, tbs[i + 5]);
  return parts;
}

// The subjectPublicKey bits of a SubjectPublicKeyInfo, without the
// unused-bits octet.
Bytes PublicKeyBits(const Bytes& spki) {
  std::optional<Tlv> seq = ReadTlv(spki, 0);
  if (!seq) return {};
  std::vector<Tlv> kids = Children(spki, *seq);
  // The two children are the algorithm and a BIT STRING. Its content must hold at least one octet,
  // since the unused-bits count is skipped next.
  if (kids.size() != 2 || kids[1].tag != 0x03 || kids[1].end <= kids[1].content) return {};
  return Bytes(spki.begin() + static_cast<std::ptrdiff_t>(kids[1].content + 1),
               spki.begin() + static_cast<std::ptrdiff_t>(kids[1].end));
}

// ---- openssl command and files ----

Bytes ReadFile(const fs::path& p) {
  // A file that cannot be opened reads as empty bytes, so a missing output shows up in the
  // caller's own checks.
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Hex(const Bytes& b) { return HexLower(b); }

// Bad text is recorded as a failure and replaced by empty bytes, so the test goes on to its next
// check without an exception.
Bytes Unhex(std::string_view text) {
  std::optional<Bytes> b = HexDecode(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes{});
}

// The text after "prefix" on the line that starts with it, trimmed.
std::string Field(const std::string& out, std::string_view prefix) {
  // The search takes the first occurrence anywhere in the output, so a prefix has to be
  // distinctive enough not to turn up earlier in another line.
  std::size_t at = out.find(prefix);
  if (at == std::string::npos) return {};
  at += prefix.size();
  std::size_t end = out.find('\n', at);
  std::string v = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
  return v;
}

class ObjectModelTest : public ::testing::Test {
 protected:
  // The directory belongs to the whole suite, not to one test, because CertDer keeps its results
  // across tests and later commands read files that earlier ones wrote.
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "zorv_objects_XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl, so the string holds the real directory name
    // once the call succeeds.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  static void TearDownTestSuite() {
    // The overload with an error code does not throw, so a failed clean-up cannot turn into a test
    // error.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs a command in the work directory; standard output is returned.
  static std::string Sh(const std::string& cmd) {
    // Error output is appended to a log in the work directory instead of mixing with the standard
    // output that tests parse. The log's text is shown when a command fails.
    std::string full = "cd '" + dir_.string() + "' && " + cmd + " 2>>openssl.log";
    std::string out;
    FILE* p = popen(full.c_str(), "r");
    if (p == nullptr) {
      ADD_FAILURE() << "popen: " << cmd;
      return out;
    }
    char buf[4096];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    EXPECT_EQ(rc, 0) << cmd << "\n" << ToString(ReadFile(dir_ / "openssl.log"));
    return out;
  }

  // The DER certificate of the given name, made on first use. Every name's
  // recipe differs in key and serial so that each value is checked on more
  // than one shape.
  static const Bytes& CertDer(const std::string& name) {
    // Generated once per process. A std::map keeps references to its elements valid when more are
    // added, so the reference returned for one name survives later calls, including the nested one
    // for the CA.
    static std::map<std::string, Bytes> made;
    if (auto it = made.find(name); it != made.end()) return it->second;
    // Writes a key and a DER certificate named after n, with n in the subject too. The serial
    // option may be empty, and openssl then picks a serial of its own.
    auto selfSigned = [](const std::string& n, const std::string& keyOpts, const std::string& serial) {
      Sh("openssl req -x509 -newkey " + keyOpts + " -nodes -keyout " + n + ".key -subj '/CN=" + n +
         " Test/O=Zorv' -days 3650 " + serial + " -outform DER -out " + n + ".der");
    };
    if (name == "ca") {
      // The CA is kept as PEM for signing the leaf and for the test that PEM is refused, and is
      // then converted to DER so that it can be returned like the others.
      Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
         "-subj '/CN=Zorv Test CA/O=Zorv' -days 30");
      Sh("openssl x509 -in ca.pem -outform DER -out ca.der");
    } else if (name == "rsa") {
      // Signing needs ca.pem and ca.key on disk. The call makes them if no earlier test has done
      // so.
      CertDer("ca");
      // Issued by the CA, so that issuer and subject differ; serial 1.
      Sh("openssl req -new -newkey rsa:2048 -pkeyopt rsa_keygen_pubexp:65537 -nodes -keyout rsa.key "
         "-subj '/CN=Rsa Leaf/O=Zorv/OU=Signing' -out rsa.csr");
      Sh("openssl x509 -req -in rsa.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 400 -outform DER "
         "-out rsa.der");
    } else if (name == "p256") {
      // The high bit of the serial set: its DER needs a leading zero octet.
      selfSigned(name, "ec -pkeyopt ec_paramgen_curve:P-256", "-set_serial 0x8000000000000001");
    } else if (name == "p384") {
      selfSigned(name, "ec -pkeyopt ec_paramgen_curve:P-384", "");
    } else if (name == "p521") {
      selfSigned(name, "ec -pkeyopt ec_paramgen_curve:P-521", "");
    } else if (name == "bp256") {
      selfSigned(name, "ec -pkeyopt ec_paramgen_curve:brainpoolP256r1", "");
    } else if (name == "k256") {
      // A valid EC key on a curve for which the key constructors have no identifier; it serves the
      // refusal tests.
      selfSigned(name, "ec -pkeyopt ec_paramgen_curve:secp256k1", "");
    } else {
      // The failure is recorded, and the read below then finds no file and stores empty bytes.
      ADD_FAILURE() << "no recipe for " << name;
    }
    return made[name] = ReadFile(dir_ / (name + ".der"));
  }

  // Returns null after recording a failure, so callers assert the pointer before they use it.
  static ossl::X509Ptr LoadCert(const std::string& name) {
    Result<ossl::X509Ptr> cert = ParseCertificate(CertDer(name));
    EXPECT_TRUE(cert.ok()) << name << ": " << (cert.ok() ? "" : cert.error().Message());
    return cert.ok() ? std::move(*cert) : nullptr;
  }

  static inline fs::path dir_;
};

// ---- expected lists ----

struct Entry {
  // An attribute as a test expects it. A value of {} is the empty alternative and means that the
  // attribute is listed without a value.
  CK_ATTRIBUTE_TYPE type;
  AttrValue value;
};

// Stands for "the time of construction" in an expected list.
const AttrValue kNow = DateTime{SystemTime{}, INT_MIN};

// Turns a value into text for failure messages and names its alternative, so that an unsigned 3
// and a signed 3 can be told apart.
std::string Show(const AttrValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return "<none>";
  if (auto* u = std::get_if<std::uint64_t>(&v)) return "unsigned " + std::to_string(*u);
  if (auto* i = std::get_if<std::int64_t>(&v)) return "signed " + std::to_string(*i);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* s = std::get_if<std::string>(&v)) return "text \"" + *s + "\"";
  if (auto* b = std::get_if<Bytes>(&v)) return "bytes " + Hex(*b);
  if (auto* d = std::get_if<DateTime>(&v)) {
    return "date " + std::to_string(d->time.time_since_epoch().count()) + " offset " +
           std::to_string(d->offset_minutes);
  }
  return "double";
}

// Compares the full list in order. kNow matches a DateTime with offset 0 that lies between from
// and to, which the caller reads just before and after building the object; other values must be
// equal, including the variant alternative they are stored in.
void ExpectAttributes(const IObject& object, const std::vector<Entry>& want, SystemTime from, SystemTime to) {
  const std::vector<Attribute>& got = object.Attributes();
  std::vector<std::string_view> gotNames, wantNames;
  for (const Attribute& a : got) gotNames.push_back(AttributeName(a.Type));
  for (const Entry& e : want) wantNames.push_back(AttributeName(e.type));
  // Names are compared first, as whole lists, so that a missing or misplaced attribute is readable
  // in the message. Stopping here on a mismatch also keeps want[i] within bounds in the loop.
  ASSERT_EQ(gotNames, wantNames);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Attribute& a = got[i];
    SCOPED_TRACE(std::string(AttributeName(a.Type)));
    // The numeric type is compared as well, in case two types give the same name.
    EXPECT_EQ(a.Type, want[i].type);
    EXPECT_FALSE(a.Valid);
    if (want[i].value == kNow) {
      const DateTime* d = std::get_if<DateTime>(&a.V);
      ASSERT_NE(d, nullptr) << Show(a.V);
      EXPECT_EQ(d->offset_minutes, 0);
      EXPECT_GE(d->time, from);
      EXPECT_LE(d->time, to);
    } else {
      EXPECT_TRUE(a.V == want[i].value) << "got " << Show(a.V) << ", want " << Show(want[i].value);
    }
  }
}

// Returns the first match when a type occurs more than once, or null. The pointer leads into the
// object's own list, so appending an attribute may invalidate it.
const Attribute* Find(const IObject& object, CK_ATTRIBUTE_TYPE type) {
  for (const Attribute& a : object.Attributes()) {
    if (a.Type == type) return &a;
  }
  return nullptr;
}

// Strings the layers together in the order given. That order is part of the expectation, because
// the lists are compared position by position.
std::vector<Entry> Join(std::initializer_list<std::vector<Entry>> parts) {
  std::vector<Entry> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The attributes that close the key objects' lists. The certificate test spells the same five out
// because its list has one more entry after them.
std::vector<Entry> Tail(bool isPrivate, const std::string& label, std::uint64_t cls) {
  return {{CKA_TOKEN, true},
          {CKA_PRIVATE, isPrivate},
          {CKA_MODIFIABLE, false},
          {CKA_LABEL, label},
          {CKA_CLASS, cls}};
}

// Attributes shared by public and private keys; callers pass key type 0 for RSA and 3 for EC. Both
// dates are kNow because the tests using this list pass no validity, and the constructors then
// fall back to the current time.
std::vector<Entry> KeyLayer(std::uint64_t keyType, const std::string& id) {
  return {{CKA_KEY_TYPE, keyType}, {CKA_ID, id},     {CKA_START_DATE, kNow},       {CKA_END_DATE, kNow},
          {CKA_DERIVE, false},     {CKA_LOCAL, false}, {CKA_KEY_GEN_MECHANISM, {}}, {CKA_ALLOWED_MECHANISMS, {}}};
}

// A public key may verify and do nothing else: encryption, recovery and wrapping are all off.
std::vector<Entry> PublicLayer() {
  return {{CKA_SUBJECT, {}}, {CKA_ENCRYPT, false}, {CKA_VERIFY, true}, {CKA_VERIFY_RECOVER, false},
          {CKA_WRAP, false}, {CKA_TRUSTED, false}, {CKA_WRAP_TEMPLATE, {}}};
}

// A private key may sign only, and is marked as sensitive and not extractable. Its subject and
// unwrap template are listed without a value.
std::vector<Entry> PrivateLayer() {
  return {{CKA_SUBJECT, {}},
          {CKA_SENSITIVE, true},
          {CKA_DECRYPT, false},
          {CKA_SIGN, true},
          {CKA_SIGN_RECOVER, false},
          {CKA_UNWRAP, false},
          {CKA_EXTRACTABLE, false},
          {CKA_ALWAYS_SENSITIVE, true},
          {CKA_NEVER_EXTRACTABLE, true},
          {CKA_WRAP_WITH_TRUSTED, false},
          {CKA_UNWRAP_TEMPLATE, {}},
          {CKA_ALWAYS_AUTHENTICATE, false}};
}

// ---- tests ----

TEST_F(ObjectModelTest, CertificateObjectListsTheCertificateInOrder) {
  struct Case {
    std::string name;
    std::string wantSerial;  // hex of the DER INTEGER; empty: derive from `openssl x509 -serial`
  };
  // Serial 1 encodes as 02 01 01. The p256 serial has its top bit set, so it takes a zero octet in
  // front and nine octets of content: 02 09 00 80 and so on, ending in 01. The other two serials
  // come from openssl.
  for (const Case& c : {Case{"rsa", "020101"}, Case{"p256", "0209008000000000000001"}, Case{"p384", ""},
                        Case{"bp256", ""}}) {
    SCOPED_TRACE(c.name);
    const Bytes& der = CertDer(c.name);
    CertParts parts = SplitCertificate(der);
    ASSERT_FALSE(parts.subject.empty());
    std::string info = Sh("openssl x509 -inform DER -in " + c.name + ".der -noout -serial -ocspid");
    Bytes keyHash = Unhex(Field(info, "Public key OCSP hash: "));
    // The command prints a SHA-1 hash of the public key, hence 20 octets. An empty result from
    // Field would stop here as well.
    ASSERT_EQ(keyHash.size(), 20u);
    // The serial the command reports, as DER, to cross-check our own walk.
    Bytes serialContent = Unhex(Field(info, "serial="));
    // DER integers are signed, so a top bit left as it is would make the serial negative.
    if (!serialContent.empty() && (serialContent[0] & 0x80)) serialContent.insert(serialContent.begin(), 0x00);
    // One length octet is enough, as a serial this short stays below the 128 octets at which the
    // long form begins.
    Bytes serialDer{0x02, static_cast<std::uint8_t>(serialContent.size())};
    serialDer.insert(serialDer.end(), serialContent.begin(), serialContent.end());
    EXPECT_EQ(Hex(serialDer), Hex(parts.serial));
    Bytes wantSerial = c.wantSerial.empty() ? serialDer : Unhex(c.wantSerial);

    ossl::X509Ptr cert = LoadCert(c.name);
    ASSERT_TRUE(cert);
    SystemTime from = Now();
    auto object = NewX509PublicKeyCertificate("cred-" + c.name, "Label " + c.name, "QES", cert.get(), CertDer(c.name));
    SystemTime to = Now();
    ASSERT_TRUE(object.ok()) << object.error().Message();
    auto validity = CertificateValidity(cert.get());  // checked against openssl below
    ASSERT_TRUE(validity);

    ExpectAttributes(**object,
                     {{CKA_SUBJECT, parts.subject},
                      {CKA_ID, "cred-" + c.name},
                      {CKA_ISSUER, parts.issuer},
                      {CKA_SERIAL_NUMBER, wantSerial},
                      {CKA_VALUE, der},
                      {CKA_URL, {}},
                      {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, keyHash},
                      {CKA_HASH_OF_ISSUER_PUBLIC_KEY, {}},
                      {CKA_JAVA_MIDP_SECURITY_DOMAIN, std::uint64_t{0}},
                      {CKA_CERTIFICATE_TYPE, std::uint64_t{0}},
                      {CKA_TRUSTED, false},
                      {CKA_CERTIFICATE_CATEGORY, std::uint64_t{0}},
                      {CKA_CHECK_VALUE, {}},
                      {CKA_START_DATE, validity->start},
                      {CKA_END_DATE, validity->end},
                      {CKA_TOKEN, true},
                      {CKA_PRIVATE, false},
                      {CKA_MODIFIABLE, false},
                      {CKA_LABEL, "Label " + c.name},
                      {CKA_CLASS, std::uint64_t{1}},
                      {CKA_CERT_TYPE, "QES"}},
                     from, to);
  }
  // The leaf's issuer is the CA, not itself.
  EXPECT_EQ(Hex(SplitCertificate(CertDer("rsa")).issuer), Hex(SplitCertificate(CertDer("ca")).subject));
  EXPECT_NE(Hex(SplitCertificate(CertDer("rsa")).issuer), Hex(SplitCertificate(CertDer("rsa")).subject));
}

TEST_F(ObjectModelTest, RSAKeyObjectsCarryModulusAndExponent) {
  ossl::X509Ptr cert = LoadCert("rsa");
  ASSERT_TRUE(cert);
  Bytes modulus = Unhex(Field(Sh("openssl x509 -inform DER -in rsa.der -noout -modulus"), "Modulus="));
  // 2048 bits are 256 octets. The expected modulus therefore has no sign octet in front, unlike
  // its DER encoding in the certificate.
  ASSERT_EQ(modulus.size(), 256u);
  // The exponent is 65537, or 01 00 01. The bit count is expected as a signed number while the
  // class and key type are unsigned; the comparison would fail if the alternatives were swapped.
  const std::vector<Entry> rsaValues = {{CKA_MODULUS, modulus},
                                        {CKA_PUBLIC_EXPONENT, Bytes{0x01, 0x00, 0x01}},
                                        {CKA_MODULUS_BITS, std::int64_t{2048}}};

  SystemTime from = Now();
  auto pub = NewRSAPublicKey("cred-rsa", "RSA key", X509_get0_pubkey(cert.get()));
  // The private-key object is built from the public key too, so it can carry the modulus and
  // exponent but none of the secret numbers.
  auto priv = NewRSAPrivateKey("cred-rsa", "RSA key", X509_get0_pubkey(cert.get()));
  SystemTime to = Now();
  ASSERT_TRUE(pub.ok()) << pub.error().Message();
  ASSERT_TRUE(priv.ok()) << priv.error().Message();

  ExpectAttributes(**pub,
                   Join({rsaValues, PublicLayer(), KeyLayer(0, "cred-rsa"), Tail(false, "RSA key", 2)}), from, to);
  // The six secret components are present in the list but have no value.
  const std::vector<Entry> privateParts = {{CKA_PRIVATE_EXPONENT, {}}, {CKA_PRIME_1, {}},     {CKA_PRIME_2, {}},
                                           {CKA_EXPONENT_1, {}},       {CKA_EXPONENT_2, {}}, {CKA_COEFFICIENT, {}}};
  ExpectAttributes(**priv,
                   Join({rsaValues, privateParts, PrivateLayer(), KeyLayer(0, "cred-rsa"), Tail(true, "RSA key", 3)}),
                   from, to);
}

TEST_F(ObjectModelTest, ECKeyObjectsCarryCurveAndPoint) {
  // A point is 04 followed by x and y. For P-256 that is 65 octets, 0x41, and with a two-octet
  // header 67. For P-521 it is 1 + 2 * 66 = 133, 0x85, which needs the long length form 81 85 and
  // gives 136.
  struct Case {
    std::string name;
    std::string params;       // hex of the DER OID
    std::string pointPrefix;  // hex of the OCTET STRING header and the 04
    std::size_t pointSize;
  };
  for (const Case& c : {Case{"p256", "06082a8648ce3d030107", "044104", 67},
                        Case{"p384", "06052b81040022", "046104", 99},
                        Case{"p521", "06052b81040023", "04818504", 136},
                        Case{"bp256", "06092b2403030208010107", "044104", 67}}) {
    SCOPED_TRACE(c.name);
    ossl::X509Ptr cert = LoadCert(c.name);
    ASSERT_TRUE(cert);
    // The certificate's own point bytes, wrapped as an OCTET STRING.
    Bytes bits = PublicKeyBits(SplitCertificate(CertDer(c.name)).spki);
    ASSERT_FALSE(bits.empty());
    // The prefix ends with the 04 of the point, which the certificate's bits already contain, so
    // its last two hex digits are dropped here. The later prefix check then proves that those bits
    // really start with 04.
    Bytes point = Unhex(c.pointPrefix.substr(0, c.pointPrefix.size() - 2));
    point.insert(point.end(), bits.begin(), bits.end());
    ASSERT_EQ(point.size(), c.pointSize);
    EXPECT_EQ(Hex(point).substr(0, c.pointPrefix.size()), c.pointPrefix);

    SystemTime from = Now();
    auto pub = NewECDSAPublicKey("cred-" + c.name, "EC key", X509_get0_pubkey(cert.get()));
    auto priv = NewECDSAPrivateKey("cred-" + c.name, "EC key", X509_get0_pubkey(cert.get()));
    SystemTime to = Now();
    ASSERT_TRUE(pub.ok()) << pub.error().Message();
    ASSERT_TRUE(priv.ok()) << priv.error().Message();

    Bytes params = Unhex(c.params);
    ExpectAttributes(**pub,
                     Join({{{CKA_EC_PARAMS, params}, {CKA_EC_POINT, point}},
                           PublicLayer(),
                           KeyLayer(3, "cred-" + c.name),
                           Tail(false, "EC key", 2)}),
                     from, to);
    // The private-key object has no point.
    ExpectAttributes(
        **priv,
        Join({{{CKA_EC_PARAMS, params}}, PrivateLayer(), KeyLayer(3, "cred-" + c.name), Tail(true, "EC key", 3)}),
        from, to);
    EXPECT_EQ(Find(**priv, CKA_EC_POINT), nullptr);
  }
}

// The point is always written uncompressed with both coordinates at full
// length, whatever form the key arrived in.
TEST_F(ObjectModelTest, ECPointIsUncompressedAndFullLength) {
  // Gives empty bytes when the attribute is missing or holds another alternative, so the
  // comparison fails instead of std::get throwing.
  auto pointOf = [](const EVP_PKEY* key) -> Bytes {
    auto obj = NewECDSAPublicKey("id", "label", key);
    if (!obj.ok()) {
      ADD_FAILURE() << obj.error().Message();
      return {};
    }
    const Attribute* a = Find(**obj, CKA_EC_POINT);
    return a != nullptr && std::holds_alternative<Bytes>(a->V) ? std::get<Bytes>(a->V) : Bytes{};
  };

  // Keys whose X, then Y, starts with a zero octet.
  for (std::size_t coordinate : {std::size_t{1}, std::size_t{33}}) {
    // In the 65-octet encoding, x begins at offset 1 and y at offset 33.
    SCOPED_TRACE(coordinate == 1 ? "X" : "Y");
    ossl::PKey key;
    Bytes encoded(65);
    // About one key in 256 has a zero at the chosen place, so 20000 tries practically cannot run
    // out. The assertion after the loop covers that case all the same.
    for (int tries = 0; tries < 20000; ++tries) {
      key.reset(EVP_PKEY_Q_keygen(ossl::LibCtx(), nullptr, "EC", "P-256"));
      ASSERT_TRUE(key);
      std::size_t len = 0;
      ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, encoded.data(),
                                                encoded.size(), &len),
                1);
      ASSERT_EQ(len, 65u);
      if (encoded[coordinate] == 0) break;
    }
    ASSERT_EQ(encoded[coordinate], 0);
    // The header of an OCTET STRING of 65 octets. Had the code dropped the leading zero, the
    // length would be shorter than 0x41.
    Bytes want{0x04, 0x41};
    want.insert(want.end(), encoded.begin(), encoded.end());
    EXPECT_EQ(Hex(pointOf(key.get())), Hex(want));
  }

  // A key read from a SubjectPublicKeyInfo holding the compressed point.
  Sh("openssl ecparam -name prime256v1 -genkey -noout -out cmp.pem");
  // The same key is exported in both forms: the compressed file is the input and the uncompressed
  // one supplies the expected point.
  Sh("openssl ec -in cmp.pem -pubout -conv_form compressed -outform DER -out cmp_c.der");
  Sh("openssl ec -in cmp.pem -pubout -outform DER -out cmp_u.der");
  Bytes compressed = ReadFile(dir_ / "cmp_c.der");
  // The decoder advances the pointer it is given, so it works on a copy and the buffer stays
  // reachable through compressed.
  const unsigned char* p = compressed.data();
  ossl::PKey key(d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(compressed.size()), ossl::LibCtx(), nullptr));
  ASSERT_TRUE(key);
  // One lead octet and 32 octets of x. This confirms that the input really is compressed, without
  // which the test would prove nothing.
  ASSERT_EQ(PublicKeyBits(compressed).size(), 33u);
  Bytes want{0x04, 0x41};
  Bytes bits = PublicKeyBits(ReadFile(dir_ / "cmp_u.der"));
  want.insert(want.end(), bits.begin(), bits.end());
  EXPECT_EQ(Hex(pointOf(key.get())), Hex(want));
}

TEST_F(ObjectModelTest, KeysOfTheWrongKindOrCurveAreRefused) {
  ossl::X509Ptr rsa = LoadCert("rsa");
  ossl::X509Ptr p256 = LoadCert("p256");
  ossl::X509Ptr k256 = LoadCert("k256");
  ASSERT_TRUE(rsa && p256 && k256);
  ossl::PKey ed(EVP_PKEY_Q_keygen(ossl::LibCtx(), nullptr, "ED25519"));
  ASSERT_TRUE(ed);

  using Ctor = Result<std::unique_ptr<IObject>> (*)(const std::string&, const std::string&, const EVP_PKEY*,
                                                    std::optional<Validity>);
  struct Case {
    const char* what;
    // A plain function pointer lets one table cover all four constructors. Default arguments do
    // not apply through such a pointer, so the call below passes the empty validity explicitly.
    Ctor ctor;
    const EVP_PKEY* key;
    const char* error;
  };
  // These pointers are borrowed from the certificates, which stay alive until the end of the test.
  const EVP_PKEY* rsaKey = X509_get0_pubkey(rsa.get());
  const EVP_PKEY* ecKey = X509_get0_pubkey(p256.get());
  const EVP_PKEY* k1Key = X509_get0_pubkey(k256.get());
  // A null key is reported like a key of the wrong kind. secp256k1 passes the check for an EC key
  // and fails one step later, at the curve, hence its different message.
  for (const Case& c : {
           Case{"EC key, RSA public", NewRSAPublicKey, ecKey, "not rsa public key"},
           Case{"EC key, RSA private", NewRSAPrivateKey, ecKey, "not rsa public key"},
           Case{"Ed25519, RSA public", NewRSAPublicKey, ed.get(), "not rsa public key"},
           Case{"no key, RSA private", NewRSAPrivateKey, nullptr, "not rsa public key"},
           Case{"RSA key, EC public", NewECDSAPublicKey, rsaKey, "not ecdsa public key"},
           Case{"RSA key, EC private", NewECDSAPrivateKey, rsaKey, "not ecdsa public key"},
           Case{"Ed25519, EC public", NewECDSAPublicKey, ed.get(), "not ecdsa public key"},
           Case{"no key, EC private", NewECDSAPrivateKey, nullptr, "not ecdsa public key"},
           Case{"secp256k1, EC public", NewECDSAPublicKey, k1Key, "ecdsa_invalid_named_curve_error"},
           Case{"secp256k1, EC private", NewECDSAPrivateKey, k1Key, "ecdsa_invalid_named_curve_error"},
       }) {
    auto r = c.ctor("id", "label", c.key, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().Message(), c.error) << c.what;
  }
}

// The dates of a credential's objects are its certificate's validity, as
// openssl reads it, so that a host honouring them does not see a key
// expire the day after it was synced.
TEST_F(ObjectModelTest, DatesAreTheCertificatesValidity) {
  // Returns the start and then the end, as openssl prints them, one name=date line each. Parsing
  // begins after the equals sign and ignores what follows the seconds.
  auto openssl_dates = [](const std::string& name) {
    std::string out = Sh("openssl x509 -inform DER -in " + name + ".der -noout -startdate -enddate -dateopt iso_8601");
    std::vector<SystemTime> dates;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      struct tm tm {};
      const char* rest = strptime(line.substr(line.find('=') + 1).c_str(), "%Y-%m-%d %H:%M:%S", &tm);
      EXPECT_NE(rest, nullptr) << line;
      // timegm reads the fields as UTC; mktime would shift them by the local time zone of the
      // machine running the test.
      dates.push_back(std::chrono::system_clock::from_time_t(timegm(&tm)));
    }
    return dates;
  };
  ossl::X509Ptr rsa = LoadCert("rsa");
  ossl::X509Ptr p256 = LoadCert("p256");
  ASSERT_TRUE(rsa && p256);
  auto rsa_validity = CertificateValidity(rsa.get());
  auto p256_validity = CertificateValidity(p256.get());
  ASSERT_TRUE(rsa_validity && p256_validity);
  const auto rsa_dates = openssl_dates("rsa");
  const auto p256_dates = openssl_dates("p256");
  ASSERT_EQ(rsa_dates.size(), 2u);
  ASSERT_EQ(p256_dates.size(), 2u);

  // A clock far from the validity: no date may come from it.
  SetClockForTesting([] { return SystemTime(std::chrono::sys_days{std::chrono::year{2041} / 3 / 4}); });
  // The objects are all built while the fixed 2041 clock is in force and examined afterwards. Any
  // date taken from the clock would then be years away from the certificate's.
  std::vector<std::tuple<const char*, Result<std::unique_ptr<IObject>>, const std::vector<SystemTime>*>> objects;
  objects.emplace_back("certificate", NewX509PublicKeyCertificate("id", "label", "QES", rsa.get(), CertDer("rsa")),
                       &rsa_dates);
  objects.emplace_back("RSA public", NewRSAPublicKey("id", "label", X509_get0_pubkey(rsa.get()), rsa_validity),
                       &rsa_dates);
  objects.emplace_back("RSA private", NewRSAPrivateKey("id", "label", X509_get0_pubkey(rsa.get()), rsa_validity),
                       &rsa_dates);
  objects.emplace_back("EC public", NewECDSAPublicKey("id", "label", X509_get0_pubkey(p256.get()), p256_validity),
                       &p256_dates);
  objects.emplace_back("EC private",
                       NewECDSAPrivateKey("id", "label", X509_get0_pubkey(p256.get()), p256_validity), &p256_dates);
  // The clock is put back before the first assertion that could end the test, so a failure here
  // cannot leave later tests in 2041.
  SetClockForTesting(nullptr);

  for (const auto& [what, object, want] : objects) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(object.ok()) << object.error().Message();
    const Attribute* start = Find(**object, CKA_START_DATE);
    const Attribute* end = Find(**object, CKA_END_DATE);
    ASSERT_TRUE(start && end);
    ASSERT_TRUE(std::holds_alternative<DateTime>(start->V) && std::holds_alternative<DateTime>(end->V));
    // The dates must be exact to the second and carry offset 0, that is, UTC.
    EXPECT_EQ(std::get<DateTime>(start->V), (DateTime{(*want)[0], 0}));
    EXPECT_EQ(std::get<DateTime>(end->V), (DateTime{(*want)[1], 0}));
  }
}

TEST_F(ObjectModelTest, SetAttributeValueAppendsAndNeverReplaces) {
  ossl::X509Ptr cert = LoadCert("p256");
  ASSERT_TRUE(cert);
  auto object = NewECDSAPrivateKey("cred-1", "First", X509_get0_pubkey(cert.get()));
  ASSERT_TRUE(object.ok()) << object.error().Message();
  IObject& o = **object;
  // Remembered so that the appended attributes can be found by position behind those the
  // constructor made.
  const std::size_t before = o.Attributes().size();

  o.SetAttributeValue(OBJECT_ID, std::string("cred-1"));
  o.SetAttributeValue(CKA_APPLICATION, Bytes{0x61});
  o.SetAttributeValue(CKA_CERT_USER_NAME, std::string("user@example.org"));
  o.SetAttributeValue(CKA_CERT_STATUS, std::string("ACTIVE"));
  o.SetAttributeValue(CKA_LABEL, std::string("Second"));

  const std::vector<Attribute>& list = o.Attributes();
  // Five calls give five new entries, although the object already had a label. Setting a type that
  // exists adds a second entry.
  ASSERT_EQ(list.size(), before + 5);
  const std::vector<std::pair<CK_ATTRIBUTE_TYPE, AttrValue>> appended = {
      {OBJECT_ID, std::string("cred-1")},
      {CKA_APPLICATION, Bytes{0x61}},
      {CKA_CERT_USER_NAME, std::string("user@example.org")},
      {CKA_CERT_STATUS, std::string("ACTIVE")},
      {CKA_LABEL, std::string("Second")}};
  for (std::size_t i = 0; i < appended.size(); ++i) {
    const Attribute& a = list[before + i];
    EXPECT_EQ(a.Type, appended[i].first);
    EXPECT_TRUE(a.V == appended[i].second) << Show(a.V);
    EXPECT_FALSE(a.Valid);
  }
  // The earlier label is still there, unchanged.
  const Attribute* first = Find(o, CKA_LABEL);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->V == AttrValue(std::string("First"))) << Show(first->V);
}

TEST_F(ObjectModelTest, CertificateObjectKeepsItsOwnReference) {
  const Bytes& der = CertDer("bp256");
  ossl::X509Ptr cert = LoadCert("bp256");
  ASSERT_TRUE(cert);
  auto object = NewX509PublicKeyCertificate("id", "label", "QES", cert.get(), der);
  ASSERT_TRUE(object.ok()) << object.error().Message();
  // From here on the object has to live on its own reference. Had it merely stored the caller's
  // pointer, the calls below would use freed memory.
  cert.reset();  // the caller's handle is gone

  auto* x509 = dynamic_cast<X509PublicKeyCertificate*>(object->get());
  ASSERT_NE(x509, nullptr);
  ASSERT_NE(x509->Parsed(), nullptr);
  unsigned char* out = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself. The bytes are copied out
  // before it is released with OPENSSL_free.
  int len = i2d_X509(x509->Parsed(), &out);
  ASSERT_GT(len, 0);
  Bytes reencoded(out, out + len);
  OPENSSL_free(out);
  // Encoding the parsed certificate again must give the original bytes, which shows that it is
  // still intact.
  EXPECT_EQ(reencoded, der);
}

TEST_F(ObjectModelTest, ParseCertificateTakesExactlyOneDERCertificate) {
  const Bytes& der = CertDer("p384");
  Result<ossl::X509Ptr> ok = ParseCertificate(der);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(*ok);

  Bytes trailing = der;
  // A DER decoder may read one element and leave the rest, so the parser has to check that no
  // input remains.
  trailing.push_back(0x00);
  Bytes truncated(der.begin(), der.end() - 1);
  // Called for its side effect: it makes sure that ca.pem exists before the next line reads it.
  CertDer("ca");
  Bytes pem = ReadFile(dir_ / "ca.pem");
  // The PEM entry holds a valid certificate in the wrong wrapping, so it checks that the parser
  // does not convert text silently.
  for (const auto& [what, bytes] : std::vector<std::pair<const char*, Bytes>>{
           {"empty", {}}, {"trailing byte", trailing}, {"truncated", truncated}, {"PEM text", pem}}) {
    Result<ossl::X509Ptr> r = ParseCertificate(bytes);
    EXPECT_FALSE(r.ok()) << what;
  }
}

}  // namespace
}  // namespace zorv::types
