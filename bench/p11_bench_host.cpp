// A PKCS#11 host for benchmarks: loads a module with dlopen and times what
// hosts do with it (start, searches, attribute reads), or fills a software
// token with certificates and keys to compare against. Prints one JSON
// object on stdout; bench/run_benchmarks.py drives it.
//
//   p11_bench_host run MODULE [--pin PIN] [--min-time SECONDS]
//   p11_bench_host start MODULE [--pin PIN] [--first-id ID] [--trim]
//   p11_bench_host import MODULE --pin PIN --list FILE --key TYPE=PEM...
//   p11_bench_host sign MODULE --pin PIN --first-id ID --mechanism MECH --count N
//   p11_bench_host memory MODULE --first-id ID --mechanism MECH [--pin PIN] [--count N]
//
// run:    start, then every search and attribute benchmark, then memory.
// start:  C_Initialize to the end of the first search (one private key by
//         its CKA_ID), then exits; --trim also reports the RSS once the
//         allocator has returned its free memory.
// import: creates a certificate, public key and private key object per
//         line "ID<TAB>KEYTYPE<TAB>CERT-DER-FILE" of FILE, with the key of
//         that type; for a token that takes C_CreateObject.
// sign:   start, one signature (which may authorise), then N signatures
//         of the private key ID with MECH (a CKM_ number), each C_SignInit
//         and C_Sign asking the size first, as hosts do; reports the wall
//         time of each and the process's CPU time (user + system, every
//         thread) over the N. The host itself does next to nothing.
// memory: start, then N signatures (default 10,000) as in sign, as a host
//         that stays loaded does; the process's memory at rest and at
//         checkpoints on the way (does it grow with the signatures?).
#include <dlfcn.h>
#include <malloc.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "proc_status.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// Ends the process with status 2 from any depth. Session and module are left as they are, and
// since each mode prints its JSON only as its last step, a run that dies here leaves stdout empty.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "p11_bench_host: %s\n", what.c_str());
  std::exit(2);
}

// Turns every code other than CKR_OK into an exit, so a caller that accepts further codes must
// test for them first, as Read does. A wrong PIN, for example, ends the run with "C_Login: 0xa0".
void Check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s: 0x%lx", what, rv);
    Die(buf);
  }
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Reads the system clock, not the steady one, so that the stamps can be matched with times taken
// in another process. Durations use Clock, which clock adjustments don't move.
double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The high-water mark of this process image. getrusage's ru_maxrss is not
// used: Linux carries it over exec from the forking parent.
long PeakRssKb() { return bench::StatusKb("VmHWM"); }

// ---- JSON output -------------------------------------------------------

class JsonOut {
 public:
  void Num(const std::string& key, double v) { Raw(key, Format(v)); }
  void Int(const std::string& key, long long v) { Raw(key, std::to_string(v)); }
  // Needs its own format: with the six significant digits of Num, 1700000000.25 would shrink to
  // 1.7e+09, while %.6f keeps the microseconds.
  void Stamp(const std::string& key, double seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", seconds);
    Raw(key, buf);
  }
  // Appends one member in call order. The value goes in verbatim, so it must already be valid JSON
  // (a number, or an object or array built elsewhere), and the key is not escaped. A key given
  // twice appears twice.
  void Raw(const std::string& key, const std::string& v) {
    if (!body_.empty()) body_ += ",\n ";
    body_ += "\"" + key + "\": " + v;
  }
  std::string Text() const { return "{" + body_ + "}"; }
  // Six significant digits whatever the magnitude: 1234.5678 becomes 1234.57 and 0.000123456789
  // becomes 0.000123457.
  static std::string Format(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
  }

 private:
  std::string body_;
};

// ---- the module ----------------------------------------------------------

struct Module {
  void* lib = nullptr;
  // Points at the module's own table, so it is usable only after Load and while the library stays
  // mapped.
  CK_FUNCTION_LIST* f = nullptr;
  // Filled by OpenSession; Find, Read and the signing loops all work in this one session.
  CK_SESSION_HANDLE session = 0;

