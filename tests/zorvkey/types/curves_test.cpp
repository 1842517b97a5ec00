/*
 * Checks the mapping between object identifiers and shared curve objects, and then what those
 * objects compute. A single table of identifiers, names and sizes drives most loops. Two kinds of
 * curve are told apart: those backed by an OpenSSL group, which have strict point decoding and
 * full arithmetic, and P-192, which has no group, decodes points loosely and refuses arithmetic.
 * Expected values come from OpenSSL, from known constants or from relations between operations,
 * such as doubling against adding a point to itself.
 */
#include "zorvkey/types/curves.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <thread>
#include <vector>

#include "common/ossl.h"

namespace zorv::types {
namespace {

// Taking Bytes elements lets callers write a lead octet as {0x04} next to whole coordinates when
// they build a point encoding.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Treats the bytes as a big-endian number and returns the shortest encoding, so the length may
// change: {0xFF} becomes {0x01, 0x00} and {0x00, 0x01} becomes {0x02}. The tests use it to push a
// valid coordinate off the curve.
Bytes AddOne(const Bytes& v) {
  ossl::BigNum n(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
  BN_add_word(n.get(), 1);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(n.get())));
  BN_bn2bin(n.get(), out.data());
  return out;
}

// Malformed text makes value() throw, so a typing slip in a constant fails the test instead of
// giving empty bytes.
Bytes Hex(std::string_view text) { return HexDecode(text).value(); }

struct NamedCase {
  Oid oid;
  std::string_view name;
  int bits;
};

// The table is built on the first call, when a test is already running, so it does not depend on
// the order in which static objects of different source files are initialised.
const std::vector<NamedCase>& AllCurves() {
  static const std::vector<NamedCase> cases = {
      {OIDNamedCurveP224, "P-224", 224},
      {OIDNamedCurveP256, "P-256", 256},
      {OIDNamedCurveP384, "P-384", 384},
      {OIDNamedCurveP521, "P-521", 521},
      {OIDNamedCurveP192, "P-192", 192},
      {OIDNamedCurveBrainpoolP256r1, "brainpoolP256r1", 256},
      {OIDNamedCurveBrainpoolP256t1, "brainpoolP256t1", 256},
      {OIDNamedCurveBrainpoolP384r1, "brainpoolP384r1", 384},
      {OIDNamedCurveBrainpoolP384t1, "brainpoolP384t1", 384},
      {OIDNamedCurveBrainpoolP512r1, "brainpoolP512r1", 512},
      {OIDNamedCurveBrainpoolP512t1, "brainpoolP512t1", 512},
  };
  return cases;
}

// The dotted texts are written out by hand so that the identifier constants are checked against
// something other than themselves. The second loop then goes from identifier to curve and back.
TEST(NamedCurves, OidToCurveAndBack) {
  struct Text {
    std::string_view oid;
    std::string_view name;
  };
  for (const Text& t : {Text{"1.2.840.10045.3.1.7", "P-256"}, Text{"1.3.132.0.35", "P-521"},
                        Text{"1.2.840.10045.3.1.1", "P-192"}, Text{"1.3.36.3.3.2.8.1.1.8", "brainpoolP256t1"},
                        Text{"1.3.132.0.34", "P-384"}}) {
    // Without this flag a name absent from the table would compare nothing and still pass.
    bool seen = false;
    for (const NamedCase& c : AllCurves()) {
      if (c.name == t.name) {
        EXPECT_EQ(OidText(c.oid), t.oid);
        seen = true;
      }
    }
    EXPECT_TRUE(seen) << t.name;
  }
  for (const NamedCase& c : AllCurves()) {
    SCOPED_TRACE(c.name);
    const Curve* curve = NamedCurveFromOID(c.oid);
    ASSERT_NE(curve, nullptr);
    EXPECT_EQ(curve->Name(), c.name);
    EXPECT_EQ(curve->BitSize(), c.bits);
    // Sizes round up to whole octets: 521 bits give (521 + 7) / 8 = 66 bytes.
    EXPECT_EQ(curve->ByteSize(), (c.bits + 7) / 8);
    EXPECT_EQ(OIDFromNamedCurve(curve), c.oid);
  }
  EXPECT_EQ(NamedCurveFromOID(OIDNamedCurveP192), P192());
  EXPECT_EQ(OIDFromNamedCurve(P192()), OIDNamedCurveP192);
  // The two 256-bit Brainpool curves share their size, so a lookup that went by size alone would
  // confuse them.
  EXPECT_NE(NamedCurveFromOID(OIDNamedCurveBrainpoolP256t1), NamedCurveFromOID(OIDNamedCurveBrainpoolP256r1));
}

TEST(NamedCurves, NearMissOidsGiveNoCurve) {
  // The wrong identifiers are, in turn, P-256 with an extra arc, a bare prefix, secp256k1, an
  // empty one, and one whose last arc is one past brainpoolP256t1. A lookup by prefix would let
  // some of them through.
  for (const Oid& oid : {Oid{1, 2, 840, 10045, 3, 1, 7, 1}, Oid{1, 3, 132, 0}, Oid{1, 3, 132, 0, 10}, Oid{},
                         Oid{1, 3, 36, 3, 3, 2, 8, 1, 1, 9}}) {
    EXPECT_EQ(NamedCurveFromOID(oid), nullptr) << OidText(oid);
  }
}

// Same parameters and operations as the shared P-256 object, but another
// object.
class LookAlike final : public Curve {
 public:
  explicit LookAlike(const Curve* real) : real_(real) {}
  std::string_view Name() const override { return real_->Name(); }
  int BitSize() const override { return real_->BitSize(); }
  int Nid() const override { return real_->Nid(); }
  const CurveParams& Params() const override { return real_->Params(); }
  bool IsOnCurve(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) const override {
    return real_->IsOnCurve(x, y);
  }
  Result<Point> Add(const Point& a, const Point& b) const override { return real_->Add(a, b); }
  Result<Point> Double(const Point& a) const override { return real_->Double(a); }
  Result<Point> ScalarMult(const Point& a, std::span<const std::uint8_t> k) const override {
    return real_->ScalarMult(a, k);
  }
  Result<Point> ScalarBaseMult(std::span<const std::uint8_t> k) const override { return real_->ScalarBaseMult(k); }
  std::optional<Point> Unmarshal(std::span<const std::uint8_t> d) const override { return real_->Unmarshal(d); }
  const EC_GROUP* Group() const override { return real_->Group(); }

