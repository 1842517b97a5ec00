/*
 * Loads a PKCS#11 module with dlopen, looks up its C functions by name as they are needed, and
 * turns their return codes into PKCS11Error. Calls into the module run inside queue.sync blocks,
 * which also guard the library handle, the initialisation count and the cached slot list. The
 * expected order is loadLibrary, initialize, the operations, then one finalize for each successful
 * initialize. sign strings the others together: first slot, new session, search for the private
 * key, signing, and closing the session on every way out. It takes the queue anew for each step,
 * so other callers may get in between.
 */
#include "ferrule/pkcs11_bridge.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
// The standard's own names (CK_ATTRIBUTE, CK_TOKEN_INFO) are ours in this
// package; the header's GNU form keeps its types apart and defines no macros.
#define CRYPTOKI_GNU 1
#include <p11-kit/pkcs11.h>

#include "common/file.h"
#include "ferrule/constants.h"
#include "ferrule/ecdsa_signature.h"
#include "ferrule/utf8.h"

namespace zorv::ferrule {
namespace {

// Code names in error texts; every other code is "Unknown error".
std::string_view pkcs11ErrorDescription(std::uint64_t code) {
  switch (code) {
    case CKR_OK: return "CKR_OK";
    case CKR_CANCEL: return "CKR_CANCEL";
    case CKR_HOST_MEMORY: return "CKR_HOST_MEMORY";
    case CKR_SLOT_ID_INVALID: return "CKR_SLOT_ID_INVALID";
    case CKR_GENERAL_ERROR: return "CKR_GENERAL_ERROR";
    case CKR_FUNCTION_FAILED: return "CKR_FUNCTION_FAILED";
    case CKR_ARGUMENTS_BAD: return "CKR_ARGUMENTS_BAD";
    case CKR_ATTRIBUTE_TYPE_INVALID: return "CKR_ATTRIBUTE_TYPE_INVALID";
    case CKR_KEY_HANDLE_INVALID: return "CKR_KEY_HANDLE_INVALID";
    case CKR_MECHANISM_INVALID: return "CKR_MECHANISM_INVALID";
    case CKR_OBJECT_HANDLE_INVALID: return "CKR_OBJECT_HANDLE_INVALID";
    case CKR_SIGNATURE_INVALID: return "CKR_SIGNATURE_INVALID";
    case CKR_TOKEN_NOT_PRESENT: return "CKR_TOKEN_NOT_PRESENT";
    case CKR_TOKEN_NOT_RECOGNIZED: return "CKR_TOKEN_NOT_RECOGNIZED";
    case CKR_USER_ALREADY_LOGGED_IN: return "CKR_USER_ALREADY_LOGGED_IN";
    case CKR_USER_NOT_LOGGED_IN: return "CKR_USER_NOT_LOGGED_IN";
    case CKR_USER_PIN_NOT_INITIALIZED: return "CKR_USER_PIN_NOT_INITIALIZED";
    case CKR_SESSION_HANDLE_INVALID: return "CKR_SESSION_HANDLE_INVALID";
    case CKR_CRYPTOKI_NOT_INITIALIZED: return "CKR_CRYPTOKI_NOT_INITIALIZED";
    case CKR_CRYPTOKI_ALREADY_INITIALIZED: return "CKR_CRYPTOKI_ALREADY_INITIALIZED";
    // Callers print the number as well, so an unlisted code can still be told from the text.
    default: return "Unknown error";
  }
}

// Without "0x"; the callers put it in front.
std::string hex(std::uint64_t v) { return fmt::format("{:x}", v); }

std::string listText(const std::vector<std::uint64_t>& list) { return fmt::format("[{}]", fmt::join(list, ", ")); }

constexpr const char* kLogFileName = "zorvkey.log";

// Used both before main and by setupPKCS11Logging. Both must arrive at the same path, or the later
// call finds a different value in place and has to run setenv while other threads may be reading.
std::string moduleLogDirectory() {
  return Constants::homeDirectory() + "/" + std::string(Constants::FilePaths::scrivaneDir) + "/logs";
}

// setenv may move the environment under a concurrent getenv; a value that
// is already in place is left untouched.
void setEnvironment(const char* name, const std::string& value) {
  const char* current = ::getenv(name);
  if (current != nullptr && value == current) return;
  ::setenv(name, value.c_str(), 1);
}

void writeModuleLogEnvironment(const std::string& directory) {
  setEnvironment("TQ_LOG_OUTPUT", "file");
  setEnvironment("TQ_LOG_DIR", directory);
  setEnvironment("TQ_LOG_FILE_NAME", kLogFileName);
}

// Before main, so before any thread: localtime_r and friends read the
// environment on every call, and a setenv beside them can crash them.
// loadLibrary then finds the values in place.
[[maybe_unused]] const bool kModuleLogEnvironmentSet = [] {
  // Sets the values only. The directory itself is made later, by setupPKCS11Logging.
  writeModuleLogEnvironment(moduleLogDirectory());
  return true;
}();

}  // namespace

// --- PKCS11Error ---

PKCS11Error::PKCS11Error(Kind kind, std::string text, std::uint64_t code, std::optional<CKA> attribute)
    : kind_(kind), text_(std::move(text)), code_(code), attribute_(attribute) {
  // The text is built once, here, from the fields the kind uses. For example, operationFailed with
  // "C_SignInit" and CKR_USER_NOT_LOGGED_IN reads "PKCS#11 C_SignInit failed with code: 0x101
  // (CKR_USER_NOT_LOGGED_IN)".
  switch (kind_) {
    case Kind::libraryNotLoaded:
      description_ = "PKCS#11 library not loaded: " + text_;
      break;
    case Kind::initializationFailed:
      description_ = "PKCS#11 initialization failed with code: 0x" + hex(code_);
      break;
    case Kind::functionNotFound:
      description_ = "PKCS#11 function not found: " + text_;
      break;
    case Kind::operationFailed:
      description_ = "PKCS#11 " + text_ + " failed with code: 0x" + hex(code_) + " (" +
                     std::string(pkcs11ErrorDescription(code_)) + ")";
      break;
    case Kind::attributeNotFound:
      // attribute_ is dereferenced unchecked; the attributeNotFound factory is the one that fills
      // it.
      description_ = "PKCS#11 attribute not found: " + std::string(caseName(*attribute_));
      break;
    case Kind::alreadyInitialized:
      description_ = "PKCS#11 library already initialized";
      break;
    case Kind::notInitialized:
      description_ = "PKCS#11 library not initialized";
      break;
    case Kind::invalidSlot:
      description_ = "Invalid PKCS#11 slot";
      break;
  }
}

// The factories keep kind and fields in step: text is a message, a function name or an operation
// depending on the kind, and fields a kind does not use stay empty or zero.
PKCS11Error PKCS11Error::libraryNotLoaded(std::string message) {
  return PKCS11Error(Kind::libraryNotLoaded, std::move(message), 0, std::nullopt);
}
PKCS11Error PKCS11Error::initializationFailed(std::uint64_t code) {
  return PKCS11Error(Kind::initializationFailed, "", code, std::nullopt);
}
PKCS11Error PKCS11Error::functionNotFound(std::string function) {
  return PKCS11Error(Kind::functionNotFound, std::move(function), 0, std::nullopt);
}
PKCS11Error PKCS11Error::operationFailed(std::string operation, std::uint64_t code) {
  return PKCS11Error(Kind::operationFailed, std::move(operation), code, std::nullopt);
}
PKCS11Error PKCS11Error::attributeNotFound(CKA attribute) {
  return PKCS11Error(Kind::attributeNotFound, "", 0, attribute);
}
PKCS11Error PKCS11Error::alreadyInitialized() { return PKCS11Error(Kind::alreadyInitialized, "", 0, std::nullopt); }
PKCS11Error PKCS11Error::notInitialized() { return PKCS11Error(Kind::notInitialized, "", 0, std::nullopt); }
PKCS11Error PKCS11Error::invalidSlot() { return PKCS11Error(Kind::invalidSlot, "", 0, std::nullopt); }

std::optional<std::string> PKCS11Error::recoverySuggestion() const {
  switch (kind_) {
    case Kind::libraryNotLoaded:
      return "Ensure ZORV_P11_BASE_PATH is set correctly in " + Constants::pkcs11ConfigFilePath();
    case Kind::initializationFailed:
      return "The HSM may be unavailable. Check your network connection and Velkor credentials.";
    case Kind::functionNotFound:
      return "The PKCS#11 library may be corrupted. Try reinstalling.";
    case Kind::operationFailed:
      // The one code with advice of its own. Every other failed operation points to the logs.
      if (code_ == CKR_USER_NOT_LOGGED_IN) {
        return "You need to authenticate with Velkor. The app will prompt for login automatically.";
      }
      return "Check the ZORV logs for more details.";
    case Kind::attributeNotFound:
      return "The certificate may be incomplete. Try re-syncing from Velkor.";
    case Kind::alreadyInitialized:
      return std::nullopt;
    case Kind::notInitialized:
      return "Call initialize() before performing PKCS#11 operations.";
    case Kind::invalidSlot:
      return "No valid HSM slot available. Ensure your Velkor account has access to certificates.";
  }
  return std::nullopt;
}

// --- PKCS11Bridge ---

PKCS11Bridge& PKCS11Bridge::shared() {
  // Allocated and never deleted, so no destructor at process exit takes the queue away from a late
  // caller.
  static PKCS11Bridge* instance = new PKCS11Bridge();
  return *instance;
}

PKCS11Bridge::PKCS11Bridge() : queue(std::string(Constants::QueueLabels::pkcs11Bridge)), logger(Logger::shared()) {}

PKCS11Bridge::~PKCS11Bridge() = default;

void PKCS11Bridge::setLogger(std::shared_ptr<Logger> newLogger) {
  // The mutex covers just the pointer. A message already being written goes on with the logger it
  // started with.
  std::lock_guard l(loggerMutex_);
  logger = std::move(newLogger);
}

// Returns a copy of the shared_ptr, so the logger stays alive for the caller even if setLogger
// swaps it meanwhile, and the lock is not held while a line is written.
std::shared_ptr<Logger> PKCS11Bridge::currentLogger() {
  std::lock_guard l(loggerMutex_);
  return logger;
}

void PKCS11Bridge::debug(const std::string& message) { currentLogger()->debug(message, logModule); }
void PKCS11Bridge::info(const std::string& message) { currentLogger()->info(message, logModule); }
void PKCS11Bridge::warning(const std::string& message) { currentLogger()->warning(message, logModule); }
void PKCS11Bridge::error(const std::string& message) { currentLogger()->error(message, logModule); }

// Gives null when the module does not export the name, so callers test the result before calling
// it. They also check the handle beforehand, because with glibc a null handle makes dlsym search
// the whole process instead of failing.
template <class Fn>
Fn PKCS11Bridge::resolve(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(_libraryHandle, name));
}