  // First of a fixed order: Load, Initialize, OpenSession, then searches, reads and signatures,
  // and Finalize last. RTLD_NOW resolves the module's symbols here, so that cost falls into the
  // load time and not into the first calls that are timed later.
  void Load(const std::string& path) {
    lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) Die(std::string("dlopen: ") + dlerror());
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    if (get == nullptr) Die("no C_GetFunctionList");
    Check(get(&f), "C_GetFunctionList");
  }

  void Initialize() {
    CK_C_INITIALIZE_ARGS args{};
    // With the callback pointers left null by args{}, this flag tells the module to lock with the
    // operating system's own primitives.
    args.flags = CKF_OS_LOCKING_OK;
    Check(f->C_Initialize(&args), "C_Initialize");
  }

  // Uses the first slot that holds a token. An empty PIN skips the login, and the session then
  // sees what the module shows to a host that has not logged in.
  void OpenSession(const std::string& pin, bool rw) {
    CK_ULONG n = 0;
    // A null list asks only for the number of slots; the second call fills a vector of that size.
    Check(f->C_GetSlotList(CK_TRUE, nullptr, &n), "C_GetSlotList");
    if (n == 0) Die("no slot with a token");
    std::vector<CK_SLOT_ID> slots(n);
    Check(f->C_GetSlotList(CK_TRUE, slots.data(), &n), "C_GetSlotList");
    CK_FLAGS flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
    Check(f->C_OpenSession(slots[0], flags, nullptr, nullptr, &session), "C_OpenSession");
    if (!pin.empty()) {
      // C_Login takes a non-const pointer, hence a copy instead of a cast on the caller's string.
      std::string p = pin;
      Check(f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(p.data()), p.size()), "C_Login");
    }
  }

  // Return codes are ignored because the figures are already gathered by now. Memory readings have
  // to be taken before this call, or they would miss what the module still holds.
  void Finalize() {
    f->C_CloseSession(session);
    f->C_Finalize(nullptr);
  }

  // C_FindObjectsInit, C_FindObjects in batches, C_FindObjectsFinal.
  std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> tmpl, CK_ULONG batch = 100) const {
    // An empty template matches every object the session can see. The attributes hold pointers, so
    // the values behind them must live until Find returns.
    Check(f->C_FindObjectsInit(session, tmpl.empty() ? nullptr : tmpl.data(), tmpl.size()), "C_FindObjectsInit");
    std::vector<CK_OBJECT_HANDLE> out;
    std::vector<CK_OBJECT_HANDLE> buf(batch);
    while (true) {
      CK_ULONG got = 0;
      Check(f->C_FindObjects(session, buf.data(), batch, &got), "C_FindObjects");
      // Only an empty batch ends the search; a short one does not. With 250 objects and batches of
      // 100 the calls return 100, 100, 50 and 0.
      if (got == 0) break;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
    }
    // A session holds one active search at a time, so without this the next C_FindObjectsInit
    // would fail.
    Check(f->C_FindObjectsFinal(session), "C_FindObjectsFinal");
    return out;
  }

  // The two-call read hosts make: lengths first, then the values.
  std::vector<Bytes> Read(CK_OBJECT_HANDLE h, const std::vector<CK_ATTRIBUTE_TYPE>& types) const {
    std::vector<CK_ATTRIBUTE> t(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) t[i] = CK_ATTRIBUTE{types[i], nullptr, 0};
    CK_RV rv = f->C_GetAttributeValue(session, h, t.data(), t.size());
    // These two codes concern single attributes: the module has still filled in the others and
    // marked the refused ones, so the read goes on. Other errors end the run.
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID) {
      Check(rv, "C_GetAttributeValue (lengths)");
    }
    std::vector<Bytes> out(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (t[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        // The value pointer stays null, so the second call again asks only for this attribute's
        // length. The caller gets an empty entry at this position, which looks the same as an
        // attribute whose value is empty.
        t[i].ulValueLen = 0;
        continue;
      }
      // The template keeps pointers into these buffers. They stay put because out has its full
      // size from the start and each entry is resized once, before its address is taken.
      out[i].resize(t[i].ulValueLen);
      t[i].pValue = out[i].empty() ? nullptr : out[i].data();
    }
    rv = f->C_GetAttributeValue(session, h, t.data(), t.size());
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID) {
      Check(rv, "C_GetAttributeValue");
    }
    return out;
  }
};

// Named objects rather than literals, because Attr stores the address of the class value.
const CK_OBJECT_CLASS kCert = CKO_CERTIFICATE;
const CK_OBJECT_CLASS kPriv = CKO_PRIVATE_KEY;
const CK_OBJECT_CLASS kPub = CKO_PUBLIC_KEY;

