// The package's one gateway to a PKCS#11 module loaded at run time.
//
// One bridge per process (shared()). It loads the module with dlopen and
// never unloads it, resolves each C_ function by name when it needs it,
// counts initialisations so that several users share one C_Initialize, and
// caches the slot list until the final C_Finalize. Every module call runs
// on the bridge's one serial queue; an operation started from a block on
// that queue is refused (it would wait for itself). A C_Sign holds the
// queue for the whole signature, dialogs of the module included.
//
// TQ_LOG_OUTPUT, TQ_LOG_DIR and TQ_LOG_FILE_NAME (for a module that reads
// them) are set as the program starts, before main and so before any
// thread; loadLibrary sets them again only when they are not in place.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ferrule/hash_algorithm_mapping.h"
#include "ferrule/logger.h"
#include "ferrule/pkcs11_types.h"
#include "platform/dispatch/serial_queue.h"

namespace zorv::ferrule {

using Bytes = std::vector<std::uint8_t>;

class PKCS11Error : public std::exception {
 public:
  enum class Kind {
    libraryNotLoaded,
    initializationFailed,
    functionNotFound,
    operationFailed,
    attributeNotFound,
    alreadyInitialized,
    notInitialized,
    invalidSlot,
  };

  static PKCS11Error libraryNotLoaded(std::string message);
  static PKCS11Error initializationFailed(std::uint64_t code);
  static PKCS11Error functionNotFound(std::string function);
  static PKCS11Error operationFailed(std::string operation, std::uint64_t code);
  static PKCS11Error attributeNotFound(CKA attribute);
  static PKCS11Error alreadyInitialized();
  static PKCS11Error notInitialized();
  static PKCS11Error invalidSlot();

  Kind kind() const { return kind_; }
  // The message, function name or operation name of the case.
  const std::string& text() const { return text_; }
  std::uint64_t code() const { return code_; }
  std::optional<CKA> attribute() const { return attribute_; }

  const std::string& description() const { return description_; }
  std::optional<std::string> recoverySuggestion() const;
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  PKCS11Error(Kind kind, std::string text, std::uint64_t code, std::optional<CKA> attribute);
  Kind kind_;
  std::string text_;
  std::uint64_t code_ = 0;
  std::optional<CKA> attribute_;
  std::string description_;
};

class PKCS11Bridge {
 public:
  using HashAlgorithm = ferrule::HashAlgorithm;

  // Created on first use, never destroyed.
  static PKCS11Bridge& shared();

  virtual ~PKCS11Bridge();
  PKCS11Bridge(const PKCS11Bridge&) = delete;
  PKCS11Bridge& operator=(const PKCS11Bridge&) = delete;

  virtual void setLogger(std::shared_ptr<Logger> logger);
  virtual void loadLibrary(const std::string& path);
  virtual void initialize();
  virtual void finalize();
  virtual bool isLibraryLoaded();
  virtual bool isInitialized();

  std::vector<std::uint64_t> getSlotList(bool tokenPresent);
  CK_TOKEN_INFO getTokenInfo(std::uint64_t slotID);
  std::vector<std::uint64_t> getMechanismList(std::uint64_t slotID);
  // "minKeySize", "maxKeySize", "flags".
  std::map<std::string, std::uint64_t> getMechanismInfo(std::uint64_t slotID, std::uint64_t mechanism);
  static std::string mechanismName(std::uint64_t mechanism);
  std::uint64_t openSession(std::uint64_t slotID);
  void closeSession(std::uint64_t session);
  std::vector<std::uint64_t> findObjects(std::uint64_t session, const std::vector<CK_ATTRIBUTE>& attributes);
  // Absent for a sensitive attribute.
  std::optional<Bytes> getAttributeValue(std::uint64_t session, std::uint64_t object, CKA attributeType);
  std::map<CKA, Bytes> getAttributeValues(std::uint64_t session, std::uint64_t object,
                                          const std::vector<CKA>& attributeTypes);

  // Signs the digest with the private key whose CKA_ID is credentialID, in
  // a session of its own, with one C_Sign. The module must be loaded and
  // initialised. ECDSA signatures come back as DER.
  Bytes sign(const Bytes& digest, const std::string& credentialID, HashAlgorithm algorithm);

 protected:
  PKCS11Bridge();
  virtual void setupPKCS11Logging();

 private:
  struct SigningParams;
  template <class Fn>
  Fn resolve(const char* name);
  void requireLibrary();
  std::shared_ptr<Logger> currentLogger();
  void debug(const std::string& message);
  void info(const std::string& message);
  void warning(const std::string& message);
  void error(const std::string& message);

  std::vector<std::uint64_t> collectObjects(void* findObjects, void* findObjectsFinal, std::uint64_t session);
  SigningParams buildSigningParams(HashAlgorithm algorithm, const Bytes& digest);
  Bytes signInQueue(std::uint64_t session, std::uint64_t key, const SigningParams& params);

  platform::dispatch::SerialQueue queue;
  void* _libraryHandle = nullptr;
  std::int64_t _initCount = 0;
  std::optional<std::vector<std::uint64_t>> _cachedSlotList;
  std::mutex loggerMutex_;
  std::shared_ptr<Logger> logger;
  static constexpr Logger::Module logModule = Logger::Module::ferrule;
};

}  // namespace zorv::ferrule