// Checks for a loaded library, not for an initialised one. A call before initialize is left for
// the module to refuse with its own code.
void PKCS11Bridge::requireLibrary() {
  if (_libraryHandle == nullptr) throw PKCS11Error::libraryNotLoaded("Library not loaded");
}

void PKCS11Bridge::setupPKCS11Logging() {
  const std::string directory = moduleLogDirectory();
  // The module's log lies under the user's home, theirs alone; a failure
  // shows when the module opens its log.
  [[maybe_unused]] Status made = MakePrivateDirs(directory);
  // Normally finds all three values in place from before main and changes nothing.
  writeModuleLogEnvironment(directory);
  debug("PKCS#11 logging configured: TQ_LOG_OUTPUT=file, TQ_LOG_DIR=" + directory +
        ", TQ_LOG_FILE_NAME=" + kLogFileName);
}

void PKCS11Bridge::loadLibrary(const std::string& path) {
  queue.sync([&] {
    debug("loadLibrary() - Attempting to load: " + path);
    // The first library stays for good: a later call returns here without looking at its path, and
    // without an error.
    if (_libraryHandle != nullptr) {
      info("loadLibrary() - Library already loaded, skipping");
      return;
    }
    // Before dlopen, so that directory and variables are ready whenever the module first reads
    // them, even if its load-time code does so.
    setupPKCS11Logging();
    debug("  Calling dlopen(" + path + ", RTLD_NOW | RTLD_LOCAL)");
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a later call.
    // RTLD_LOCAL keeps the module's symbols out of other libraries' lookups; resolve goes through
    // the handle and does not need them global.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      // Copied right away, because dlerror's text lasts only until the next call of that family,
      // and reading it clears it.
      std::string message = why != nullptr ? why : "Unknown error";
      error("  ✗ dlopen failed: " + message);
      throw PKCS11Error::libraryNotLoaded(message);
    }
    // Never closed: the module stays for the life of the process.
    _libraryHandle = handle;
    info("  ✓ Library loaded successfully");
  });
}