// Copies nothing: the attribute points at the caller's memory, which must outlive the PKCS#11 call
// that uses it. The cast is needed because CK_ATTRIBUTE has one non-const pointer for both reading
// and writing.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE t, const void* p, std::size_t n) {
  return CK_ATTRIBUTE{t, const_cast<void*>(p), static_cast<CK_ULONG>(n)};
}
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE t, const std::string& s) { return Attr(t, s.data(), s.size()); }
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE t, const Bytes& b) { return Attr(t, b.data(), b.size()); }
// The overload chosen sets the length sent to the module: sizeof(CK_ULONG) here, one byte for a
// CK_BBOOL below. The argument should be a named variable, since a temporary would be gone at the
// end of the full expression.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE t, const CK_ULONG& v) { return Attr(t, &v, sizeof v); }
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE t, const CK_BBOOL& v) { return Attr(t, &v, sizeof v); }

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// ---- timing ----------------------------------------------------------------

struct Timing {
  std::vector<double> ms;  // one per operation, sorted
  // Needs at least one sample. For an even number it takes the upper of the two middle values, so
  // of four samples the third.
  double Median() const { return ms[ms.size() / 2]; }
  // Takes a sample as it is, without interpolation: for ten samples 0.1 gives index 1 and 0.9
  // gives index 9, the largest. The min keeps q = 1 inside the vector.
  double Quantile(double q) const {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  }
  std::string Json() const {
    double total = 0;
    for (double v : ms) total += v;
    JsonOut o;
    o.Int("ops", static_cast<long long>(ms.size()));
    o.Num("median_ms", Median());
    o.Num("p10_ms", Quantile(0.1));
    o.Num("p90_ms", Quantile(0.9));
    o.Num("mean_ms", total / static_cast<double>(ms.size()));
    return o.Text();
  }
};

// Runs op(i) until min_time has passed and at least min_ops ran; op i gets
// its own index so that look-ups cycle through different objects.
Timing Measure(double min_time_s, std::size_t min_ops, const std::function<void(std::size_t)>& op) {
  Timing t;
  const auto until = Clock::now() + std::chrono::duration<double>(min_time_s);
  // Both conditions must be met before it stops: with min_ops 3 and a one-second minimum, an
  // operation of two seconds still runs three times, and a fast one repeats until the second is
  // over.
  for (std::size_t i = 0; i < min_ops || Clock::now() < until; ++i) {
    const auto t0 = Clock::now();
    op(i);
    // The clock is read before push_back stores the sample, so growth of the vector is not counted
    // in the operation.
    t.ms.push_back(Ms(Clock::now() - t0));
  }
  // Median and Quantile index straight into the vector and rely on this order. The sequence in
  // which the samples were taken is lost.
  std::sort(t.ms.begin(), t.ms.end());
  return t;
}

// Empty strings and zeros stand for options not given. Parse accepts every option in every mode,
// and each mode checks for those it needs.
struct Args {
  std::string mode, module, pin, list, first_id;
  double min_time = 1.0;
  CK_MECHANISM_TYPE mechanism = 0;
  long count = 0;
  bool trim = false;
  std::map<std::string, std::string> keys;  // key type -> PEM file
};

Args Parse(int argc, char** argv) {
  if (argc < 3) Die("usage: p11_bench_host run|start|import|sign|memory MODULE [options]");
  Args a;
  a.mode = argv[1];
  a.module = argv[2];
  for (int i = 3; i < argc; ++i) {
    std::string k = argv[i];
    // Captures i by reference, so taking a value also moves the loop past it. Whatever follows is
    // taken as the value, even if it begins with dashes.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value of " + k);
      return argv[++i];
    };
    if (k == "--pin") {
      a.pin = next();
    } else if (k == "--min-time") {
      a.min_time = std::atof(next().c_str());
    } else if (k == "--list") {
      a.list = next();
    } else if (k == "--first-id") {
      a.first_id = next();
    } else if (k == "--mechanism") {
      // Base 0 accepts both notations: 0x1041 and 4161 select the same mechanism.
      a.mechanism = std::strtoul(next().c_str(), nullptr, 0);
    } else if (k == "--count") {
      a.count = std::strtol(next().c_str(), nullptr, 10);
    } else if (k == "--trim") {
      a.trim = true;
    } else if (k == "--key") {
      std::string v = next();
      // Splits at the first equals sign, so the path may contain further ones. A type given twice
      // keeps the later path.
      auto eq = v.find('=');
      if (eq == std::string::npos) Die("--key wants TYPE=PEM");
      a.keys[v.substr(0, eq)] = v.substr(eq + 1);
    } else {
      Die("unknown option " + k);
    }
  }
  return a;
}