 private:
  // Not owned; the curve passed in has to outlive this object.
  const Curve* real_;
};

TEST(NamedCurves, OnlyTheSharedObjectsHaveAnOid) {
  // The copy answers with the same name, Nid and parameters as the real P-256, so getting no
  // identifier shows that the reverse lookup goes by the object's address.
  const LookAlike copy(NamedCurveFromOID(OIDNamedCurveP256));
  EXPECT_EQ(OIDFromNamedCurve(&copy), std::nullopt);
  EXPECT_EQ(OIDFromNamedCurve(nullptr), std::nullopt);
}

TEST(NamedCurves, OpensslBackedCurvesHaveTheirGroupAndParameters) {
  for (const NamedCase& c : AllCurves()) {
    // P-192 has no OpenSSL group to compare with; its own tests are further down.
    if (c.name == "P-192") continue;
    SCOPED_TRACE(c.name);
    const Curve* curve = NamedCurveFromOID(c.oid);
    const EC_GROUP* group = curve->Group();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(EC_GROUP_get_curve_name(group), curve->Nid());
    const CurveParams& p = curve->Params();
    EXPECT_EQ(p.Name, c.name);
    EXPECT_EQ(p.BitSize, c.bits);
    // Parameters are kept at full field width, leading zeros included. On P-521 the x of the
    // generator starts with a zero octet and must still take 66 bytes.
    for (const Bytes* v : {&p.P, &p.N, &p.B, &p.Gx, &p.Gy}) {
      EXPECT_EQ(v->size(), static_cast<std::size_t>(curve->ByteSize()));
    }
    EXPECT_EQ(BN_num_bits(EC_GROUP_get0_field(group)), c.bits);
    EXPECT_TRUE(curve->IsOnCurve(p.Gx, p.Gy));
    EXPECT_FALSE(curve->IsOnCurve(p.Gx, AddOne(p.Gy)));
    // Empty coordinates are how the point at infinity is written here, and that point does not
    // count as being on the curve.
    EXPECT_FALSE(curve->IsOnCurve(Bytes{}, Bytes{}));
  }
}

TEST(NamedCurves, UnmarshalOfOpensslBackedCurves) {
  const Curve* curve = NamedCurveFromOID(OIDNamedCurveBrainpoolP256r1);
  const CurveParams& p = curve->Params();
  const Point g{p.Gx, p.Gy};
  EXPECT_EQ(curve->Unmarshal(Concat({{0x04}, p.Gx, p.Gy})), g);
  struct Case {
    const char* what;
    Bytes data;
  };
  // A valid encoding is exactly 1 + 32 + 32 = 65 bytes, starts with 04, and holds coordinates
  // below p that satisfy the equation. The entries break these rules in turn; p itself fits in 32
  // bytes, so its entry gets past a mere length check.
  const Case cases[] = {
      {"empty", {}},
      {"compressed lead byte", Concat({{0x02}, p.Gx, p.Gy})},
      {"one byte short", Concat({{0x04}, p.Gx, Bytes(p.Gy.begin(), p.Gy.end() - 1)})},
      {"one byte long", Concat({{0x04}, p.Gx, p.Gy, {0x00}})},
      {"not on the curve", Concat({{0x04}, p.Gx, AddOne(p.Gy)})},
      {"x not below p", Concat({{0x04}, p.P, p.Gy})},
      {"point at infinity", Concat({{0x04}, Bytes(32), Bytes(32)})},
  };
  for (const Case& c : cases) EXPECT_EQ(curve->Unmarshal(c.data), std::nullopt) << c.what;

  // y + p would be on the curve modulo p, but is not a coordinate.
  ossl::BigNum y(BN_bin2bn(p.Gy.data(), static_cast<int>(p.Gy.size()), nullptr));
  ossl::BigNum prime(BN_bin2bn(p.P.data(), static_cast<int>(p.P.size()), nullptr));
  // On this curve p starts with A9 and y with 54, so the sum still fits in 32 bytes. The length
  // gives nothing away, and the range check has to refuse it.
  BN_add(y.get(), y.get(), prime.get());
  Bytes big(static_cast<std::size_t>(BN_num_bytes(y.get())));
  BN_bn2bin(y.get(), big.data());
  EXPECT_FALSE(curve->IsOnCurve(p.Gx, big));
}

TEST(NamedCurves, ArithmeticOnOpensslBackedCurves) {
  const Curve* p256 = NamedCurveFromOID(OIDNamedCurveP256);
  // Multiplying the base point by 1 must give the generator itself, which is compared with its
  // published coordinates.
  auto g = p256->ScalarBaseMult(Bytes{0x01});
  ASSERT_TRUE(g.ok()) << g.error().Message();
  EXPECT_EQ(HexLower(g->X), "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
  EXPECT_EQ(HexLower(g->Y), "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");

  for (const NamedCase& c : AllCurves()) {
    if (c.name == "P-192") continue;
    SCOPED_TRACE(c.name);
    const Curve* curve = NamedCurveFromOID(c.oid);
    const Point gen{curve->Params().Gx, curve->Params().Gy};
    // Twice the generator is computed in four ways, by base multiplication, doubling, addition and
    // general multiplication, and all have to agree. Adding equal points matters because the usual
    // addition formula divides by zero there.
    auto two = curve->ScalarBaseMult(Bytes{0x02});
    ASSERT_TRUE(two.ok()) << two.error().Message();
    EXPECT_TRUE(curve->IsOnCurve(two->X, two->Y));
    EXPECT_NE(*two, gen);
    auto dbl = curve->Double(gen);
    auto sum = curve->Add(gen, gen);
    auto mul = curve->ScalarMult(gen, Bytes{0x02});
    ASSERT_TRUE(dbl.ok() && sum.ok() && mul.ok());
    EXPECT_EQ(*dbl, *two);
    EXPECT_EQ(*sum, *two);
    EXPECT_EQ(*mul, *two);
    auto three = curve->Add(*two, gen);
    ASSERT_TRUE(three.ok());
    EXPECT_EQ(*three, *curve->ScalarBaseMult(Bytes{0x03}));

    // Multiplying the generator by the group order gives infinity, represented as a Point with
    // both coordinates empty. Adding that value back must leave the other operand unchanged.
    auto infinity = curve->ScalarBaseMult(curve->Params().N);
    ASSERT_TRUE(infinity.ok());
    EXPECT_EQ(*infinity, Point{});
    auto same = curve->Add(gen, *infinity);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, gen);

    // Add checks its operands first and reports an off-curve point as an error, not as a
    // meaningless sum.
    auto bad = curve->Add(gen, Point{gen.X, AddOne(gen.Y)});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), "point not on curve");
  }
}