void PKCS11Bridge::initialize() {
  queue.sync([&] {
    debug("initialize() - Starting C_Initialize");
    if (_libraryHandle == nullptr) {
      error("  ✗ Library not loaded");
      throw PKCS11Error::libraryNotLoaded("Library not loaded");
    }
    // The old count decides. The first caller sees 0, leaves 1 and goes on to C_Initialize; a
    // second sees 1, leaves 2 and returns. Failures below take the count back, so the next call
    // tries again.
    if (_initCount++ > 0) {
      info("  Already initialized (ref count: " + std::to_string(_initCount) + ")");
      return;
    }
    auto initializeFn = resolve<CK_C_Initialize>("C_Initialize");
    if (initializeFn == nullptr) {
      --_initCount;
      error("  ✗ C_Initialize function not found");
      throw PKCS11Error::functionNotFound("C_Initialize");
    }
    debug("  Calling C_Initialize(nil)...");
    // A null argument tells the module that it will not be entered by several threads at once.
    // Passing every call through the queue is what keeps that promise, so a new method must do the
    // same.
    ck_rv_t rv = initializeFn(nullptr);
    if (rv != CKR_OK) {
      // CKR_CRYPTOKI_ALREADY_INITIALIZED too: someone else owns that
      // initialisation, and its C_Finalize is not ours to make.
      --_initCount;
      error("  ✗ C_Initialize failed with code: 0x" + hex(rv));
      throw PKCS11Error::initializationFailed(rv);
    }
    info("  ✓ C_Initialize succeeded (ref count: " + std::to_string(_initCount) + ")");
  });
}

void PKCS11Bridge::finalize() {
  queue.sync([&] {
    debug("finalize() - Starting C_Finalize");
    if (_libraryHandle == nullptr) {
      error("  ✗ Library not loaded");
      throw PKCS11Error::libraryNotLoaded("Library not loaded");
    }
    // An extra finalize is harmless to the count: it stays at 0 and no error is thrown.
    if (_initCount < 1) {
      info("  Not initialized, nothing to finalize");
      return;
    }
    // With two users the first call takes the count from 2 to 1 and leaves the module running for
    // the other.
    if (--_initCount > 0) {
      info("  Finalize deferred (ref count: " + std::to_string(_initCount) + ")");
      return;
    }
    auto finalizeFn = resolve<CK_C_Finalize>("C_Finalize");
    if (finalizeFn == nullptr) return;
    debug("  Calling C_Finalize(nil)...");
    ck_rv_t rv = finalizeFn(nullptr);
    if (rv != CKR_OK) {
      // The module still counts as initialised after a failure, so finalize can be called again.
      _initCount = 1;
      error("  ✗ C_Finalize failed with code: 0x" + hex(rv));
      throw PKCS11Error::initializationFailed(rv);
    }
    // The cached IDs belong to the initialisation that just ended; the next getSlotList must ask
    // the module anew.
    _cachedSlotList.reset();
    info("  ✓ C_Finalize succeeded");
  });
}

// Waits for a module call in progress, and the answer may be out of date once it is returned.
bool PKCS11Bridge::isLibraryLoaded() {
  return queue.sync([&] { return _libraryHandle != nullptr; });
}

bool PKCS11Bridge::isInitialized() {
  return queue.sync([&] { return _initCount > 0; });
}

