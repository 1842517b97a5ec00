/*
 * Provides the shared curve objects and finds them by OID or by OpenSSL NID. Ten of them do their
 * arithmetic through OpenSSL groups: byte coordinates are checked and turned into a group point,
 * the operation runs on it, and the result goes back to fixed-width bytes. The group and
 * parameters of such a curve are built on first use and then shared read-only by all threads,
 * while each operation has its own BN_CTX. P-192 has parameters and a membership test but refuses
 * arithmetic. The lookups share one table and hand out pointers to the static objects, which
 * callers must not free.
 */
#include "zorvkey/types/curves.h"

#include <openssl/obj_mac.h>

#include <array>
#include <mutex>

#include "common/ossl.h"

namespace zorv::types {
namespace {

// Reads the bytes as an unsigned big-endian number. Leading zeros do not matter and empty input
// gives zero, while a null result means that allocation failed.
ossl::BigNum ToBn(std::span<const std::uint8_t> v) {
  return ossl::BigNum(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
}

// Pads with leading zeros to exactly width bytes, so 5 at width 4 becomes 00 00 00 05. A value too
// large for the width gives an empty result instead of a truncated one.
Bytes FromBn(const BIGNUM* v, int width) {
  Bytes out(static_cast<std::size_t>(width));
  if (BN_bn2binpad(v, out.data(), width) != width) return {};
  return out;
}

// Empty input counts as zero. ToPoint relies on this to accept the empty coordinates that
// FromPoint returns for infinity, so a result can be passed straight into the next operation.
bool IsZero(std::span<const std::uint8_t> v) {
  for (std::uint8_t b : v) {
    if (b != 0) return false;
  }
  return true;
}

// The NIST and Brainpool curves, on OpenSSL's groups.
class OsslCurve final : public Curve {
 public:
  // Only stores the three values, so defining the static curve objects calls nothing in OpenSSL;
  // that work waits for Get().
  constexpr OsslCurve(std::string_view name, int bits, int nid) : name_(name), bits_(bits), nid_(nid) {}

  std::string_view Name() const override { return name_; }
  int BitSize() const override { return bits_; }
  int Nid() const override { return nid_; }
  const CurveParams& Params() const override { return Get().params; }
  const EC_GROUP* Group() const override { return Get().group; }

  // Infinity is not accepted here: (0, 0) is tested like any other pair and fails, because b is
  // not zero on these curves. False also covers an unavailable group or a failed allocation.
  bool IsOnCurve(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) const override {
    ossl::BnCtx ctx(BN_CTX_new_ex(ossl::LibCtx()));
    return ctx != nullptr && ToPoint(Point{Bytes(x.begin(), x.end()), Bytes(y.begin(), y.end())}, ctx.get(),
                                     /*allowInfinity=*/false)
                                 .ok();
  }

  // Either operand may be infinity, given as zero or empty coordinates. Adding a point to its
  // negative succeeds and returns empty coordinates, which do not compare equal to a Point filled
  // with zero bytes.
  Result<Point> Add(const Point& a, const Point& b) const override {
    ossl::BnCtx ctx(BN_CTX_new_ex(ossl::LibCtx()));
    if (ctx == nullptr) return Error(ossl::LastError());
    auto pa = ToPoint(a, ctx.get());
    if (!pa.ok()) return pa.error();
    auto pb = ToPoint(b, ctx.get());
    if (!pb.ok()) return pb.error();
    ossl::EcPoint r(EC_POINT_new(Get().group));
    if (r == nullptr || EC_POINT_add(Get().group, r.get(), pa->get(), pb->get(), ctx.get()) != 1) {
      return Error(ossl::LastError("point addition failed"));
    }
    return FromPoint(r.get(), ctx.get());
  }

  Result<Point> Double(const Point& a) const override {
    ossl::BnCtx ctx(BN_CTX_new_ex(ossl::LibCtx()));
    if (ctx == nullptr) return Error(ossl::LastError());
    auto pa = ToPoint(a, ctx.get());
    if (!pa.ok()) return pa.error();
    ossl::EcPoint r(EC_POINT_new(Get().group));
    if (r == nullptr || EC_POINT_dbl(Get().group, r.get(), pa->get(), ctx.get()) != 1) {
      return Error(ossl::LastError("point doubling failed"));
    }
    return FromPoint(r.get(), ctx.get());
  }

  // The point is validated before the scalar is applied. An empty or zero k is not an error and
  // yields infinity.
  Result<Point> ScalarMult(const Point& a, std::span<const std::uint8_t> k) const override {
    ossl::BnCtx ctx(BN_CTX_new_ex(ossl::LibCtx()));
    if (ctx == nullptr) return Error(ossl::LastError());
    auto pa = ToPoint(a, ctx.get());
    if (!pa.ok()) return pa.error();
    return Mul(pa->get(), k, ctx.get());
  }

  Result<Point> ScalarBaseMult(std::span<const std::uint8_t> k) const override {
    ossl::BnCtx ctx(BN_CTX_new_ex(ossl::LibCtx()));
    if (ctx == nullptr) return Error(ossl::LastError());
    // The other operations get this test from ToPoint; with no input point to convert, it has to
    // be made here before Mul uses the group.
    if (Get().group == nullptr) return Error(ossl::LastError("curve unavailable"));
    return Mul(nullptr, k, ctx.get());
  }

  // Accepts one length per curve: 65 bytes on P-256 (1 + 2 · 32) and 133 on P-521 (1 + 2 · 66).
  // Compressed points and the one-byte encoding of infinity are therefore refused.
  std::optional<Point> Unmarshal(std::span<const std::uint8_t> data) const override {
    const auto len = static_cast<std::size_t>(ByteSize());
    if (data.size() != 1 + 2 * len || data[0] != 4) return std::nullopt;
    Point p{Bytes(data.begin() + 1, data.begin() + 1 + static_cast<std::ptrdiff_t>(len)),
            Bytes(data.begin() + 1 + static_cast<std::ptrdiff_t>(len), data.end())};
    if (!IsOnCurve(p.X, p.Y)) return std::nullopt;
    return p;
  }

 private:
  struct State {
    EC_GROUP* group = nullptr;
    CurveParams params;
  };

  // Created on first use, once per process, and never freed: hosts may
  // call in from any thread until the process ends.
  const State& Get() const {
    // The members are mutable because the curve objects are const. The callback must not call
    // Params(), Group() or anything else that leads back to Get(), since that would wait on the
    // same once_flag it is running under. ByteSize() is fine, as it only uses bits_.
    std::call_once(once_, [this] {
      auto* s = new State;
      s->params.BitSize = bits_;
      s->params.Name = std::string(name_);
      s->group = EC_GROUP_new_by_curve_name_ex(ossl::LibCtx(), nullptr, nid_);
      ossl::BnCtx ctx(BN_CTX_new_ex(ossl::LibCtx()));
      ossl::BigNum p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
      if (s->group != nullptr && ctx != nullptr && p && a && b && gx && gy &&
          EC_GROUP_get_curve(s->group, p.get(), a.get(), b.get(), ctx.get()) == 1 &&
          EC_POINT_get_affine_coordinates(s->group, EC_GROUP_get0_generator(s->group), gx.get(), gy.get(),
                                          ctx.get()) == 1) {
        // The same width serves every value, so short ones keep their leading zeros; for P-521 it
        // is (521 + 7) / 8 = 66 bytes.
        const int w = ByteSize();
        s->params.P = FromBn(p.get(), w);
        s->params.N = FromBn(EC_GROUP_get0_order(s->group), w);
        s->params.B = FromBn(b.get(), w);
        s->params.Gx = FromBn(gx.get(), w);
        s->params.Gy = FromBn(gy.get(), w);
      }
      ossl::LastError();
      // Stored even when the setup failed. The attempt is not repeated: with a null group, later
      // operations report the curve as unavailable, and Params() has its name and bit size but
      // empty byte fields.
      state_ = s;
    });
    return *state_;
  }

  // A point of the group from affine coordinates, which must be below p and
  // on the curve; (0, 0) stands for the point at infinity where allowed.
  Result<ossl::EcPoint> ToPoint(const Point& pt, BN_CTX* ctx, bool allowInfinity = true) const {
    const State& s = Get();
    if (s.group == nullptr) return Error(ossl::LastError("curve unavailable"));
    ossl::EcPoint r(EC_POINT_new(s.group));
    if (r == nullptr) return Error(ossl::LastError());
    // Infinity has no affine coordinates, so it must be recognised before the curve test, which
    // would reject (0, 0).
    if (allowInfinity && IsZero(pt.X) && IsZero(pt.Y)) {
      EC_POINT_set_to_infinity(s.group, r.get());
      return r;
    }
    ossl::BigNum x = ToBn(pt.X), y = ToBn(pt.Y);
    const BIGNUM* p = EC_GROUP_get0_field(s.group);
    if (x == nullptr || y == nullptr) return Error(ossl::LastError());
    // The range test compares the raw numbers with p before any reduction. Without it, x and x + p
    // could both be taken for the same point; with it, a finite point has one accepted pair of
    // coordinate values.
    if (BN_cmp(x.get(), p) >= 0 || BN_cmp(y.get(), p) >= 0 ||
        EC_POINT_set_affine_coordinates(s.group, r.get(), x.get(), y.get(), ctx) != 1 ||
        EC_POINT_is_on_curve(s.group, r.get(), ctx) != 1) {
      ossl::LastError();
      return Error("point not on curve");
    }
    return r;
  }

  Result<Point> FromPoint(const EC_POINT* pt, BN_CTX* ctx) const {
    const State& s = Get();
    // Must come first, because OpenSSL reports an error when asked for the affine coordinates of
    // infinity.
    if (EC_POINT_is_at_infinity(s.group, pt) == 1) return Point{};
    ossl::BigNum x(BN_new()), y(BN_new());
    if (x == nullptr || y == nullptr || EC_POINT_get_affine_coordinates(s.group, pt, x.get(), y.get(), ctx) != 1) {
      return Error(ossl::LastError());
    }
    return Point{FromBn(x.get(), ByteSize()), FromBn(y.get(), ByteSize())};
  }

  // k·p, or k·G without p.
  Result<Point> Mul(const EC_POINT* p, std::span<const std::uint8_t> k, BN_CTX* ctx) const {
    const State& s = Get();
    ossl::BigNum scalar = ToBn(k);
    ossl::EcPoint r(EC_POINT_new(s.group));
    if (scalar == nullptr || r == nullptr) return Error(ossl::LastError());
    // EC_POINT_mul computes n·G + m·q and leaves out a term whose arguments are null. The first
    // call passes k as n for the base point, the second passes p and k as q and m.
    const int ok = p == nullptr ? EC_POINT_mul(s.group, r.get(), scalar.get(), nullptr, nullptr, ctx)
                                : EC_POINT_mul(s.group, r.get(), nullptr, p, scalar.get(), ctx);
    if (ok != 1) return Error(ossl::LastError("scalar multiplication failed"));
    return FromPoint(r.get(), ctx);
  }

  std::string_view name_;
  int bits_;
  int nid_;
  mutable std::once_flag once_;
  mutable const State* state_ = nullptr;
};

// P-192: known by name and parameters so that keys on it can be recognised
// and refused; no arithmetic.
class CustomEllipticCurve final : public Curve {
 public:
  constexpr CustomEllipticCurve() = default;

  std::string_view Name() const override { return "P-192"; }
  int BitSize() const override { return 192; }
  int Nid() const override { return 0; }
  const EC_GROUP* Group() const override { return nullptr; }

  const CurveParams& Params() const override {
    // Built once on the first call and never freed, so the returned reference stays valid. The
    // lambdas share v: the first conversion allocates the number, the later ones overwrite it, and
    // BN_free releases it after the last field has been copied out.
    static const CurveParams* const params = [] {
      auto* c = new CurveParams;
      BIGNUM* v = nullptr;
      auto dec = [&v](const char* text) {
        BN_dec2bn(&v, text);
        return FromBn(v, 24);
      };
      auto hex = [&v](const char* text) {
        BN_hex2bn(&v, text);
        return FromBn(v, 24);
      };
      c->P = dec("6277101735386680763835789423207666416083908700390324961279");
      c->N = dec("6277101735386680763835789423176059013767194773182842284081");
      c->B = hex("64210519e59c80e70fa7e9ab72243049feb8deecc146b9b1");
      c->Gx = hex("188da80eb03090f67cbf20eb43a18800f4ff0afd82ff1012");
      c->Gy = hex("07192b95ffc8da78631011ed6b24cdd573f977a11e794811");
      c->BitSize = 192;
      BN_free(v);
      return c;
    }();
    return *params;
  }

  // y² ≡ x³ − 3x + b (mod p), the coordinates taken modulo p.
  bool IsOnCurve(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) const override {
    // Takes the curve's own constants through the same byte form that callers see. Any failed
    // allocation or calculation step answers false, just like a point off the curve.
    const CurveParams& c = Params();
    ossl::BnCtx ctx(BN_CTX_new_ex(ossl::LibCtx()));
    ossl::BigNum p = ToBn(c.P), b = ToBn(c.B), bx = ToBn(x), by = ToBn(y);
    ossl::BigNum a(BN_new()), cube(BN_new()), d(BN_new()), e(BN_new()), pm3(BN_dup(p.get()));
    if (!ctx || !p || !b || !bx || !by || !a || !cube || !d || !e || !pm3) return false;
    // Here a becomes y², cube x³, and d the term −3x, formed as (p − 3)·x to stay non-negative; e
    // then sums the right-hand side. With a small p = 23 and x = 2, d is 20 · 2 mod 23 = 17, which
    // is −6 mod 23.
    const bool ok = BN_mod_mul(a.get(), by.get(), by.get(), p.get(), ctx.get()) == 1 &&
                    BN_mod_mul(cube.get(), bx.get(), bx.get(), p.get(), ctx.get()) == 1 &&
                    BN_mod_mul(cube.get(), cube.get(), bx.get(), p.get(), ctx.get()) == 1 &&
                    BN_sub_word(pm3.get(), 3) == 1 &&
                    BN_mod_mul(d.get(), pm3.get(), bx.get(), p.get(), ctx.get()) == 1 &&
                    BN_mod_add(e.get(), cube.get(), d.get(), p.get(), ctx.get()) == 1 &&
                    BN_mod_add(e.get(), e.get(), b.get(), p.get(), ctx.get()) == 1;
    return ok && BN_cmp(a.get(), e.get()) == 0;
  }

  Result<Point> Add(const Point&, const Point&) const override { return Unsupported(); }
  Result<Point> Double(const Point&) const override { return Unsupported(); }
  Result<Point> ScalarMult(const Point&, std::span<const std::uint8_t>) const override { return Unsupported(); }
  Result<Point> ScalarBaseMult(std::span<const std::uint8_t>) const override { return Unsupported(); }

  // x is the 24 bytes after the 04, y whatever follows; not tested against
  // the curve.
  std::optional<Point> Unmarshal(std::span<const std::uint8_t> data) const override {
    constexpr std::ptrdiff_t kLen = 24;
    // At least 25 bytes must be present, or the slice for x would run past the end of the input.
    if (data.empty() || data[0] != 4 || data.size() < 1 + kLen) return std::nullopt;
    return Point{Bytes(data.begin() + 1, data.begin() + 1 + kLen), Bytes(data.begin() + 1 + kLen, data.end())};
  }

 private:
  static Error Unsupported() { return Error("P-192 arithmetic not implemented"); }
};

// These objects are the identity of their curves: lookups return their addresses and
// OIDFromNamedCurve compares addresses, so a copy would not be recognised.
const CustomEllipticCurve kP192;
const OsslCurve kP224("P-224", 224, NID_secp224r1);
const OsslCurve kP256("P-256", 256, NID_X9_62_prime256v1);
const OsslCurve kP384("P-384", 384, NID_secp384r1);
const OsslCurve kP521("P-521", 521, NID_secp521r1);
const OsslCurve kBp256r1("brainpoolP256r1", 256, NID_brainpoolP256r1);
const OsslCurve kBp256t1("brainpoolP256t1", 256, NID_brainpoolP256t1);
const OsslCurve kBp384r1("brainpoolP384r1", 384, NID_brainpoolP384r1);
const OsslCurve kBp384t1("brainpoolP384t1", 384, NID_brainpoolP384t1);
const OsslCurve kBp512r1("brainpoolP512r1", 512, NID_brainpoolP512r1);
const OsslCurve kBp512t1("brainpoolP512t1", 512, NID_brainpoolP512t1);

// The NID is kept here as well as in the curve because the two differ for P-192: its row has the
// real OpenSSL NID, while its Nid() returns 0.
struct Row {
  const Curve* curve;
  const Oid* oid;
  int nid;
};

// In the order NamedCurveFromOID tries them.
const std::array<Row, 11>& Rows() {
  static const std::array<Row, 11> rows = {{
      {&kP224, &OIDNamedCurveP224, NID_secp224r1},
      {&kP256, &OIDNamedCurveP256, NID_X9_62_prime256v1},
      {&kP384, &OIDNamedCurveP384, NID_secp384r1},
      {&kP521, &OIDNamedCurveP521, NID_secp521r1},
      {&kP192, &OIDNamedCurveP192, NID_X9_62_prime192v1},
      {&kBp256r1, &OIDNamedCurveBrainpoolP256r1, NID_brainpoolP256r1},
      {&kBp256t1, &OIDNamedCurveBrainpoolP256t1, NID_brainpoolP256t1},
      {&kBp384r1, &OIDNamedCurveBrainpoolP384r1, NID_brainpoolP384r1},
      {&kBp384t1, &OIDNamedCurveBrainpoolP384t1, NID_brainpoolP384t1},
      {&kBp512r1, &OIDNamedCurveBrainpoolP512r1, NID_brainpoolP512r1},
      {&kBp512t1, &OIDNamedCurveBrainpoolP512t1, NID_brainpoolP512t1},
  }};
  return rows;
}

}  // namespace

const Curve* NamedCurveFromOID(const Oid& oid) {
  for (const Row& r : Rows()) {
    if (*r.oid == oid) return r.curve;
  }
  return nullptr;
}

// Compares pointers, not parameters. A null pointer matches no row and gives nullopt.
std::optional<Oid> OIDFromNamedCurve(const Curve* curve) {
  for (const Row& r : Rows()) {
    if (r.curve == curve) return *r.oid;
  }
  return std::nullopt;
}

const Curve* P192() { return &kP192; }

// Searches the NIDs in the table and not Curve::Nid(), so a P-192 key read by OpenSSL is still
// recognised. 0 matches no row, so passing P192()->Nid() back in returns nullptr.
const Curve* CurveFromNid(int nid) {
  for (const Row& r : Rows()) {
    if (r.nid == nid) return r.curve;
  }
  return nullptr;
}

}  // namespace zorv::types