// Loads and initialises the module, opens a session and makes the first
// search: the start of a host that signs with one known key.
struct Started {
  // Lives in the mode function and is filled by reference, so the mode goes on with the same
  // session and adds its own figures after those of the start.
  Module m;
  JsonOut out;
};

// Adjacent steps share a time stamp, so the phases leave no gap: initialize_to_first_search_ms is
// the sum of the initialize, open_session and first_search times, and loading is outside it.
void Start(const Args& a, Started& s) {
  s.out.Int("rss_before_load_kb", bench::StatusKb("VmRSS"));
  const auto t0 = Clock::now();
  s.m.Load(a.module);
  const auto t1 = Clock::now();
  s.m.Initialize();
  const auto t2 = Clock::now();
  s.m.OpenSession(a.pin, false);
  const auto t3 = Clock::now();
  const double wall_search = WallSeconds();
  // Without an ID the search still runs and is timed, with a placeholder value. The number found
  // is reported but not checked here, so finding nothing is no error in start mode.
  std::string id = a.first_id.empty() ? std::string("none") : a.first_id;
  std::vector<CK_OBJECT_HANDLE> found = s.m.Find({Attr(CKA_CLASS, kPriv), Attr(CKA_ID, id)});
  const auto t4 = Clock::now();
  s.out.Num("load_ms", Ms(t1 - t0));
  s.out.Num("initialize_ms", Ms(t2 - t1));
  s.out.Num("open_session_ms", Ms(t3 - t2));
  s.out.Num("first_search_ms", Ms(t4 - t3));
  s.out.Num("initialize_to_first_search_ms", Ms(t4 - t1));
  s.out.Stamp("first_search_wall_start", wall_search);
  s.out.Stamp("first_search_wall_end", WallSeconds());
  s.out.Int("first_search_found", static_cast<long long>(found.size()));
  // Read after the search, so that memory the module takes only when first asked for objects is
  // included.
  s.out.Int("rss_after_first_search_kb", bench::StatusKb("VmRSS"));
  s.out.Int("peak_rss_after_first_search_kb", PeakRssKb());
}

int RunStart(const Args& a) {
  Started s;
  Start(a, s);
  if (a.trim) {
    // Tells memory the module still holds from memory its allocator kept.
    malloc_trim(0);
    s.out.Int("rss_after_trim_kb", bench::StatusKb("VmRSS"));
  }
  s.m.Finalize();
  std::printf("%s\n", s.out.Text().c_str());
  return 0;
}