std::vector<std::uint64_t> PKCS11Bridge::getSlotList(bool tokenPresent) {
  return queue.sync([&] {
    // The first successful answer is kept until finalize succeeds. Failures are thrown before
    // anything is stored, so they are not cached.
    if (_cachedSlotList) {
      debug("getSlotList() - Returning cached slot list: " + listText(*_cachedSlotList));
      return *_cachedSlotList;
    }
    requireLibrary();
    auto fn = resolve<CK_C_GetSlotList>("C_GetSlotList");
    if (fn == nullptr) throw PKCS11Error::functionNotFound("C_GetSlotList");
    const unsigned char present = tokenPresent ? 1 : 0;
    unsigned long count = 0;
    // The first of two calls: a null buffer asks for the count alone, and the second call fills a
    // buffer of that size.
    ck_rv_t rv = fn(present, nullptr, &count);
    if (rv != CKR_OK) throw PKCS11Error::operationFailed("C_GetSlotList (count)", rv);
    if (count == 0) {
      // An engaged optional holding an empty list, which differs from no cache at all: later calls
      // return the empty list without asking the module.
      _cachedSlotList.emplace();
      info("getSlotList() - No slots found, cached empty list");
      return *_cachedSlotList;
    }
    std::vector<ck_slot_id_t> slots(count, 0);
    // Goes in as the buffer's capacity and comes back as the number written. If slots were added
    // since the first call, the module reports that the buffer is too small, and that becomes an
    // error below.
    unsigned long filled = count;
    rv = fn(present, slots.data(), &filled);
    if (rv != CKR_OK) throw PKCS11Error::operationFailed("C_GetSlotList", rv);
    // Drops the zero entries left over when the second answer is shorter: a count of 3 and 2
    // filled gives 2 slots. The minimum keeps a larger answer from adding entries the module never
    // wrote.
    slots.resize(std::min<unsigned long>(filled, count));
    _cachedSlotList = std::vector<std::uint64_t>(slots.begin(), slots.end());
    info("getSlotList() - Called C_GetSlotList, cached result: " + listText(*_cachedSlotList));
    return *_cachedSlotList;
  });
}

CK_TOKEN_INFO PKCS11Bridge::getTokenInfo(std::uint64_t slotID) {
  return queue.sync([&] {
    requireLibrary();
    auto fn = resolve<CK_C_GetTokenInfo>("C_GetTokenInfo");
    if (fn == nullptr) throw PKCS11Error::functionNotFound("C_GetTokenInfo");
    CK_TOKEN_INFO info{};
    // The module writes straight into our own struct, so CK_TOKEN_INFO must keep exactly the
    // layout of ck_token_info.
    ck_rv_t rv = fn(slotID, reinterpret_cast<ck_token_info*>(&info));
    if (rv != CKR_OK) throw PKCS11Error::operationFailed("C_GetTokenInfo", rv);
    return info;
  });
}

std::vector<std::uint64_t> PKCS11Bridge::getMechanismList(std::uint64_t slotID) {
  return queue.sync([&] {
    requireLibrary();
    auto fn = resolve<CK_C_GetMechanismList>("C_GetMechanismList");
    if (fn == nullptr) throw PKCS11Error::functionNotFound("C_GetMechanismList");
    unsigned long count = 0;
    // Count first, then data, as in getSlotList, but nothing is cached, so each call goes to the
    // module.
    ck_rv_t rv = fn(slotID, nullptr, &count);
    if (rv != CKR_OK) throw PKCS11Error::operationFailed("C_GetMechanismList (count)", rv);
    // An empty list returns here, since there is nothing for a second call to fetch.
    if (count == 0) return std::vector<std::uint64_t>{};
    std::vector<ck_mechanism_type_t> list(count, 0);
    unsigned long filled = count;
    rv = fn(slotID, list.data(), &filled);
    if (rv != CKR_OK) throw PKCS11Error::operationFailed("C_GetMechanismList", rv);
    list.resize(std::min<unsigned long>(filled, count));
    return std::vector<std::uint64_t>(list.begin(), list.end());
  });
}

std::map<std::string, std::uint64_t> PKCS11Bridge::getMechanismInfo(std::uint64_t slotID, std::uint64_t mechanism) {
  return queue.sync([&] {
    requireLibrary();
    auto fn = resolve<CK_C_GetMechanismInfo>("C_GetMechanismInfo");
    if (fn == nullptr) throw PKCS11Error::functionNotFound("C_GetMechanismInfo");
    ck_mechanism_info info{};
    ck_rv_t rv = fn(slotID, mechanism, &info);
    if (rv != CKR_OK) throw PKCS11Error::operationFailed("C_GetMechanismInfo", rv);
    // The values are passed on as reported. The standard leaves the unit of the key sizes to the
    // mechanism, bits for some and bytes for others, so a reader must know which mechanism was
    // asked for.
    return std::map<std::string, std::uint64_t>{
        {"minKeySize", info.min_key_size}, {"maxKeySize", info.max_key_size}, {"flags", info.flags}};
  });
}

