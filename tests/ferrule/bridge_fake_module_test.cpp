// The bridge's lifecycle and call sequences against the counting fake
// module (tests/fakes/p11module).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "bridge_fixture.h"
#include "common/encoding.h"
#include "fakep11.h"

// Drives the bridge with a real shared library and checks both sides of the exchange: what the
// bridge returns, throws and logs, and what the module counted and recorded. The fixture opens the
// same library through its own handle, looks up the control functions and resets the module before
// the test body runs. A test then configures the module, loads and initialises the bridge, makes
// its calls and compares. The module's state is static and can outlive a test, so expected call
// counts start from that reset.
extern char** environ;

namespace zorv::ferrule {
namespace {

using namespace std::chrono_literals;

// Holds the module's control functions beside the bridge of the base fixture. Both must reach one
// loaded copy of the library, since counters and overrides are static data of that copy.
class FakeModule : public testing::BridgeTest {
 protected:
  void SetUp() override {
    // Values left in the shell would shape the module's answers wherever a test sets nothing, so
    // these are removed before the base fixture starts.
    for (const char* k : {"FAKEP11_RV_C_Initialize", "FAKEP11_RV_C_Finalize", "FAKEP11_RV_C_Sign", "FAKEP11_RV_C_FindObjects",
                          "FAKEP11_RV_C_SignInit", "FAKEP11_SLOTS", "FAKEP11_ALL_SLOTS", "FAKEP11_KEYS",
                          "FAKEP11_ZERO_HANDLE", "FAKEP11_ATTR", "FAKEP11_SIG_HEX", "FAKEP11_SIG_LEN",
                          "FAKEP11_SIGN_DELAY_MS"}) {
      unsetenv(k);
    }
    BridgeTest::SetUp();
    // The bridge's own dlopen of this path finds the same module.
    handle_ = dlopen(FAKEP11_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    calls_ = reinterpret_cast<fakep11_calls_fn>(dlsym(handle_, "fakep11_calls"));
    openSessions_ = reinterpret_cast<fakep11_open_sessions_fn>(dlsym(handle_, "fakep11_open_sessions"));
    lastSign_ = reinterpret_cast<fakep11_last_sign_fn>(dlsym(handle_, "fakep11_last_sign"));
    maxFind_ = reinterpret_cast<fakep11_max_find_count_fn>(dlsym(handle_, "fakep11_max_find_count"));
    nullTemplate_ = reinterpret_cast<fakep11_last_find_null_template_fn>(dlsym(handle_, "fakep11_last_find_null_template"));
    inSign_ = reinterpret_cast<fakep11_in_sign_fn>(dlsym(handle_, "fakep11_in_sign"));
    set_ = reinterpret_cast<fakep11_set_fn>(dlsym(handle_, "fakep11_set"));
    // Clears the counts, sessions and overrides an earlier test may have left in the loaded
    // library; without it, expected counts would depend on test order.
    reinterpret_cast<fakep11_reset_fn>(dlsym(handle_, "fakep11_reset"))();
  }

  // Leaves the bridge with a reference count of 1, so a single finalize reaches the module.
  void loadAndInitialize() {
    bridge_->loadLibrary(FAKEP11_PATH);
    bridge_->initialize();
  }
  unsigned long calls(const char* name) { return calls_(name); }
  // In the module, not the environment: other threads read that.
  void set(const char* name, const char* value) { set_(name, value); }
  fakep11_sign_record lastSign() {
    // Zeroed first, so that a missing record fails the expectation and the test then compares
    // zeros, not stray memory.
    fakep11_sign_record r{};
    EXPECT_TRUE(lastSign_(&r));
    return r;
  }
  // The PKCS11Error a call throws.
  template <class F>
  PKCS11Error failure(F&& f) {
    // Other exception types pass through to the test framework. If nothing is thrown, the failure
    // is recorded and the error returned at the end just gives the caller an object to compare.
    try {
      f();
    } catch (const PKCS11Error& e) {
      return e;
    }
    ADD_FAILURE() << "no PKCS11Error";
    return PKCS11Error::notInitialized();
  }

  void* handle_ = nullptr;
  fakep11_calls_fn calls_ = nullptr;
  fakep11_open_sessions_fn openSessions_ = nullptr;
  fakep11_last_sign_fn lastSign_ = nullptr;
  fakep11_max_find_count_fn maxFind_ = nullptr;
  fakep11_last_find_null_template_fn nullTemplate_ = nullptr;
  fakep11_in_sign_fn inSign_ = nullptr;
  fakep11_set_fn set_ = nullptr;
};

TEST_F(FakeModule, CountedInitializeAndFinalize) {
  loadAndInitialize();
  // The reference count goes from 1 to 2 and back to 1. These two calls stay inside the bridge, so
  // the module sees one C_Initialize and no C_Finalize.
  bridge_->initialize();
  bridge_->finalize();
  EXPECT_EQ(calls("C_Initialize"), 1u);
  EXPECT_EQ(calls("C_Finalize"), 0u);
  EXPECT_TRUE(bridge_->isInitialized());
  EXPECT_TRUE(logged("  Already initialized (ref count: 2)"));
  EXPECT_TRUE(logged("  Finalize deferred (ref count: 1)"));

  bridge_->finalize();
  EXPECT_EQ(calls("C_Finalize"), 1u);
  EXPECT_FALSE(bridge_->isInitialized());
  EXPECT_TRUE(logged("  ✓ C_Finalize succeeded"));

  // Nothing left to finalize: the module is not called.
  bridge_->finalize();
  EXPECT_EQ(calls("C_Finalize"), 1u);
  EXPECT_TRUE(logged("  Not initialized, nothing to finalize"));
}

TEST_F(FakeModule, AlreadyInitializedModuleLeavesTheBridgeUninitialised) {
  bridge_->loadLibrary(FAKEP11_PATH);
  set("FAKEP11_RV_C_Initialize", "0x191");
  // 0x191 is CKR_CRYPTOKI_ALREADY_INITIALIZED. The bridge must report it as a failure and not take
  // the module as ready for use.
  auto e = failure([&] { bridge_->initialize(); });
  EXPECT_EQ(e.kind(), PKCS11Error::Kind::initializationFailed);
  EXPECT_EQ(e.code(), 0x191u);
  EXPECT_STREQ(e.what(), "PKCS#11 initialization failed with code: 0x191");
  EXPECT_FALSE(bridge_->isInitialized());
  EXPECT_TRUE(logged("  ✗ C_Initialize failed with code: 0x191"));

  // The count was restored: the next initialize calls the module again.
  set("FAKEP11_RV_C_Initialize", nullptr);
  bridge_->initialize();
  // One refused call and one good one: the module counts a call before it answers with an injected
  // code.
  EXPECT_EQ(calls("C_Initialize"), 2u);
  EXPECT_TRUE(bridge_->isInitialized());
}

TEST_F(FakeModule, FailedFinalizeKeepsCountAndSlotCache) {
  loadAndInitialize();
  // Fills the slot cache with two module calls, one for the count and one for the list.
  bridge_->getSlotList(true);
  set("FAKEP11_RV_C_Finalize", "0x5");
  auto e = failure([&] { bridge_->finalize(); });
  EXPECT_EQ(e.kind(), PKCS11Error::Kind::initializationFailed);
  EXPECT_EQ(e.code(), 0x5u);
  EXPECT_TRUE(bridge_->isInitialized());
  bridge_->getSlotList(true);
  // Still 2, so this list came from the cache. Had the failed finalize dropped the cache, the
  // count would be 4.
  EXPECT_EQ(calls("C_GetSlotList"), 2u);
}

TEST_F(FakeModule, SlotListCachedUntilTheFinalFinalize) {
  set("FAKEP11_SLOTS", "1");
  set("FAKEP11_ALL_SLOTS", "1,2");
  loadAndInitialize();
  EXPECT_EQ(bridge_->getSlotList(true), std::vector<std::uint64_t>{1});
  EXPECT_EQ(calls("C_GetSlotList"), 2u);  // the count, then the list
  EXPECT_TRUE(logged("getSlotList() - Called C_GetSlotList, cached result: [1]"));

  // A changed flag still gets the cached list.
  EXPECT_EQ(bridge_->getSlotList(false), std::vector<std::uint64_t>{1});
  EXPECT_EQ(calls("C_GetSlotList"), 2u);
  EXPECT_TRUE(logged("getSlotList() - Returning cached slot list: [1]"));

  // The reference count was 1, so this finalize empties the cache. The next query reads
  // FAKEP11_ALL_SLOTS and adds two calls to the first two.
  bridge_->finalize();
  bridge_->initialize();
  EXPECT_EQ(bridge_->getSlotList(false), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(calls("C_GetSlotList"), 4u);
}

TEST_F(FakeModule, NoSlotsIsAnEmptyCachedListAndSigningRefuses) {
  set("FAKEP11_SLOTS", "");
  loadAndInitialize();
  // An empty setting means no slots, while an absent one would mean slot 0. A count of zero needs
  // no second call for the list, and the repeat comes from the cache, hence one call in all.
  EXPECT_TRUE(bridge_->getSlotList(true).empty());
  EXPECT_TRUE(bridge_->getSlotList(true).empty());
  EXPECT_EQ(calls("C_GetSlotList"), 1u);
  EXPECT_TRUE(logged("getSlotList() - No slots found, cached empty list"));
  auto e = failure([&] { bridge_->sign(Bytes(32, 1), "key-1", HashAlgorithm::sha256); });
  EXPECT_EQ(e.kind(), PKCS11Error::Kind::invalidSlot);
  // Signing gives up before it opens a session, so there is none to close.
  EXPECT_EQ(calls("C_OpenSession"), 0u);
}

TEST_F(FakeModule, LoadingRules) {
  // Before any load every operation says so.
  auto e = failure([&] { bridge_->initialize(); });
  EXPECT_EQ(e.kind(), PKCS11Error::Kind::libraryNotLoaded);
  EXPECT_EQ(e.description(), "PKCS#11 library not loaded: Library not loaded");
  EXPECT_EQ(failure([&] { bridge_->getSlotList(true); }).kind(), PKCS11Error::Kind::libraryNotLoaded);
  // Without a library finalize throws, whereas with a loaded but uninitialised module it just
  // logs, as CountedInitializeAndFinalize shows.
  EXPECT_EQ(failure([&] { bridge_->finalize(); }).kind(), PKCS11Error::Kind::libraryNotLoaded);
  EXPECT_FALSE(bridge_->isLibraryLoaded());

  // A failed load leaves the bridge unloaded, so the good path below can still be loaded.
  auto missing = failure([&] { bridge_->loadLibrary((home_ / "nowhere.so").string()); });
  EXPECT_EQ(missing.kind(), PKCS11Error::Kind::libraryNotLoaded);
  EXPECT_NE(missing.text().find("nowhere.so"), std::string::npos);
  EXPECT_NE(logText().find("  ✗ dlopen failed: "), std::string::npos);

  bridge_->loadLibrary(FAKEP11_PATH);
  EXPECT_TRUE(bridge_->isLibraryLoaded());
  EXPECT_TRUE(logged("  ✓ Library loaded successfully"));
  EXPECT_TRUE(logged("  Calling dlopen(" + std::string(FAKEP11_PATH) + ", RTLD_NOW | RTLD_LOCAL)"));
  // A second path is skipped without an error, even one that names another module; the first
  // library stays in use.
  bridge_->loadLibrary("/some/other/module.so");
  EXPECT_TRUE(logged("loadLibrary() - Library already loaded, skipping"));
}

TEST_F(FakeModule, ModuleLogEnvironmentIsInPlaceBeforeTheLoad) {
  // Set as the process started, before any thread could read the
  // environment; the load finds the values in place.
  const std::string dir = std::string(getenv("HOME")) + "/.scrivane/logs";
  EXPECT_STREQ(getenv("TQ_LOG_OUTPUT"), "file");
  EXPECT_EQ(std::string(getenv("TQ_LOG_DIR")), dir);
  EXPECT_STREQ(getenv("TQ_LOG_FILE_NAME"), "zorvkey.log");
  // Adding a variable with setenv can move the environment array while another thread reads it. An
  // equal address afterwards shows that the load did not move it.
  char** before = environ;
  bridge_->loadLibrary(FAKEP11_PATH);
  EXPECT_EQ(environ, before);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(logged("PKCS#11 logging configured: TQ_LOG_OUTPUT=file, TQ_LOG_DIR=" + dir +
                     ", TQ_LOG_FILE_NAME=zorvkey.log"));
}

TEST_F(FakeModule, TokenAndMechanismQueries) {
  loadAndInitialize();
  EXPECT_EQ(bridge_->getTokenInfo(0).labelString(), "Fake Counting Token");
  // CKM_RSA_PKCS, CKM_RSA_PKCS_PSS and CKM_ECDSA, in the order of the module's table.
  EXPECT_EQ(bridge_->getMechanismList(0), (std::vector<std::uint64_t>{0x1, 0xD, 0x1041}));
  auto info = bridge_->getMechanismInfo(0, 0x1041);
  EXPECT_EQ(info["minKeySize"], 256u);
  EXPECT_EQ(info["maxKeySize"], 521u);
  EXPECT_EQ(info.size(), 3u);
  // This mechanism is not in the module's table, so the module answers CKR_MECHANISM_INVALID,
  // 0x70.
  auto e = failure([&] { bridge_->getMechanismInfo(0, 0x1087); });
  EXPECT_EQ(e.text(), "C_GetMechanismInfo");
  EXPECT_EQ(e.code(), 0x70u);
}

TEST_F(FakeModule, FindObjectsOneHandlePerCallDroppingInvalidOnes) {
  set("FAKEP11_KEYS", "a,b,c");
  set("FAKEP11_ZERO_HANDLE", "1");
  loadAndInitialize();
  auto session = bridge_->openSession(0);
  auto handles = bridge_->findObjects(session, {});
  // The module lists 0, 1, 2 and 3. PKCS#11 reserves 0 as the invalid handle, so the bridge drops
  // it.
  EXPECT_EQ(handles, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(nullTemplate_());
  EXPECT_EQ(maxFind_(), 1u);
  EXPECT_EQ(calls("C_FindObjects"), 5u);  // 0, 1, 2, 3, then none
  EXPECT_EQ(calls("C_FindObjectsFinal"), 1u);
  EXPECT_TRUE(logged("  Using empty template (find all objects)"));
  EXPECT_TRUE(logged("  Filtered out 1 invalid handle(s)"));
  EXPECT_TRUE(logged("  Total objects found: 3"));

  std::uint64_t certificateClass = 1;
  // Class 1 is CKO_CERTIFICATE. With no certificates configured the module returns handle 0 alone,
  // which the bridge filters out. The length 8 must equal the size of the module's unsigned long,
  // or the class is not read.
  EXPECT_TRUE(bridge_->findObjects(session, {CK_ATTRIBUTE(CKA::objectClass, &certificateClass, 8)}).empty());
  EXPECT_FALSE(nullTemplate_());

  set("FAKEP11_RV_C_FindObjects", "0x6");
  auto e = failure([&] { bridge_->findObjects(session, {}); });
  EXPECT_EQ(e.description(), "PKCS#11 C_FindObjects failed with code: 0x6 (CKR_FUNCTION_FAILED)");
  EXPECT_EQ(calls("C_FindObjectsFinal"), 3u);  // closed even after the failure
}

TEST_F(FakeModule, AttributeReads) {
  struct Case {
    const char* mode;
    std::optional<std::string> value;  // absent: no value
    const char* error;                 // the failure's description instead
  };
  // "short" announces 13 bytes for a value of 5, so the bridge must cut the result to the length
  // of the second call. "unavailable" reports success with a length that means no value, and the
  // bridge turns that into 0x5. "sensitive" is a missing value without an error, while "empty" is
  // a value of zero bytes.
  const Case cases[] = {
      {"", "key-1", nullptr},
      {"sensitive", std::nullopt, nullptr},
      {"empty", "", nullptr},
      {"short", "key-1", nullptr},
      {"typeinvalid", std::nullopt,
       "PKCS#11 C_GetAttributeValue (size) failed with code: 0x12 (CKR_ATTRIBUTE_TYPE_INVALID)"},
      {"unavailable", std::nullopt, "PKCS#11 C_GetAttributeValue (size) failed with code: 0x5 (CKR_GENERAL_ERROR)"},
  };
  loadAndInitialize();
  auto session = bridge_->openSession(0);
  for (const auto& c : cases) {
    set("FAKEP11_ATTR", c.mode);
    if (c.error != nullptr) {
      EXPECT_EQ(failure([&] { bridge_->getAttributeValue(session, 1, CKA::id); }).description(), c.error) << c.mode;
      continue;
    }
    auto got = bridge_->getAttributeValue(session, 1, CKA::id);
    // An ASSERT, because the lines below dereference both optionals and rely on them agreeing.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.mode;
    if (got) {
      EXPECT_EQ(ToString(*got), *c.value) << c.mode;
    }
  }

  set("FAKEP11_ATTR", "sensitive");
  // A sensitive attribute is left out of the map and the others are still returned. The mode acts
  // on CKA_ID alone, so the label with the same bytes comes back.
  auto values = bridge_->getAttributeValues(session, 1, {CKA::id, CKA::label, CKA::objectClass});
  EXPECT_EQ(values.count(CKA::id), 0u);
  EXPECT_EQ(ToString(values.at(CKA::label)), "key-1");
  EXPECT_EQ(values.at(CKA::objectClass).size(), 8u);
  // Unlike a sensitive attribute, a type the module does not know fails the whole call.
  EXPECT_EQ(failure([&] { bridge_->getAttributeValues(session, 1, {CKA::label, CKA::modulus}); }).code(), 0x12u);
}

TEST_F(FakeModule, SigningParametersPerAlgorithm) {
  struct Case {
    HashAlgorithm algorithm;
    std::size_t digestLength;
    unsigned long mechanism;
    std::size_t dataLength;
    unsigned long hashAlg, mgf, sLen;  // 0: no PSS parameters
  };
  // RSA PKCS#1 v1.5 rows carry a DigestInfo prefix before the digest: 15 + 20 = 35 bytes for
  // SHA-1, and 19 + 32 = 51 for SHA-256. PSS and ECDSA rows carry the bare digest. For PSS the
  // hash and MGF codes follow the algorithm, and the salt is as long as the digest.
  const Case cases[] = {
      {HashAlgorithm::sha1, 20, 0x1, 35, 0, 0, 0},
      {HashAlgorithm::sha256, 32, 0x1, 51, 0, 0, 0},
      {HashAlgorithm::sha384, 48, 0x1, 67, 0, 0, 0},
      {HashAlgorithm::sha512, 64, 0x1, 83, 0, 0, 0},
      {HashAlgorithm::rsaPssSha256, 32, 0xD, 32, 0x250, 0x2, 32},
      {HashAlgorithm::rsaPssSha384, 48, 0xD, 48, 0x260, 0x3, 48},
      {HashAlgorithm::rsaPssSha512, 64, 0xD, 64, 0x270, 0x4, 64},
      {HashAlgorithm::ecdsaSha1, 20, 0x1041, 20, 0, 0, 0},
      {HashAlgorithm::ecdsaSha256, 32, 0x1041, 32, 0, 0, 0},
      {HashAlgorithm::ecdsaSha384, 48, 0x1041, 48, 0, 0, 0},
      {HashAlgorithm::ecdsaSha512, 64, 0x1041, 64, 0, 0, 0},
      // The digest's length is not checked against the hash.
      {HashAlgorithm::sha256, 0, 0x1, 19, 0, 0, 0},
  };
  loadAndInitialize();
  for (const auto& c : cases) {
    Bytes digest(c.digestLength);
    // Rising bytes from 0xA0 make a shifted or cut digest visible; even 64 of them end at 0xDF
    // without wrapping.
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(0xA0 + i);
    bridge_->sign(digest, "key-1", c.algorithm);
    auto r = lastSign();
    SCOPED_TRACE(std::string(oidString(c.algorithm)));
    EXPECT_EQ(r.mechanism, c.mechanism);
    EXPECT_EQ(r.key, 1u);
    // An ASSERT, because the slices below are computed from these lengths.
    ASSERT_EQ(r.data_len, c.dataLength);
    EXPECT_FALSE(r.data_null);
    // The digest must come last: for SHA-1 this takes bytes 15 to 34 of the recorded data.
    Bytes tail(r.data + c.dataLength - c.digestLength, r.data + c.dataLength);
    EXPECT_EQ(tail, digest);
    auto prefix = digestInfoPrefix(c.algorithm);
    EXPECT_EQ(Bytes(r.data, r.data + prefix.size()), Bytes(prefix.begin(), prefix.end()));
    EXPECT_EQ(r.has_pss, c.hashAlg != 0);
    if (c.hashAlg != 0) {
      // Three CK_ULONG fields of 8 bytes each; the module recognises PSS parameters by this size.
      EXPECT_EQ(r.parameter_len, 24u);
      EXPECT_EQ(r.hash_alg, c.hashAlg);
      EXPECT_EQ(r.mgf, c.mgf);
      EXPECT_EQ(r.s_len, c.sLen);
    } else {
      EXPECT_EQ(r.parameter_len, 0u);
    }
    // One call into a 1024-byte buffer: no size query.
    EXPECT_FALSE(r.signature_null);
    EXPECT_EQ(r.signature_room, 1024u);
  }
  // One C_Sign and one session for each row, so no session is carried over to the next signature.
  EXPECT_EQ(calls("C_Sign"), std::size(cases));
  EXPECT_EQ(calls("C_OpenSession"), std::size(cases));
  EXPECT_EQ(calls("C_CloseSession"), std::size(cases));
  EXPECT_EQ(openSessions_(), 0);
  std::string log = logText();
  EXPECT_NE(log.find("] sign() - Using CKM_RSA_PKCS_PSS (0x0D) with PSS params (hashAlg=0x260, mgf=0x3, sLen=48)\n"),
            std::string::npos);
  EXPECT_NE(log.find("] sign() - RSA-PSS mode: mechanism=CKM_RSA_PKCS_PSS(0xd), hashAlg=0x250, mgf=0x2, sLen=32\n"),
            std::string::npos);
  EXPECT_NE(log.find("] sign() - Algorithm: ecdsa-sha1, isRSAPSS: false, isECDSA: true\n"), std::string::npos);
  EXPECT_NE(log.find("] sign() - Raw hash: 32 bytes, Data to sign: 51 bytes\n"), std::string::npos);
}

TEST_F(FakeModule, KeyMatching) {
  struct Case {
    const char* keys;
    const char* credential;
    unsigned long key;  // 0: no key matches
  };
  // Handles follow the order of the list: in "other,key-1,key-1" the second and third keys match,
  // and handle 2 comes first. "key-10" shows that the whole ID must match, not just its beginning.
  const Case cases[] = {
      {"other,key-1,key-1", "key-1", 2},  // the first in search order
      {"key-1", "KEY-1", 0},              // case-sensitive
      {"hex:ff,key-1", "key-1", 2},       // not UTF-8: neither listed nor matched
      {"", "key-1", 0},                   // no private keys at all
      {"key-10", "key-1", 0},
  };
  loadAndInitialize();
  unsigned long closes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    set("FAKEP11_KEYS", c.keys);
    if (c.key != 0) {
      bridge_->sign(Bytes(32, 7), c.credential, HashAlgorithm::sha256);
      EXPECT_EQ(lastSign().key, c.key);
    } else {
      auto e = failure([&] { bridge_->sign(Bytes(32, 7), c.credential, HashAlgorithm::sha256); });
      // The module has no path that returns 0x60 by itself, so this is the bridge's own error for
      // a search without a match.
      EXPECT_STREQ(e.what(), "PKCS#11 findPrivateKey failed with code: 0x60 (CKR_KEY_HANDLE_INVALID)");
    }
    // The session is closed whether or not a key matched, so the count rises by one in each row.
    EXPECT_EQ(calls("C_CloseSession"), ++closes);
    EXPECT_EQ(openSessions_(), 0);
  }
  std::string log = logText();
  EXPECT_NE(log.find("] sign() - Available credential IDs:\n"), std::string::npos);
  EXPECT_NE(log.find("]   [1] other\n"), std::string::npos);
  // If the key whose ID is not UTF-8 were listed, its raw 0xff byte would stand here in the log.
  EXPECT_EQ(log.find("]   [1] \xff\n"), std::string::npos);
  EXPECT_NE(log.find("] sign() - No private keys found in PKCS#11 session\n"), std::string::npos);
  EXPECT_NE(log.find("] sign() - This may indicate: authentication expired, account has no keys, or session issue\n"),
            std::string::npos);
  EXPECT_NE(log.find("] sign() - No private key found matching credentialID: KEY-1\n"), std::string::npos);
}

TEST_F(FakeModule, FailedIdReadSkipsTheListingButStopsTheMatch) {
  set("FAKEP11_KEYS", "a,key-1");
  set("FAKEP11_ATTR", "typeinvalid@1");
  loadAndInitialize();
  // Key 1 fails its ID read and key 2 is the wanted one. The listing passes over key 1 and still
  // logs key 2, but the match goes in order and stops at the first error, so nothing is signed.
  auto e = failure([&] { bridge_->sign(Bytes(32, 7), "key-1", HashAlgorithm::sha256); });
  EXPECT_EQ(e.text(), "C_GetAttributeValue (size)");
  EXPECT_EQ(e.code(), 0x12u);
  EXPECT_TRUE(logged("  [2] key-1"));
  EXPECT_EQ(calls("C_SignInit"), 0u);
  EXPECT_EQ(calls("C_CloseSession"), 1u);
}

TEST_F(FakeModule, SignFailuresCloseTheSessionOnce) {
  struct Case {
    const char* variable;
    const char* value;
    const char* error;
  };
  // The rows fail at different steps: the key search, C_SignInit and C_Sign. A signature of 1100
  // bytes does not fit the bridge's 1024-byte buffer, and the resulting CKR_BUFFER_TOO_SMALL,
  // 0x150, is reported without a retry.
  const Case cases[] = {
      {"FAKEP11_RV_C_SignInit", "0x70", "PKCS#11 C_SignInit failed with code: 0x70 (CKR_MECHANISM_INVALID)"},
      {"FAKEP11_RV_C_Sign", "0x50", "PKCS#11 C_Sign failed with code: 0x50 (Unknown error)"},
      {"FAKEP11_RV_C_Sign", "0x101", "PKCS#11 C_Sign failed with code: 0x101 (CKR_USER_NOT_LOGGED_IN)"},
      {"FAKEP11_SIG_LEN", "1100", "PKCS#11 C_Sign failed with code: 0x150 (Unknown error)"},
      {"FAKEP11_RV_C_FindObjects", "0x6", "PKCS#11 C_FindObjects failed with code: 0x6 (CKR_FUNCTION_FAILED)"},
  };
  loadAndInitialize();
  unsigned long closes = 0;
  for (const auto& c : cases) {
    set(c.variable, c.value);
    EXPECT_STREQ(failure([&] { bridge_->sign(Bytes(32, 7), "key-1", HashAlgorithm::sha256); }).what(), c.error);
    set(c.variable, nullptr);
    // A second close of the same session would show here too, since the module also counts calls
    // it refuses.
    EXPECT_EQ(calls("C_CloseSession"), ++closes) << c.error;
    EXPECT_EQ(openSessions_(), 0);
  }
  EXPECT_TRUE(logged("sign() - C_Sign failed with error: 0x50 (Unknown error)"));
  EXPECT_TRUE(logged("sign() - C_SignInit failed with error: 0x70"));

  // A failed close never replaces the result.
  set("FAKEP11_RV_C_CloseSession", "0xb3");
  // The injected code keeps the module from closing its session, so a check for no open sessions
  // would fail at this point.
  EXPECT_EQ(bridge_->sign(Bytes(32, 7), "key-1", HashAlgorithm::sha256).size(), 64u);
  set("FAKEP11_RV_C_CloseSession", nullptr);
  EXPECT_TRUE(logged("  ✗ C_CloseSession failed: 0xb3"));
}

TEST_F(FakeModule, EcdsaSignaturesComeBackAsDer) {
  loadAndInitialize();
  // r‖s of 2 × 32 bytes, as PKCS#11 defines CKM_ECDSA.
  auto der = bridge_->sign(Bytes(32, 7), "key-1", HashAlgorithm::ecdsaSha256);
  // The module's default signature counts from 1 to 64, so r holds 1 to 32 and s holds 33 to 64.
  // Both begin with a byte below 0x80, so DER needs no leading zero.
  Bytes r(32), s(32);
  for (int i = 0; i < 32; ++i) r[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1);
  for (int i = 0; i < 32; ++i) s[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 33);
  // A SEQUENCE of 0x44 = 68 bytes: two INTEGERs, each with 2 header bytes and 0x20 = 32 value
  // bytes.
  Bytes want = {0x30, 0x44, 0x02, 0x20};
  want.insert(want.end(), r.begin(), r.end());
  want.insert(want.end(), {0x02, 0x20});
  want.insert(want.end(), s.begin(), s.end());
  EXPECT_EQ(der, want);

  // A module that already answers DER is passed through.
  set("FAKEP11_SIG_HEX", HexLower(want).c_str());
  EXPECT_EQ(bridge_->sign(Bytes(32, 7), "key-1", HashAlgorithm::ecdsaSha384), want);
  // RSA signatures are never touched.
  set("FAKEP11_SIG_HEX", nullptr);
  EXPECT_EQ(bridge_->sign(Bytes(32, 7), "key-1", HashAlgorithm::rsaPssSha256).size(), 64u);

  set("FAKEP11_SIG_LEN", "63");
  // 63 bytes cannot be halved into r and s of equal length, so the bridge fails with 0x5 although
  // C_Sign itself succeeded.
  auto e = failure([&] { bridge_->sign(Bytes(32, 7), "key-1", HashAlgorithm::ecdsaSha256); });
  EXPECT_EQ(e.text(), "C_Sign");
  EXPECT_EQ(e.code(), 0x5u);
}

TEST_F(FakeModule, ASignatureHoldsTheQueue) {
  set("FAKEP11_SIGN_DELAY_MS", "400");
  loadAndInitialize();
  // Runs on its own thread because the bridge call blocks until the module's 400 ms wait is over.
  std::thread signer([&] { bridge_->sign(Bytes(32, 7), "key-1", HashAlgorithm::sha256); });
  // Polls for about a second until C_Sign is in its wait. inSign_ goes straight to the module, so
  // the bridge's queue does not hold it up.
  for (int i = 0; i < 1000 && !inSign_(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(inSign_());
  // Any other bridge call waits for the C_Sign to end.
  EXPECT_TRUE(bridge_->isInitialized());
  // Had isInitialized not waited behind the signature, the module would still be in its delay and
  // the flag would be 1.
  EXPECT_FALSE(inSign_());
  signer.join();
}

}  // namespace
}  // namespace zorv::ferrule