// One full listing supplies both the look-up values and the expected counts for the benchmarks
// that follow, so the token's contents must not change during the run.
int RunAll(const Args& a) {
  Started s;
  Start(a, s);
  Module& m = s.m;
  JsonOut& out = s.out;

  // The credentials present, from one full listing.
  const auto all = m.Find({});
  std::vector<CK_OBJECT_HANDLE> certs;
  std::vector<std::string> ids;
  for (CK_OBJECT_HANDLE h : all) {
    auto v = m.Read(h, {CKA_CLASS, CKA_ID});
    CK_OBJECT_CLASS cls = 0;
    // Copied because a byte buffer promises no alignment for a CK_OBJECT_CLASS. An answer of
    // another length leaves cls at 0, which is not the certificate class, and the object is passed
    // over.
    if (v[0].size() == sizeof cls) std::memcpy(&cls, v[0].data(), sizeof cls);
    if (cls == CKO_CERTIFICATE) {
      certs.push_back(h);
      // certs, ids and, further down, labels share one index, so a single picked number gives
      // matching values.
      ids.push_back(Text(v[1]));
    }
  }
  // Also guards the remainders taken below, which would otherwise divide by zero.
  if (certs.empty()) Die("no certificates on the token");
  out.Int("objects", static_cast<long long>(all.size()));
  out.Int("certificates", static_cast<long long>(certs.size()));
  std::vector<std::string> labels(certs.size());
  for (std::size_t i = 0; i < certs.size(); ++i) labels[i] = Text(m.Read(certs[i], {CKA_LABEL})[0]);

  // Spread the look-ups over the table.
  auto pick = [&](std::size_t i) { return (i * 7919) % certs.size(); };
  // Runs inside the timed operation, at the cost of one comparison, so a module that answers fast
  // but wrongly ends the run instead of giving a good figure.
  auto expect = [](std::size_t got, std::size_t want, const char* what) {
    if (got != want) Die(std::string(what) + ": unexpected number of objects");
  };
  const double mt = a.min_time;
  std::string benches;
  // Measure has finished by the time this is entered, so the RSS belongs to the state right after
  // that benchmark. Later figures include whatever earlier benchmarks left in memory.
  auto add = [&](const std::string& name, const Timing& t) {
    if (!benches.empty()) benches += ",\n  ";
    std::string j = t.Json();
    // Drops the closing brace so that one more member can be added: {"ops": 3} becomes {"ops": 3,
    // "rss_after_kb": 9000}.
    j.pop_back();
    benches += "\"" + name + "\": " + j + ", \"rss_after_kb\": " + std::to_string(bench::StatusKb("VmRSS")) + "}";
  };

  add("find_all", Measure(mt, 3, [&](std::size_t) { expect(m.Find({}).size(), all.size(), "find_all"); }));
  add("find_certificates", Measure(mt, 3, [&](std::size_t) {
        expect(m.Find({Attr(CKA_CLASS, kCert)}).size(), certs.size(), "find_certificates");
      }));
  // With 1000 certificates the steps go to indexes 0, 919, 838 and so on. As 7919 is prime, every
  // certificate has its turn unless their number is a multiple of it. Each ID must belong to
  // exactly one private key.
  add("find_private_key_by_id", Measure(mt, 5, [&](std::size_t i) {
        expect(m.Find({Attr(CKA_CLASS, kPriv), Attr(CKA_ID, ids[pick(i)])}).size(), 1, "find_private_key_by_id");
      }));
  add("find_certificate_by_label", Measure(mt, 5, [&](std::size_t i) {
        expect(m.Find({Attr(CKA_CLASS, kCert), Attr(CKA_LABEL, labels[pick(i)])}).size(), 1,
               "find_certificate_by_label");
      }));
  // Steps through all objects, not just certificates, and requires a non-empty CKA_ID on each one
  // it reaches.
  add("get_attributes_class_id_label", Measure(mt, 5, [&](std::size_t i) {
        auto v = m.Read(all[(i * 7919) % all.size()], {CKA_CLASS, CKA_ID, CKA_LABEL});
        expect(v[1].empty() ? 0 : 1, 1, "get_attributes_class_id_label");
      }));
  add("get_certificate_value", Measure(mt, 5, [&](std::size_t i) {
        auto v = m.Read(certs[pick(i)], {CKA_VALUE});
        // Read gives an empty entry for a refused attribute; the threshold catches that, since a
        // DER certificate is longer than 100 bytes.
        expect(v[0].size() > 100 ? 1 : 0, 1, "get_certificate_value");
      }));
  // A host listing the token: every object and three attributes of each.
  add("listing", Measure(mt, 2, [&](std::size_t) {
        for (CK_OBJECT_HANDLE h : m.Find({})) (void)m.Read(h, {CKA_CLASS, CKA_ID, CKA_LABEL});
      }));
  out.Raw("bench", "{" + benches + "}");

  out.Int("peak_rss_kb", PeakRssKb());
  out.Int("rss_end_kb", bench::StatusKb("VmRSS"));
  m.Finalize();
  std::printf("%s\n", out.Text().c_str());
  return 0;
}

// ---- filling a software token --------------------------------------------------

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Returns the bytes unchanged. An empty file gives an empty vector, and it is left to the parsers
// to reject it.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Gives the unsigned big-endian form that PKCS#11 uses for big integers, without leading zeros:
// 65537 becomes the three bytes 01 00 01. OpenSSL allocates the number, so it is freed here.
Bytes BnParam(const EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) Die(std::string("key parameter ") + name);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

Bytes OctetParam(const EVP_PKEY* k, const char* name) {
  std::size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(k, name, nullptr, 0, &n) != 1) Die(std::string("key parameter ") + name);
  Bytes out(n);
  if (EVP_PKEY_get_octet_string_param(k, name, out.data(), n, &n) != 1) Die(std::string("key parameter ") + name);
  return out;
}

// Works for any OpenSSL i2d function: the first call returns the length, the second writes.
template <class T, class F>
Bytes Der(const T* v, F i2d) {
  int n = i2d(v, nullptr);
  if (n <= 0) Die("DER encoding");
  Bytes out(static_cast<std::size_t>(n));
  // The i2d function moves this pointer past what it wrote, so it gets a separate variable.
  unsigned char* p = out.data();
  i2d(v, &p);
  return out;
}

// The key attributes of one key type, shared by every credential of it.
struct KeyAttrs {
  CK_ULONG key_type = 0;
  // Owns the values that the import templates point into, so it must stay in place until the
  // objects are created.
  std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> pub, priv;
};