// Needs neither library nor queue, since it only maps numbers to text. Two case labels with one
// value do not compile, so a named constant for a number such as 0x1044 has to replace that
// number, not join it.
std::string PKCS11Bridge::mechanismName(std::uint64_t mechanism) {
  switch (mechanism) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN: return "CKM_RSA_PKCS_KEY_PAIR_GEN";
    case CKM_RSA_PKCS: return "CKM_RSA_PKCS";
    case CKM_RSA_X_509: return "CKM_RSA_X_509";
    case CKM_MD5_RSA_PKCS: return "CKM_MD5_RSA_PKCS";
    case CKM_SHA1_RSA_PKCS: return "CKM_SHA1_RSA_PKCS";
    case CKM_RSA_PKCS_OAEP: return "CKM_RSA_PKCS_OAEP";
    case CKM_RSA_PKCS_PSS: return "CKM_RSA_PKCS_PSS";
    case CKM_SHA256_RSA_PKCS: return "CKM_SHA256_RSA_PKCS";
    case CKM_SHA384_RSA_PKCS: return "CKM_SHA384_RSA_PKCS";
    case CKM_SHA512_RSA_PKCS: return "CKM_SHA512_RSA_PKCS";
    case CKM_SHA256_RSA_PKCS_PSS: return "CKM_SHA256_RSA_PKCS_PSS";
    case CKM_SHA384_RSA_PKCS_PSS: return "CKM_SHA384_RSA_PKCS_PSS";
    case CKM_SHA512_RSA_PKCS_PSS: return "CKM_SHA512_RSA_PKCS_PSS";
    case CKM_SHA_1: return "CKM_SHA_1";
    case CKM_SHA256: return "CKM_SHA256";
    case CKM_SHA384: return "CKM_SHA384";
    case CKM_SHA512: return "CKM_SHA512";
    case 0x1040: return "CKM_EC_KEY_PAIR_GEN";
    case CKM_ECDSA: return "CKM_ECDSA";
    case CKM_ECDSA_SHA1: return "CKM_ECDSA_SHA1";
    case 0x1043: return "CKM_ECDSA_SHA224";
    case 0x1044: return "CKM_ECDSA_SHA256";
    case 0x1045: return "CKM_ECDSA_SHA384";
    case 0x1046: return "CKM_ECDSA_SHA512";
    case CKM_AES_KEY_GEN: return "CKM_AES_KEY_GEN";
    case CKM_AES_ECB: return "CKM_AES_ECB";
    case CKM_AES_CBC: return "CKM_AES_CBC";
    case 0x1087: return "CKM_AES_GCM";
    // Upper-case digits, unlike hex(): 0x80000abc gives "Unknown (0x80000ABC)".
    default: return fmt::format("Unknown (0x{:X})", mechanism);
  }
}

// The caller owns the returned handle and must pass it to closeSession.
std::uint64_t PKCS11Bridge::openSession(std::uint64_t slotID) {
  return queue.sync([&] {
    debug("openSession() - Slot: " + std::to_string(slotID));
    if (_libraryHandle == nullptr) {
      error("  ✗ Library not loaded");
      throw PKCS11Error::libraryNotLoaded("Library not loaded");
    }
    auto fn = resolve<CK_C_OpenSession>("C_OpenSession");
    if (fn == nullptr) {
      error("  ✗ C_OpenSession function not found");
      throw PKCS11Error::functionNotFound("C_OpenSession");
    }
    debug("  Calling C_OpenSession(slot: " + std::to_string(slotID) + ", flags: RW|SERIAL)...");
    ck_session_handle_t handle = 0;
    // The standard demands the serial flag on every session and refuses one opened without it. The
    // two null pointers mean that no notification callback is registered.
    ck_rv_t rv = fn(slotID, CKF::rwSession | CKF::serialSession, nullptr, nullptr, &handle);
    if (rv != CKR_OK) {
      error("  ✗ C_OpenSession failed: 0x" + hex(rv));
      throw PKCS11Error::operationFailed("C_OpenSession", rv);
    }
    debug("  ✓ Session opened: " + std::to_string(handle));
    return static_cast<std::uint64_t>(handle);
  });
}

// Throws when the module refuses, so a caller that is cleaning up has to catch, as sign does.
void PKCS11Bridge::closeSession(std::uint64_t session) {
  queue.sync([&] {
    debug("closeSession() - Session: " + std::to_string(session));
    if (_libraryHandle == nullptr) {
      error("  ✗ Library not loaded");
      throw PKCS11Error::libraryNotLoaded("Library not loaded");
    }
    auto fn = resolve<CK_C_CloseSession>("C_CloseSession");
    if (fn == nullptr) {
      error("  ✗ C_CloseSession function not found");
      throw PKCS11Error::functionNotFound("C_CloseSession");
    }
    debug("  Calling C_CloseSession(" + std::to_string(session) + ")...");
    ck_rv_t rv = fn(session);
    if (rv != CKR_OK) {
      error("  ✗ C_CloseSession failed: 0x" + hex(rv));
      throw PKCS11Error::operationFailed("C_CloseSession", rv);
    }
    debug("  ✓ Session closed: " + std::to_string(session));
  });
}