TEST(NamedCurves, GroupsAreCreatedOnceUnderConcurrentFirstUse) {
  const Curve* curve = NamedCurveFromOID(OIDNamedCurveBrainpoolP512t1);
  std::vector<const EC_GROUP*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is copied because the loop goes on changing i. Each thread writes its own element
    // of a vector that is already at full size, so no lock is needed, and the joins come before
    // the reads.
    threads.emplace_back([&, i] {
      seen[i] = curve->Group();
      EXPECT_TRUE(curve->IsOnCurve(curve->Params().Gx, curve->Params().Gy));
    });
  }
  for (auto& t : threads) t.join();
  for (const EC_GROUP* g : seen) EXPECT_EQ(g, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

TEST(P192Curve, ParametersAreThoseOfSecp192r1) {
  const Curve* c = P192();
  EXPECT_EQ(c->Name(), "P-192");
  EXPECT_EQ(c->BitSize(), 192);
  EXPECT_EQ(c->Group(), nullptr);
  const CurveParams& p = c->Params();
  // The parameter block leaves its name empty although Name() returns P-192. This differs from the
  // OpenSSL-backed curves, where both agree.
  EXPECT_EQ(p.Name, "");
  EXPECT_EQ(p.BitSize, 192);
  EXPECT_EQ(&p, &P192()->Params());

  // OpenSSL's own secp192r1 serves as the reference here; the curve under test exposes no group.
  ossl::EcGroup ref(EC_GROUP_new_by_curve_name_ex(ossl::LibCtx(), nullptr, NID_X9_62_prime192v1));
  ASSERT_NE(ref, nullptr);
  ossl::BigNum prime(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
  ASSERT_EQ(EC_GROUP_get_curve(ref.get(), prime.get(), a.get(), b.get(), nullptr), 1);
  const EC_POINT* gen = EC_GROUP_get0_generator(ref.get());
  ASSERT_EQ(EC_POINT_get_affine_coordinates(ref.get(), gen, x.get(), y.get(), nullptr), 1);
  // Padding to 24 bytes keeps leading zeros, so the comparison covers the width as well as the
  // number.
  auto bytes = [](const BIGNUM* v) {
    Bytes out(24);
    BN_bn2binpad(v, out.data(), 24);
    return out;
  };
  EXPECT_EQ(p.P, bytes(prime.get()));
  EXPECT_EQ(p.N, bytes(EC_GROUP_get0_order(ref.get())));
  EXPECT_EQ(p.B, bytes(b.get()));
  EXPECT_EQ(p.Gx, bytes(x.get()));
  EXPECT_EQ(p.Gy, bytes(y.get()));
  EXPECT_EQ(HexLower(p.P), "fffffffffffffffffffffffffffffffeffffffffffffffff");
}

TEST(P192Curve, IsOnCurve) {
  const Curve* c = P192();
  const CurveParams& p = c->Params();
  EXPECT_TRUE(c->IsOnCurve(p.Gx, p.Gy));
  EXPECT_FALSE(c->IsOnCurve(p.Gx, AddOne(p.Gy)));
  EXPECT_FALSE(c->IsOnCurve(AddOne(p.Gx), p.Gy));
  // Coordinates are taken modulo p: y + p still passes.
  ossl::BigNum y(BN_bin2bn(p.Gy.data(), 24, nullptr));
  ossl::BigNum prime(BN_bin2bn(p.P.data(), 24, nullptr));
  BN_add(y.get(), y.get(), prime.get());
  // Here y + p passes 2^192, so the sum needs 25 bytes and a fixed 24-byte buffer would be too
  // small. Unlike the OpenSSL-backed curves, P-192 accepts such a coordinate.
  Bytes big(static_cast<std::size_t>(BN_num_bytes(y.get())));
  BN_bn2bin(y.get(), big.data());
  EXPECT_TRUE(c->IsOnCurve(p.Gx, big));
  // A point OpenSSL computes on secp192r1 passes too.
  ossl::EcGroup ref(EC_GROUP_new_by_curve_name_ex(ossl::LibCtx(), nullptr, NID_X9_62_prime192v1));
  ossl::EcPoint q(EC_POINT_new(ref.get()));
  ossl::BigNum k(BN_new()), qx(BN_new()), qy(BN_new());
  BN_set_word(k.get(), 123456789);
  // With no second point given, EC_POINT_mul computes k times the generator. This yields a point
  // other than the one in the parameters.
  ASSERT_EQ(EC_POINT_mul(ref.get(), q.get(), k.get(), nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(EC_POINT_get_affine_coordinates(ref.get(), q.get(), qx.get(), qy.get(), nullptr), 1);
  Bytes bx(24), by(24);
  BN_bn2binpad(qx.get(), bx.data(), 24);
  BN_bn2binpad(qy.get(), by.data(), 24);
  EXPECT_TRUE(c->IsOnCurve(bx, by));
}

TEST(P192Curve, Unmarshal) {
  const Curve* c = P192();
  const Bytes x = Hex("188da80eb03090f67cbf20eb43a18800f4ff0afd82ff1012");
  const Bytes y = Hex("07192b95ffc8da78631011ed6b24cdd573f977a11e794811");
  EXPECT_EQ(c->Unmarshal(Concat({{0x04}, x, y})), (Point{x, y}));

  // 27 bytes: x is bytes 2 to 25, y the last two; no curve check.
  const Bytes short27 = Concat({{0x04}, x, {0xAB, 0xCD}});
  EXPECT_EQ(c->Unmarshal(short27), (Point{x, Bytes{0xAB, 0xCD}}));
  EXPECT_EQ(c->Unmarshal(Concat({{0x04}, x})), (Point{x, Bytes{}}));

  // The shortest accepted input is 25 bytes, the lead octet and a full x. The second and third
  // entries have only 24, and the last two have the full length but a lead octet other than 04.
  for (const Bytes& bad : {Bytes{}, Concat({{0x04}, Bytes(x.begin(), x.end() - 1)}), Concat({{0x04}, Bytes(23)}),
                           Concat({{0x02}, x, y}), Concat({{0x00}, x, y})}) {
    EXPECT_EQ(c->Unmarshal(bad), std::nullopt) << bad.size();
  }
  // Round brackets make this 24 octets of 04: the lead octet is right, but the input is one byte
  // short.
  EXPECT_EQ(c->Unmarshal(Bytes(24, 0x04)), std::nullopt);
}

TEST(P192Curve, ArithmeticIsRefused) {
  const Curve* c = P192();
  const Point g{c->Params().Gx, c->Params().Gy};
  // Valid points, empty points and empty scalars all get the same error, so the refusal does not
  // depend on the arguments.
  const Result<Point> results[] = {c->Add(g, g), c->Add({}, {}), c->Double(g), c->ScalarMult(g, Bytes{1}),
                                   c->ScalarBaseMult(Bytes{1}), c->ScalarBaseMult({})};
  for (const Result<Point>& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "P-192 arithmetic not implemented");
  }
}

}  // namespace
}  // namespace zorv::types