KeyAttrs LoadKey(const std::string& pem_path) {
  Bytes pem = ReadFile(pem_path);
  // The BIO reads straight from pem without copying, so the buffer must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  PkeyPtr k(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(bio);
  if (!k) Die("cannot read key " + pem_path);
  KeyAttrs out;
  if (EVP_PKEY_is_a(k.get(), "RSA")) {
    out.key_type = CKK_RSA;
    Bytes n = BnParam(k.get(), OSSL_PKEY_PARAM_RSA_N), e = BnParam(k.get(), OSSL_PKEY_PARAM_RSA_E);
    out.pub = {{CKA_MODULUS, n}, {CKA_PUBLIC_EXPONENT, e}};
    out.priv = {{CKA_MODULUS, n},
                {CKA_PUBLIC_EXPONENT, e},
                {CKA_PRIVATE_EXPONENT, BnParam(k.get(), OSSL_PKEY_PARAM_RSA_D)},
                {CKA_PRIME_1, BnParam(k.get(), OSSL_PKEY_PARAM_RSA_FACTOR1)},
                {CKA_PRIME_2, BnParam(k.get(), OSSL_PKEY_PARAM_RSA_FACTOR2)},
                {CKA_EXPONENT_1, BnParam(k.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1)},
                {CKA_EXPONENT_2, BnParam(k.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2)},
                {CKA_COEFFICIENT, BnParam(k.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1)}};
    return out;
  }
  if (EVP_PKEY_is_a(k.get(), "EC")) {
    out.key_type = CKK_EC;
    // CKA_EC_PARAMS is the curve's OID; CKA_EC_POINT the DER OCTET STRING
    // of the uncompressed point.
    char curve[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(k.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &len) != 1) {
      Die("EC curve name");
    }
    int nid = OBJ_txt2nid(curve);
    // The group may carry an OpenSSL name such as prime256v1, which the first look-up knows, or a
    // NIST name such as P-256, which needs this one.
    if (nid == NID_undef) nid = EC_curve_nist2nid(curve);
    ASN1_OBJECT* obj = OBJ_nid2obj(nid);
    Bytes params = Der(obj, i2d_ASN1_OBJECT);
    Bytes point = OctetParam(k.get(), OSSL_PKEY_PARAM_PUB_KEY);
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    // Wraps the raw point in a tag and length: the 65 bytes of an uncompressed P-256 point become
    // 67, beginning with 04 41.
    ASN1_OCTET_STRING_set(os, point.data(), static_cast<int>(point.size()));
    Bytes point_der = Der(os, i2d_ASN1_OCTET_STRING);
    ASN1_OCTET_STRING_free(os);
    out.pub = {{CKA_EC_PARAMS, params}, {CKA_EC_POINT, point_der}};
    out.priv = {{CKA_EC_PARAMS, params}, {CKA_VALUE, BnParam(k.get(), OSSL_PKEY_PARAM_PRIV_KEY)}};
    return out;
  }
  Die("unsupported key " + pem_path);
}