std::vector<std::uint64_t> PKCS11Bridge::findObjects(std::uint64_t session, const std::vector<CK_ATTRIBUTE>& attributes) {
  // Starting, reading and ending the search share one queue block. A session can hold one active
  // search, and another caller on the same session could otherwise break into it.
  return queue.sync([&] {
    const std::size_t n = attributes.size();
    debug("findObjects() - Session: " + std::to_string(session) + ", template attrs: " + std::to_string(n));
    if (_libraryHandle == nullptr) {
      error("  ✗ Library not loaded");
      throw PKCS11Error::libraryNotLoaded("Library not loaded");
    }
    // All three are looked up before the search starts, so a missing function cannot leave a
    // search open that nothing could end.
    auto init = resolve<CK_C_FindObjectsInit>("C_FindObjectsInit");
    auto find = resolve<CK_C_FindObjects>("C_FindObjects");
    auto final = resolve<CK_C_FindObjectsFinal>("C_FindObjectsFinal");
    if (init == nullptr || find == nullptr || final == nullptr) {
      error("  ✗ C_FindObjects* functions not found");
      throw PKCS11Error::functionNotFound("C_FindObjects*");
    }
    debug("  C_FindObjectsInit: session=" + std::to_string(session) + ", template count=" + std::to_string(n));
    ck_rv_t rv;
    if (n > 0) {
      debug("  Using template with " + std::to_string(n) + " attribute(s)");
      // The module takes a non-const template; it gets a copy.
      std::vector<CK_ATTRIBUTE> copy = attributes;
      // The cast relies on CK_ATTRIBUTE having the same layout as ck_attribute.
      rv = init(session, reinterpret_cast<ck_attribute*>(copy.data()), n);
    } else {
      debug("  Using empty template (find all objects)");
      // No template matches every object the session can see.
      rv = init(session, nullptr, 0);
    }
    debug("  C_FindObjectsInit returned: 0x" + hex(rv));
    if (rv != CKR_OK) {
      error("  ✗ C_FindObjectsInit failed: 0x" + hex(rv));
      throw PKCS11Error::operationFailed("C_FindObjectsInit", rv);
    }
    auto handles = collectObjects(reinterpret_cast<void*>(find), reinterpret_cast<void*>(final), session);
    debug("  Total objects found: " + std::to_string(handles.size()));
    return handles;
  });
}

// Runs inside the queue block of findObjects, with the search already started, and ends that
// search on both paths. Handles come one per call: for two objects the counts are 1, 1 and 0, and
// the 0 leads to C_FindObjectsFinal.
std::vector<std::uint64_t> PKCS11Bridge::collectObjects(void* findObjects, void* findObjectsFinal,
                                                        std::uint64_t session) {
  auto find = reinterpret_cast<CK_C_FindObjects>(findObjects);
  auto final = reinterpret_cast<CK_C_FindObjectsFinal>(findObjectsFinal);
  std::vector<std::uint64_t> result;
  ck_object_handle_t buffer[1] = {0};
  unsigned long found = 0;
  int iteration = 1;
  ck_rv_t rv = find(session, buffer, 1, &found);
  while (rv == CKR_OK) {
    debug("  Iteration " + std::to_string(iteration) + ": found " + std::to_string(found) + " handle(s)");
    std::size_t kept = 0;
    // The buffer holds one handle, so a module that claims 3 still has only buffer[0] read. One is
    // then kept and the warning counts the other 2.
    for (unsigned long i = 0; i < std::min<unsigned long>(found, 1); ++i) {
      // An invalid handle is skipped, but the search goes on, since only a count of 0 ends it.
      if (buffer[i] == CK_INVALID_HANDLE) continue;
      result.push_back(buffer[i]);
      ++kept;
    }
    if (kept < found) warning("  Filtered out " + std::to_string(found - kept) + " invalid handle(s)");
    if (found == 0) {
      ck_rv_t frv = final(session);
      if (frv != CKR_OK) {
        error("  ✗ C_FindObjectsFinal failed: 0x" + hex(frv));
        // If the search cannot be ended properly, the handles already collected are given up with
        // it.
        throw PKCS11Error::operationFailed("C_FindObjectsFinal", frv);
      }
      return result;
    }
    ++iteration;
    // Cleared so that a module that reports a handle without writing one yields the invalid value,
    // which is filtered, and not the previous handle twice.
    buffer[0] = 0;
    rv = find(session, buffer, 1, &found);
  }
  // Ends the search after a failure too; otherwise the session would refuse its next
  // C_FindObjectsInit. The result is ignored, so the error of C_FindObjects is the one reported.
  final(session);
  error("  ✗ C_FindObjects failed: 0x" + hex(rv));
  throw PKCS11Error::operationFailed("C_FindObjects", rv);
}

std::optional<Bytes> PKCS11Bridge::getAttributeValue(std::uint64_t session, std::uint64_t object, CKA attributeType) {
  // Three outcomes: nullopt when the module calls the attribute sensitive, empty bytes when it
  // exists with no content, and an exception for any other refusal, including an attribute the
  // object does not have.
  return queue.sync([&]() -> std::optional<Bytes> {
    requireLibrary();
    auto fn = resolve<CK_C_GetAttributeValue>("C_GetAttributeValue");
    if (fn == nullptr) throw PKCS11Error::functionNotFound("C_GetAttributeValue");
    // A null value pointer asks for the length only.
    ck_attribute attribute{rawValue(attributeType), nullptr, 0};
    ck_rv_t rv = fn(session, object, &attribute, 1);
    if (rv == CKR_ATTRIBUTE_SENSITIVE) return std::nullopt;
    if (rv != CKR_OK) throw PKCS11Error::operationFailed("C_GetAttributeValue (size)", rv);
    // Success without a length is no answer to size a buffer by.
    if (attribute.value_len == CK_UNAVAILABLE_INFORMATION) {
      throw PKCS11Error::operationFailed("C_GetAttributeValue (size)", CKR_GENERAL_ERROR);
    }
    if (attribute.value_len == 0) return Bytes{};
    // Kept apart because the second call overwrites value_len, which goes in as the capacity and
    // comes out as the length.
    const unsigned long allocated = attribute.value_len;
    Bytes value(allocated, 0);
    attribute.value = value.data();
    rv = fn(session, object, &attribute, 1);
    if (rv != CKR_OK) throw PKCS11Error::operationFailed("C_GetAttributeValue (data)", rv);
    if (attribute.value_len == CK_UNAVAILABLE_INFORMATION) {
      throw PKCS11Error::operationFailed("C_GetAttributeValue (data)", CKR_GENERAL_ERROR);
    }
    // Only the bytes the module wrote: a shorter second answer must not
    // leave zero bytes behind the value.
    value.resize(std::min<unsigned long>(attribute.value_len, allocated));
    return value;
  });
}

