// Object searches and attribute reads over a store of 1,000 and 10,000
// credentials (three objects each), on a real database file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "zorvkey/store/pkcs11_repo.h"

namespace {

using zorv::Bytes;
using zorv::store::Database;
using zorv::store::PKCS11Repository;
using zorv::types::Attribute;
using zorv::types::AttrValue;

// Tag writes this pair into every object and StoreWith into the OAUTH_TOKENS row. The two places
// must agree for the objects to belong to an account that has a token.
constexpr const char* kEnv = "env-bench";
constexpr const char* kUser = "bench-user";

Attribute A(CK_ATTRIBUTE_TYPE t, AttrValue v) { return Attribute{t, std::move(v), false}; }

// Deterministic filler so that every row holds different bytes.
Bytes Filler(std::size_t n, unsigned seed) {
  // The arithmetic wraps modulo 2^32, and each byte is taken from bits 16 to 23 because the low
  // bits of such a generator repeat after few steps. Seed 0 starts at x = 1, the next x is
  // 1103527590, and the first byte is 198. The same seed gives the same bytes, so the issuer,
  // always made from seed 3, is shared by all certificates.
  Bytes out(n);
  unsigned x = seed * 2654435761u + 1u;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

// Both the stored CKA_ID and the search in BM_SearchOneKey come from here, so that they match.
std::string Id(int i) { return "cred-" + std::to_string(i); }

void Tag(std::vector<Attribute>& o, const std::string& id) {
  o.push_back(A(zorv::types::OBJECT_ID, id));
  o.push_back(A(CKA_APPLICATION, std::string(kEnv)));
  o.push_back(A(zorv::types::CKA_CERT_USER_NAME, std::string(kUser)));
  o.push_back(A(zorv::types::CKA_CERT_STATUS, std::string("ACTIVE")));
}

// Shaped like the objects the synchronisation writes: a certificate of
// about 1.2 kB and an RSA-2048 key pair.
std::vector<std::vector<Attribute>> Credential(int i) {
  // The three objects of a credential share this id, and the two keys share one modulus. They are
  // returned as certificate, public key, private key.
  const std::string id = Id(i);
  const auto now = zorv::types::DateTime{zorv::Now(), 0};
  const Bytes modulus = Filler(256, static_cast<unsigned>(i));
  std::vector<Attribute> cert = {
      A(CKA_SUBJECT, Filler(90, static_cast<unsigned>(i) + 7)),
      A(CKA_ID, id),
      A(CKA_ISSUER, Filler(80, 3)),
      A(CKA_SERIAL_NUMBER, Filler(18, static_cast<unsigned>(i) + 11)),
      A(CKA_VALUE, Filler(1200, static_cast<unsigned>(i) + 13)),
      A(CKA_URL, std::monostate{}),
      A(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, Filler(20, static_cast<unsigned>(i) + 17)),
      A(CKA_HASH_OF_ISSUER_PUBLIC_KEY, std::monostate{}),
      A(CKA_JAVA_MIDP_SECURITY_DOMAIN, std::uint64_t{0}),
      A(CKA_CERTIFICATE_TYPE, std::uint64_t{CKC_X_509}),
      A(CKA_TRUSTED, false),
      A(CKA_CERTIFICATE_CATEGORY, std::uint64_t{0}),
      A(CKA_CHECK_VALUE, std::monostate{}),
      A(CKA_START_DATE, now),
      A(CKA_END_DATE, now),
      A(CKA_TOKEN, true),
      A(CKA_PRIVATE, false),
      A(CKA_MODIFIABLE, false),
      A(CKA_LABEL, "label " + id),
      A(CKA_CLASS, std::uint64_t{CKO_CERTIFICATE}),
      A(zorv::types::CKA_CERT_TYPE, std::string("QES")),
  };
  Tag(cert, id);
  // The class decides two things: a private key gets CKA_SIGN and a true CKA_PRIVATE, a public key
  // gets CKA_VERIFY and a false one. The spelled-out integer types choose the kind of value
  // stored; BM_SearchOneKey asks for CKA_CLASS with the same unsigned type.
  auto key = [&](CK_OBJECT_CLASS cls) {
    std::vector<Attribute> o = {
        A(CKA_MODULUS, modulus),
        A(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}),
        A(CKA_MODULUS_BITS, std::int64_t{2048}),
        A(CKA_SUBJECT, std::monostate{}),
        A(cls == CKO_PRIVATE_KEY ? CKA_SIGN : CKA_VERIFY, true),
        A(CKA_KEY_TYPE, std::uint64_t{CKK_RSA}),
        A(CKA_ID, id),
        A(CKA_START_DATE, now),
        A(CKA_END_DATE, now),
        A(CKA_DERIVE, false),
        A(CKA_LOCAL, false),
        A(CKA_TOKEN, true),
        A(CKA_PRIVATE, cls == CKO_PRIVATE_KEY),
        A(CKA_MODIFIABLE, false),
        A(CKA_LABEL, "label " + id),
        A(CKA_CLASS, std::uint64_t{cls}),
    };
    Tag(o, id);
    return o;
  };
  return {cert, key(CKO_PUBLIC_KEY), key(CKO_PRIVATE_KEY)};
}

struct Store {
  std::string dir;
  std::shared_ptr<Database> db;
  std::shared_ptr<PKCS11Repository> repo;
  std::vector<CK_OBJECT_HANDLE> handles;
};

// Ends the process during set-up, so StoreWith does not return a half-built store to a benchmark.
void Fail(const char* what, const zorv::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
  std::exit(1);
}

// Kept apart from the stores so that main can remove the directories without knowing which sizes
// were built.
std::vector<std::string>& Dirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

// One store per size, built on first use and kept for the process.
Store& StoreWith(int credentials) {
  static std::map<int, std::unique_ptr<Store>> stores;
  // The library may call a benchmark function several times while it settles the iteration count;
  // the filled slot spares those calls a rebuild. Each Store sits behind its own pointer, so a
  // returned reference stays valid when another size is added.
  auto& slot = stores[credentials];
  if (slot) return *slot;
  slot = std::make_unique<Store>();
  Store& s = *slot;
  s.dir = (std::filesystem::temp_directory_path() /
           ("zorv-store-bench-" + std::to_string(::getpid()) + "-" + std::to_string(credentials)))
              .string();
  // A directory left by an earlier process with the same pid would bring its old rows into the
  // counts that the benchmarks check.
  std::filesystem::remove_all(s.dir);
  std::filesystem::create_directories(s.dir);
  Dirs().push_back(s.dir);
  auto db = Database::Open(s.dir + "/zorvkey.db?_busy_timeout=5000&_journal_mode=WAL");
  if (!db.ok()) Fail("open", db.error());
  s.db = *db;
  auto repo = zorv::store::NewPKCS11Repository(s.db);
  if (!repo.ok()) Fail("repository", repo.error());
  s.repo = *repo;
  // The account has its token, as in normal use: nothing is orphaned.
  auto t = s.db->Exec("CREATE TABLE OAUTH_TOKENS (user_name TEXT, env_key TEXT, PRIMARY KEY (user_name, env_key))");
  if (!t.ok()) Fail("token table", t.error());
  (void)s.db->Exec("INSERT INTO OAUTH_TOKENS VALUES (?, ?)", {std::string(kUser), std::string(kEnv)});

  // One Execute call takes up to 1,500 inserts, three for each of 500 credentials: 1,000
  // credentials need 2 calls and 10,000 need 20. The std::min cuts the last batch short for a size
  // that is not a multiple of 500.
  constexpr int kBatch = 500;
  for (int first = 0; first < credentials; first += kBatch) {
    std::vector<std::function<zorv::Status(zorv::store::Transaction&)>> fns;
    for (int i = first; i < std::min(credentials, first + kBatch); ++i) {
      for (auto& o : Credential(i)) {
        // The object is captured by value because the vector from Credential is gone by the time
        // Execute runs the function.
        fns.push_back([&s, o](zorv::store::Transaction& tx) { return s.repo->InsertTx(tx, o).status(); });
      }
    }
    if (zorv::Status st = s.repo->Execute(fns); !st.ok()) Fail("insert", st.error());
  }
  auto all = s.repo->GetHandles({});
  if (!all.ok()) Fail("search", all.error());
  s.handles = *all;
  return s;
}

// The lookup a host makes before signing: the private key of one
// credential. One handle comes back.
void BM_SearchOneKey(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Building the store happens before the timed loop, so the first benchmark of a size takes
  // longer to start but does not report that time.
  Store& s = StoreWith(n);
  int i = 0;
  for (auto _ : state) {
    auto h = s.repo->GetHandles({A(CKA_CLASS, std::uint64_t{CKO_PRIVATE_KEY}), A(CKA_ID, Id(i))});
    if (!h.ok() || h->size() != 1) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(h);
    // 7919 shares no factor with 1,000 or 10,000, so the walk visits every credential before it
    // repeats one, in scattered order: for n = 1,000 it goes 0, 919, 838. A new size needs the
    // same property.
    i = (i + 7919) % n;
  }
  state.counters["rows"] = static_cast<double>(n) * 3;
}
BENCHMARK(BM_SearchOneKey)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A host listing all certificates: one handle per credential.
void BM_SearchAllCertificates(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Store& s = StoreWith(n);
  for (auto _ : state) {
    auto h = s.repo->GetHandles({A(CKA_CLASS, std::uint64_t{CKO_CERTIFICATE})});
    if (!h.ok() || h->size() != static_cast<std::size_t>(n)) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(h);
  }
  state.counters["rows"] = static_cast<double>(n) * 3;
}
BENCHMARK(BM_SearchAllCertificates)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Attribute reads of one object, as a host's C_GetAttributeValue or the
// signing path makes them; "per_attribute" is the time of one attribute.
void BM_GetAttributes(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto per_call = static_cast<std::size_t>(state.range(1));
  Store& s = StoreWith(n);
  const std::vector<CK_ATTRIBUTE_TYPE> all = {CKA_ID,       CKA_APPLICATION, zorv::types::CKA_CERT_USER_NAME,
                                              CKA_KEY_TYPE, CKA_MODULUS,     CKA_PUBLIC_EXPONENT,
                                              CKA_LABEL,    CKA_CLASS};
  // The second argument of the benchmark picks a prefix of the list: 1 reads just CKA_ID, 8 reads
  // everything. It must not exceed the list's length, or the range runs past the end.
  const std::vector<CK_ATTRIBUTE_TYPE> wanted(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(per_call));
  std::size_t i = 0;
  for (auto _ : state) {
    auto a = s.repo->GetAttributes(s.handles[i], wanted);
    // An entry is expected for each requested type, even where the object was stored without it,
    // as a certificate is without CKA_MODULUS.
    if (!a.ok() || a->size() != wanted.size()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(a);
    i = (i + 7919) % s.handles.size();
  }
  // A rate divides the count by the time, and inverting it gives the time for one attribute. 1,000
  // iterations of 8 attributes in 0.04 s are 200,000 per second, shown as 5 microseconds.
  state.counters["per_attribute"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(per_call),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GetAttributes)
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({1000, 8})
    ->Args({10000, 8})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Whole directories go, since SQLite in WAL mode keeps further files beside the database. The
  // early return above comes before any store is built, so it has nothing to remove.
  for (const auto& d : Dirs()) std::filesystem::remove_all(d);
  return 0;
}