int RunImport(const Args& a) {
  if (a.pin.empty() || a.list.empty()) Die("import needs --pin and --list");
  std::map<std::string, KeyAttrs> keys;
  // Each key is parsed once, before the module is loaded and the clock starts, so import_ms covers
  // reading the list and certificates and creating the objects.
  for (const auto& [type, path] : a.keys) keys[type] = LoadKey(path);

  Module m;
  m.Load(a.module);
  m.Initialize();
  // Token objects can be created only in a read-write session, and private ones only after login.
  m.OpenSession(a.pin, true);
  std::ifstream list(a.list);
  if (!list) Die("cannot read " + a.list);
  const auto t0 = Clock::now();
  std::string line;
  long long n = 0;
  // Attr needs an address, so these constants are variables that outlive the loop.
  const CK_ULONG x509 = CKC_X_509;
  const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  while (std::getline(list, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string id, type, cert_file;
    std::getline(fields, id, '\t');
    std::getline(fields, type, '\t');
    std::getline(fields, cert_file, '\t');
    auto key = keys.find(type);
    // Credentials from earlier lines are already on the token at this point and stay there when
    // the run ends.
    if (key == keys.end()) Die("no key of type " + type);
    Bytes der = ReadFile(cert_file);
    // d2i_X509 advances this pointer; der keeps its start and is used again as CKA_VALUE.
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    if (!cert) Die("bad certificate " + cert_file);
    // The name belongs to the certificate and must not be freed separately; only its DER copy is
    // kept.
    Bytes subject = Der(X509_get_subject_name(cert.get()), i2d_X509_NAME);
    Bytes issuer = Der(X509_get_issuer_name(cert.get()), i2d_X509_NAME);
    Bytes serial = Der(X509_get0_serialNumber(cert.get()), i2d_ASN1_INTEGER);

    // The three objects share one CKA_ID, which is how a host goes from a certificate to its key
    // and how Start finds the key again.
    std::vector<CK_ATTRIBUTE> c = {Attr(CKA_CLASS, kCert),     Attr(CKA_CERTIFICATE_TYPE, x509),
                                   Attr(CKA_TOKEN, yes),       Attr(CKA_PRIVATE, no),
                                   Attr(CKA_LABEL, id),        Attr(CKA_ID, id),
                                   Attr(CKA_SUBJECT, subject), Attr(CKA_ISSUER, issuer),
                                   Attr(CKA_SERIAL_NUMBER, serial), Attr(CKA_VALUE, der)};
    std::vector<CK_ATTRIBUTE> pub = {Attr(CKA_CLASS, kPub),  Attr(CKA_KEY_TYPE, key->second.key_type),
                                     Attr(CKA_TOKEN, yes),   Attr(CKA_PRIVATE, no),
                                     Attr(CKA_LABEL, id),    Attr(CKA_ID, id),
                                     Attr(CKA_VERIFY, yes),  Attr(CKA_SUBJECT, subject)};
    // Bound by reference on purpose: Attr stores the address of v, and a copy would be gone after
    // each round of the loop.
    for (const auto& [t, v] : key->second.pub) pub.push_back(Attr(t, v));
    std::vector<CK_ATTRIBUTE> priv = {Attr(CKA_CLASS, kPriv), Attr(CKA_KEY_TYPE, key->second.key_type),
                                      Attr(CKA_TOKEN, yes),   Attr(CKA_PRIVATE, yes),
                                      Attr(CKA_SENSITIVE, yes), Attr(CKA_SIGN, yes),
                                      Attr(CKA_LABEL, id),    Attr(CKA_ID, id),
                                      Attr(CKA_SUBJECT, subject)};
    for (const auto& [t, v] : key->second.priv) priv.push_back(Attr(t, v));
    for (auto* tmpl : {&c, &pub, &priv}) {
      CK_OBJECT_HANDLE h = 0;
      Check(m.f->C_CreateObject(m.session, tmpl->data(), tmpl->size(), &h), "C_CreateObject");
    }
    ++n;
  }
  JsonOut out;
  out.Int("credentials", n);
  out.Num("import_ms", Ms(Clock::now() - t0));
  m.Finalize();
  std::printf("%s\n", out.Text().c_str());
  return 0;
}

// User plus system time of every thread of the process, in seconds.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Seconds plus microseconds as one number. With two threads busy for a whole second the process
  // gains about 2.0, so CPU time can exceed wall time.
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

int RunSign(const Args& a) {
  if (a.first_id.empty() || a.mechanism == 0 || a.count <= 0) Die("sign needs --first-id, --mechanism and --count");
  Started s;
  Start(a, s);
  Module& m = s.m;
  // Start reports only how many keys it found, so the search is repeated for the handle. More than
  // one match is refused too, as it would be unclear which key is measured.
  const auto keys = m.Find({Attr(CKA_CLASS, kPriv), Attr(CKA_ID, a.first_id)});
  if (keys.size() != 1) Die("no private key " + a.first_id);
  const CK_OBJECT_HANDLE key = keys[0];
  const std::string data = "benchmark document";
  auto sign = [&] {
    CK_MECHANISM mech{a.mechanism, nullptr, 0};
    Check(m.f->C_SignInit(m.session, &mech, key), "C_SignInit");
    CK_BYTE_PTR in = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data()));
    CK_ULONG len = 0;
    // Asking for the size leaves the signing operation active, so the second C_Sign completes it
    // without another C_SignInit.
    Check(m.f->C_Sign(m.session, in, data.size(), nullptr, &len), "C_Sign (size)");
    Bytes sig(len);
    Check(m.f->C_Sign(m.session, in, data.size(), sig.data(), &len), "C_Sign");
  };
  // Stays ahead of both clocks, so a wait for authorisation doesn't distort the figures.
  sign();  // authorises
  std::vector<double> seconds;
  // Reserved up front so that the vector never grows inside the measured loop.
  seconds.reserve(static_cast<std::size_t>(a.count));
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  for (long i = 0; i < a.count; ++i) {
    const auto start = Clock::now();
    sign();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  std::string list;
  for (double v : seconds) list += (list.empty() ? "" : ",") + JsonOut::Format(v);
  s.out.Raw("seconds", "[" + list + "]");
  s.out.Num("loop_wall_s", wall);
  s.out.Num("loop_cpu_s", cpu);
  m.Finalize();
  std::printf("%s\n", s.out.Text().c_str());
  return 0;
}