std::map<CKA, Bytes> PKCS11Bridge::getAttributeValues(std::uint64_t session, std::uint64_t object,
                                                      const std::vector<CKA>& attributeTypes) {
  std::map<CKA, Bytes> values;
  for (CKA type : attributeTypes) {
    // Each attribute takes its own turn on the queue, so the values are not one snapshot. An
    // exception ends the loop and discards what was read so far.
    auto value = getAttributeValue(session, object, type);
    if (value) {
      values[type] = std::move(*value);
    } else {
      // Matters when the list names a type twice: the last answer counts, so a refusal removes an
      // earlier value.
      values.erase(type);
    }
  }
  return values;
}

// --- sign ---

struct PKCS11Bridge::SigningParams {
  CKM mechanism;
  // The bytes given to C_Sign, which are the digest itself or, for RSA with PKCS#1 v1.5 padding,
  // the digest behind its DigestInfo prefix.
  Bytes data;
  // Present for the PSS algorithms alone. It decides both what data holds and whether signInQueue
  // attaches parameters to the mechanism.
  std::optional<CK_RSA_PKCS_PSS_PARAMS> pss;
};

// Expects a finished digest made with the hash that algorithm names; nothing here hashes. All
// three mechanisms sign what they are given, so the choice below is about how the module learns
// which hash was used.
PKCS11Bridge::SigningParams PKCS11Bridge::buildSigningParams(HashAlgorithm algorithm, const Bytes& digest) {
  SigningParams params{signingMechanism(algorithm), {}, pssParams(algorithm)};
  if (isECDSA(algorithm)) {
    params.data = digest;
    debug("sign() - Using CKM_ECDSA with raw hash");
  } else if (params.pss) {
    // The parameters name the hash, so the digest goes in bare.
    params.data = digest;
    debug("sign() - Using CKM_RSA_PKCS_PSS (0x0D) with PSS params (hashAlg=0x" + hex(params.pss->hashAlg) +
          ", mgf=0x" + hex(params.pss->mgf) + ", sLen=" + std::to_string(params.pss->sLen) + ")");
  } else {
    // CKM_RSA_PKCS pads its input but knows nothing of a hash, so the DigestInfo that names it has
    // to be put in front here. For SHA-256 that prefix is 19 bytes, which with the 32-byte digest
    // makes 51 bytes to sign.
    auto prefix = digestInfoPrefix(algorithm);
    params.data.assign(prefix.begin(), prefix.end());
    params.data.insert(params.data.end(), digest.begin(), digest.end());
    debug("sign() - Using CKM_RSA_PKCS with DigestInfo");
  }
  return params;
}

Bytes PKCS11Bridge::signInQueue(std::uint64_t session, std::uint64_t key, const SigningParams& params) {
  // C_SignInit and C_Sign stay in one block, because the session keeps the started operation
  // between them and another caller's C_SignInit must not come in between.
  return queue.sync([&] {
    requireLibrary();
    auto signInit = resolve<CK_C_SignInit>("C_SignInit");
    if (signInit == nullptr) throw PKCS11Error::functionNotFound("C_SignInit");

    const auto code = static_cast<ck_mechanism_type_t>(params.mechanism);
    ck_mechanism mechanism{code, nullptr, 0};
    // Declared outside the if because mechanism.parameter points at it; it has to be alive when
    // C_SignInit reads the mechanism.
    ck_rsa_pkcs_pss_params pss{};
    if (params.pss) {
      debug("sign() - RSA-PSS mode: mechanism=CKM_RSA_PKCS_PSS(0x" + hex(code) + "), hashAlg=0x" +
            hex(params.pss->hashAlg) + ", mgf=0x" + hex(params.pss->mgf) + ", sLen=" + std::to_string(params.pss->sLen));
      // Copied field by field, so our own parameter struct does not have to share the module's
      // layout.
      pss.hash_alg = params.pss->hashAlg;
      pss.mgf = params.pss->mgf;
      pss.s_len = params.pss->sLen;
      mechanism.parameter = &pss;
      mechanism.parameter_len = sizeof pss;
    }
    ck_rv_t rv = signInit(session, &mechanism, key);
    if (rv != CKR_OK) {
      error("sign() - C_SignInit failed with error: 0x" + hex(rv));
      throw PKCS11Error::operationFailed("C_SignInit", rv);
    }

    auto signFn = resolve<CK_C_Sign>("C_Sign");
    if (signFn == nullptr) throw PKCS11Error::functionNotFound("C_Sign");
    // Room for an RSA signature of up to 8192 bits, which is 1024 bytes. A longer one makes C_Sign
    // report that the buffer is too small, and that is thrown as an error.
    Bytes signature(1024, 0);
    unsigned long length = signature.size();
    // Empty data still goes as a valid pointer.
    static unsigned char empty = 0;
    // The const_cast is there because C_Sign declares its input without const.
    unsigned char* data = params.data.empty() ? &empty : const_cast<unsigned char*>(params.data.data());
    rv = signFn(session, data, params.data.size(), signature.data(), &length);
    if (rv != CKR_OK) {
      error("sign() - C_Sign failed with error: 0x" + hex(rv) + " (" + std::string(pkcs11ErrorDescription(rv)) + ")");
      throw PKCS11Error::operationFailed("C_Sign", rv);
    }
    info("sign() - Success! Signature: " + std::to_string(length) + " bytes");
    // Cuts the buffer to what was written: a 2048-bit RSA key leaves 256 of the 1024 bytes.
    signature.resize(std::min<unsigned long>(length, signature.size()));
    return signature;
  });
}

Bytes PKCS11Bridge::sign(const Bytes& digest, const std::string& credentialID, HashAlgorithm algorithm) {
  auto slots = getSlotList(true);
  if (slots.empty()) throw PKCS11Error::invalidSlot();
  // The first slot listed is the one used; the others are not searched for the key.
  const std::uint64_t slot = slots.front();

  info("Opening session...");
  // The closer below is built after this succeeds, so a failed opening leaves nothing to close.
  const std::uint64_t session = openSession(slot);
  info("  ✓ Session opened: handle=" + std::to_string(session));

  // Every way out closes the session; a failed close never replaces the
  // result or the error.
  struct SessionCloser {
    PKCS11Bridge& bridge;
    std::uint64_t session;
    ~SessionCloser() {
      bridge.info("Closing session...");
      // An exception leaving a destructor would end the process, so a failing closeSession is
      // caught here. Its own error line is already in the log by then.
      try {
        bridge.closeSession(session);
      } catch (...) {
      }
      bridge.info("  ✓ Session closed: handle=" + std::to_string(session));
    }
  } closer{*this, session};

  debug("sign() - Searching for private key with credentialID: " + credentialID);
  // A named variable, because the template takes its address and it must live through the search.
  // The module reads the class as an unsigned long, which has the same 8 bytes on 64-bit Linux.
  std::uint64_t privateKeyClass = rawValue(CKO::privateKey);
  std::vector<CK_ATTRIBUTE> keyTemplate{CK_ATTRIBUTE(CKA::objectClass, &privateKeyClass, sizeof privateKeyClass)};
  // Fetches every private key. The ID is compared below instead of being part of the template,
  // which also lets the log show which IDs exist.
  auto handles = findObjects(session, keyTemplate);
  debug("sign() - Found " + std::to_string(handles.size()) + " private key object(s)");

  std::optional<std::uint64_t> key;
  if (handles.empty()) {
    error("sign() - No private keys found in PKCS#11 session");
    error("sign() - This may indicate: authentication expired, account has no keys, or session issue");
  } else {
    debug("sign() - Available credential IDs:");
    // This pass serves the log alone, so a key whose ID cannot be read is passed over and its
    // error dropped. The pass after it makes the choice, and there an error goes to the caller.
    for (std::size_t i = 0; i < handles.size(); ++i) {
      try {
        auto id = getAttributeValue(session, handles[i], CKA::id);
        if (!id) continue;
        std::string text(id->begin(), id->end());
        if (isValidUtf8(text)) debug("  [" + std::to_string(i + 1) + "] " + text);
      } catch (const PKCS11Error&) {
      }
    }
    for (std::uint64_t handle : handles) {
      auto id = getAttributeValue(session, handle, CKA::id);
      if (!id) continue;
      std::string text(id->begin(), id->end());
      // An ID that is not valid UTF-8 never matches.
      if (!isValidUtf8(text)) continue;
      if (text == credentialID) {
        // The first key with the ID wins, in the order the module listed them.
        key = handle;
        break;
      }
    }
  }
  // Reached both when the session has no private keys and when none has this ID.
  if (!key) {
    error("sign() - No private key found matching credentialID: " + credentialID);
    // Neither the operation name nor the code comes from the module; they are chosen here. The
    // text reads "PKCS#11 findPrivateKey failed with code: 0x60 (CKR_KEY_HANDLE_INVALID)".
    throw PKCS11Error::operationFailed("findPrivateKey", CKR_KEY_HANDLE_INVALID);
  }
  debug("sign() - Found matching private key with ID: " + credentialID);

  SigningParams params = buildSigningParams(algorithm, digest);
  debug("sign() - Algorithm: " + std::string(oidString(algorithm)) + ", isRSAPSS: " +
        (isRSAPSS(algorithm) ? "true" : "false") + ", isECDSA: " + (isECDSA(algorithm) ? "true" : "false"));
  debug("sign() - Raw hash: " + std::to_string(digest.size()) + " bytes, Data to sign: " +
        std::to_string(params.data.size()) + " bytes");

  Bytes signature = signInQueue(session, *key, params);
  if (isECDSA(algorithm)) {
    // Modules answer CKM_ECDSA with r‖s; callers verify X9.62 DER.
    auto der = ecdsaSignatureAsDer(signature);
    // The module reported success, but its bytes fit neither form, so they are refused here and
    // not handed on for a verifier to reject.
    if (!der) {
      error("sign() - ECDSA signature of " + std::to_string(signature.size()) + " bytes is neither r||s nor DER");
      throw PKCS11Error::operationFailed("C_Sign", CKR_GENERAL_ERROR);
    }
    // Equal bytes mean the module had already answered in DER, and then there is no conversion to
    // log. For a P-256 key, 64 bytes of r‖s become at most 72 bytes of DER.
    if (*der != signature) {
      debug("sign() - ECDSA signature encoded as DER: " + std::to_string(der->size()) + " bytes");
    }
    // The move comes after the comparison and the log line, which still need the encoded value.
    signature = std::move(*der);
  }
  return signature;
}

}  // namespace zorv::ferrule