// One line of memory figures: what the process holds now and its peak.
std::string MemoryPoint(long signatures, double seconds) {
  JsonOut o;
  o.Int("signatures", signatures);
  o.Num("seconds", seconds);
  o.Int("rss_kb", bench::StatusKb("VmRSS"));
  o.Int("peak_rss_kb", PeakRssKb());
  // Bytes malloc has handed out and not got back. If this stays flat while the RSS rises, the
  // growth is not in live malloc blocks.
  o.Int("heap_in_use_kb", static_cast<long long>(mallinfo2().uordblks / 1024));
  // The Threads line of the status file is a plain count, not a size.
  o.Int("threads", bench::StatusKb("Threads"));
  return o.Text();
}

int RunMemory(const Args& a) {
  if (a.first_id.empty() || a.mechanism == 0) Die("memory needs --first-id and --mechanism");
  // A missing, zero or negative count falls back to the default here, whereas sign mode refuses
  // it.
  const long count = a.count > 0 ? a.count : 10000;
  Started s;
  Start(a, s);
  Module& m = s.m;
  const auto keys = m.Find({Attr(CKA_CLASS, kPriv), Attr(CKA_ID, a.first_id)});
  if (keys.size() != 1) Die("no single key " + a.first_id);
  const CK_OBJECT_HANDLE key = keys.front();
  const std::string data = "benchmark document";
  // Kept outside the lambda so that its buffer is reused and the host adds little heap traffic of
  // its own to what is measured.
  Bytes sig;
  auto sign = [&] {
    CK_MECHANISM mm{a.mechanism, nullptr, 0};
    Check(m.f->C_SignInit(m.session, &mm, key), "C_SignInit");
    CK_ULONG n = 0;
    auto* in = reinterpret_cast<CK_BYTE*>(const_cast<char*>(data.data()));
    Check(m.f->C_Sign(m.session, in, data.size(), nullptr, &n), "C_Sign (size)");
    sig.resize(n);
    Check(m.f->C_Sign(m.session, in, data.size(), sig.data(), &n), "C_Sign");
  };
  std::vector<std::string> points;
  const auto t0 = Clock::now();
  // Taken after the first search but before any signature, so it shows the process at rest;
  // whatever authorising costs appears at the next point.
  points.push_back(MemoryPoint(0, 0));
  // Must stay in ascending order, because next only ever moves forward through it.
  const long marks[] = {1, 10, 100, 1000, 2500, 5000, 7500, 10000, 25000, 50000, 100000};
  std::size_t next = 0;
  for (long i = 1; i <= count; ++i) {
    sign();
    while (next < std::size(marks) && marks[next] < i) ++next;
    // The last signature is recorded even off a mark, and only once if it is on one: a count of
    // 3000 gives points at 0, 1, 10, 100, 1000, 2500 and 3000.
    if ((next < std::size(marks) && marks[next] == i) || i == count) {
      points.push_back(MemoryPoint(i, std::chrono::duration<double>(Clock::now() - t0).count()));
    }
  }
  // Hands free heap pages back first, so the RSS read next is closer to what is really held. The
  // module is still initialised at this point.
  malloc_trim(0);
  s.out.Int("rss_after_trim_kb", bench::StatusKb("VmRSS"));
  std::string list;
  for (const auto& p : points) list += (list.empty() ? "" : ", ") + p;
  s.out.Raw("points", "[" + list + "]");
  m.Finalize();
  std::printf("%s\n", s.out.Text().c_str());
  return 0;
}

}  // namespace

// The mode is compared only after all options have been parsed, so a bad option is reported before
// an unknown mode. Completed modes return 0; failures leave through Die with 2.
int main(int argc, char** argv) {
  Args a = Parse(argc, argv);
  if (a.mode == "run") return RunAll(a);
  if (a.mode == "start") return RunStart(a);
  if (a.mode == "import") return RunImport(a);
  if (a.mode == "sign") return RunSign(a);
  if (a.mode == "memory") return RunMemory(a);
  Die("unknown mode " + a.mode);
}
