/*
 * Reads the certificates of one PKCS#11 slot through the bridge. A load goes in fixed order:
 * library, initialisation, slot check, session, search, session closed. findCertificates collects
 * object handles and extractCertificate turns each into a Certificate. An exception that leaves
 * the search or an earlier step ends the load, whereas an object that fails to extract is logged
 * and left out. The session handle is passed down as a parameter, and closing it is attempted on
 * success and on failure alike.
 */
#include "ferrule/certificate_loader.h"

#include <cstring>
#include <string_view>

#include "ferrule/utf8.h"

namespace zorv::ferrule {

namespace {

// Counts copies of s, not bytes: the separator's character takes three bytes in UTF-8, so 59
// copies make 177 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string slotListText(const std::vector<std::uint64_t>& slots) {
  std::string out = "[";
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(slots[i]);
  }
  return out + "]";
}

std::string errorText(const std::exception& e) { return e.what(); }

}  // namespace

// The value is a CK_ULONG in the machine's own byte order, 4 or 8 bytes wide by platform. memcpy
// reads it without asking for alignment; on a little-endian machine 01 00 00 00 gives 1. Other
// sizes give nullopt, which extractCertificate logs and does not treat as a refusal.
std::optional<std::uint64_t> parseObjectClass(const std::vector<std::uint8_t>& value) {
  if (value.size() == 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, value.data(), 8);
    return v;
  }
  if (value.size() == 4) {
    std::uint32_t v = 0;
    std::memcpy(&v, value.data(), 4);
    return v;
  }
  return std::nullopt;
}

// The certificate class, 1, has no case because extractCertificate names only objects of other
// classes; 1 would read "Unknown (1)".
std::string ckObjectTypeName(std::uint64_t objectClass) {
  switch (objectClass) {
    case 0: return "Data Object";
    case 2: return "Public Key";
    case 3: return "Private Key";
    case 4: return "Secret Key";
    default: return "Unknown (" + std::to_string(objectClass) + ")";
  }
}

CertificateLoader::CertificateLoader(CertificateLoaderConfig cfg)
    : CertificateLoader(std::move(cfg), PKCS11Bridge::shared(), nullptr) {}

CertificateLoader::CertificateLoader(CertificateLoaderConfig cfg, PKCS11Bridge& bridge, std::shared_ptr<Logger> log)
    : kLogSeparator(repeat("═", 59)), config(std::move(cfg)), pkcs11(bridge), logger(std::move(log)) {
  // A null logger means the default one for the mode. This reads config, since cfg has been moved
  // from.
  if (!logger) logger = config.isTestMode ? Logger::test() : Logger::shared();
  logInit();
}

void CertificateLoader::logInit() {
  logger->info("CertificateLoader initialized", logModule);
  logger->debug("  Library: " + config.libraryPath, logModule);
  logger->debug("  Slot ID: " + std::to_string(config.slotID), logModule);
  logger->debug("  Auth Mode: " + config.authenticationMode, logModule);
  logger->debug(std::string("  Test Mode: ") + (config.isTestMode ? "true" : "false"), logModule);
}

CertificateLoader::LoadResult CertificateLoader::loadCertificatesFromZORV() {
  logger->info(kLogSeparator, logModule);
  logger->info("loadCertificatesFromZORV() - STARTING", logModule);
  logger->info(kLogSeparator, logModule);
  logger->info("Library Path: " + config.libraryPath, logModule);
  logger->info("Slot ID: " + std::to_string(config.slotID), logModule);
  logger->info("Authentication: " + config.authenticationMode, logModule);

  logger->info("Step 1/5: Loading PKCS#11 library...", logModule);
  logger->debug("  Calling pkcs11.loadLibrary(path: " + config.libraryPath + ")", logModule);
  pkcs11.loadLibrary(config.libraryPath);
  logger->info("  ✓ Library loaded", logModule);

  logger->info("Step 2/5: Initializing PKCS#11...", logModule);
  logger->debug("  Calling pkcs11.initialize() - C_Initialize", logModule);
  pkcs11.initialize();
  logger->info("  ✓ PKCS#11 initialized", logModule);

  logger->info("Step 3/5: Getting slot list...", logModule);
  logger->debug("  Calling pkcs11.getSlotList(tokenPresent: true) - C_GetSlotList", logModule);
  std::vector<std::uint64_t> slots = pkcs11.getSlotList(true);
  logger->info("  ✓ Slots available: " + slotListText(slots), logModule);
  bool found = false;
  // Checked before openSession, so a missing slot throws with no session left to close.
  for (std::uint64_t s : slots) found = found || s == config.slotID;
  if (!found) {
    logger->error("  ✗ Slot " + std::to_string(config.slotID) + " not found", logModule);
    throw PKCS11Error::invalidSlot();
  }

  logger->info("Step 4/5: Opening session...", logModule);
  logger->debug("  Calling pkcs11.openSession(slotID: " + std::to_string(config.slotID) + ") - C_OpenSession",
                logModule);
  std::uint64_t session = pkcs11.openSession(config.slotID);
  logger->info("  ✓ Session opened: handle=" + std::to_string(session), logModule);

  logger->info("Step 5/5: Finding certificates...", logModule);
  logger->debug("  Calling findCertificates(session: " + std::to_string(session) + ")", logModule);
  // Shared by the normal and the failing path. It lets no exception from the bridge's closeSession
  // out, as that would replace the error being passed on or discard certificates already read.
  auto closeSession = [&] {
    logger->info("Closing session...", logModule);
    logger->debug("  Calling pkcs11.closeSession(" + std::to_string(session) + ") - C_CloseSession", logModule);
    try {
      pkcs11.closeSession(session);
    } catch (...) {
      // The load's result stands either way.
    }
    logger->info("  ✓ Session closed: handle=" + std::to_string(session), logModule);
  };
  std::vector<Certificate> certificates;
  try {
    certificates = findCertificates(session);
  } catch (...) {
    closeSession();
    throw;
  }
  closeSession();

  logger->info("  ✓ Found " + std::to_string(certificates.size()) + " certificate(s)", logModule);
  for (std::size_t i = 0; i < certificates.size(); ++i) {
    const Certificate& c = certificates[i];
    logger->info("  Certificate " + std::to_string(i + 1) + ": " + c.credentialID, logModule);
    logger->debug("    Label: " + c.label, logModule);
    logger->debug("    Data Size: " + std::to_string(c.certificateData.size()) + " bytes", logModule);
  }
  logger->info(kLogSeparator, logModule);
  logger->info("loadCertificatesFromZORV() - COMPLETED", logModule);
  logger->info("  Certificates found: " + std::to_string(certificates.size()), logModule);
  logger->info(kLogSeparator, logModule);
  return {std::move(certificates), {}};
}

// Searches up to three times: by class, then without a filter if that failed, then by class again
// if no handles came back. The unfiltered search may return keys and data objects, which
// extractCertificate turns away by class. The result follows the order of the handles and can be
// shorter than their list.
std::vector<Certificate> CertificateLoader::findCertificates(std::uint64_t session) {
  logger->debug("Searching for certificates...", logModule);
  logger->debug("  Attempting to find certificate objects (CKO_CERTIFICATE filter)...", logModule);
  // The attribute points at this variable, so it must outlive the searches that use the template.
  std::uint64_t certificateClass = rawValue(CKO::certificate);
  auto classTemplate = [&] {
    return std::vector<CK_ATTRIBUTE>{CK_ATTRIBUTE(CKA::objectClass, &certificateClass, sizeof certificateClass)};
  };
  std::vector<std::uint64_t> handles;
  try {
    handles = pkcs11.findObjects(session, classTemplate());
    logger->debug("  ✓ Found " + std::to_string(handles.size()) + " certificate objects", logModule);
  } catch (const PKCS11Error& e) {
    // CKR_FUNCTION_FAILED ends the search at once, without the unfiltered try; other PKCS#11
    // errors go on to it. The same text and code are thrown again.
    if (e.kind() == PKCS11Error::Kind::operationFailed && e.code() == rawValue(CKR::functionFailed)) {
      logger->error("ZORV PKCS#11 Library Error (CKR_FUNCTION_FAILED)", logModule);
      logger->error("  Possible causes: No certificates in account, not authenticated, network issue", logModule);
      logger->error("  Fix: Ensure authentication completed, check Oriel credentials", logModule);
      throw PKCS11Error::operationFailed(e.text(), rawValue(CKR::functionFailed));
    }
    logger->warning("  Finding certificate objects failed: " + errorText(e), logModule);
    logger->debug("  Trying to find all objects without filter...", logModule);
    // An empty template matches all objects in PKCS#11. An exception here is not caught and ends
    // the load.
    handles = pkcs11.findObjects(session, {});
    logger->debug("  ✓ Found " + std::to_string(handles.size()) + " total objects (will filter by class during extraction)",
                  logModule);
  }
  // Also reached when the first search worked but found nothing, so the same filtered search then
  // runs twice.
  if (handles.empty()) {
    logger->debug("  No objects found, trying alternative approach...", logModule);
    handles = pkcs11.findObjects(session, classTemplate());
  }
  logger->info("  Found " + std::to_string(handles.size()) + " certificate objects", logModule);

  std::vector<Certificate> records;
  const std::size_t n = handles.size();
  for (std::size_t k = 0; k < n; ++k) {
    logger->debug("  Processing certificate " + std::to_string(k + 1) + "/" + std::to_string(n) + "...", logModule);
    // One try for each object: with three handles of which the second fails, the first and third
    // are still returned.
    try {
      records.push_back(extractCertificate(session, handles[k]));
      logger->debug("    ✓ " + records.back().label, logModule);
    } catch (const std::exception& e) {
      logger->warning("    ✗ Failed to extract certificate: " + errorText(e), logModule);
    }
  }
  return records;
}

Certificate CertificateLoader::extractCertificate(std::uint64_t session, std::uint64_t handle) {
  logger->debug("    Extracting attributes for object " + std::to_string(handle) + "...", logModule);
  // Stays empty when the class cannot be read. The object is then not refused; the required
  // attributes below decide.
  std::optional<Bytes> classValue;
  try {
    classValue = pkcs11.getAttributeValue(session, handle, CKA::objectClass);
  } catch (const PKCS11Error&) {
  }
  if (classValue) {
    std::optional<std::uint64_t> cls = parseObjectClass(*classValue);
    if (!cls) {
      logger->debug("      Unexpected CK_OBJECT_CLASS size: " + std::to_string(classValue->size()) + " bytes", logModule);
    } else if (*cls != rawValue(CKO::certificate)) {
      logger->debug("      Skipping: This is a " + ckObjectTypeName(*cls) + ", not a certificate", logModule);
      // Caught in findCertificates, which logs a warning and goes on with the next object.
      throw PKCS11Error::operationFailed("Not a certificate object", 0);
    }
  }

  // Turns a failed read into nullopt, so that each attribute is tried before the checks below
  // throw for the first required one missing. A null name keeps quiet about issuer and serial
  // number, which are optional.
  auto read = [&](CKA type, const char* name) -> std::optional<Bytes> {
    try {
      return pkcs11.getAttributeValue(session, handle, type);
    } catch (const PKCS11Error& e) {
      if (name != nullptr) logger->debug(std::string("      ") + name + " failed: " + errorText(e), logModule);
      return std::nullopt;
    }
  };
  std::optional<Bytes> value = read(CKA::value, "CKA_VALUE");
  std::optional<Bytes> id = read(CKA::id, "CKA_ID");
  std::optional<Bytes> label = read(CKA::label, "CKA_LABEL");
  std::optional<Bytes> subject = read(CKA::subject, "CKA_SUBJECT");
  std::optional<Bytes> issuer = read(CKA::issuer, nullptr);
  std::optional<Bytes> serial = read(CKA::serialNumber, nullptr);

  if (!value) throw PKCS11Error::attributeNotFound(CKA::value);
  if (!id) throw PKCS11Error::attributeNotFound(CKA::id);
  if (!label) throw PKCS11Error::attributeNotFound(CKA::label);
  if (!subject) throw PKCS11Error::attributeNotFound(CKA::subject);

  std::string idText(id->begin(), id->end());
  // The ID becomes text in credentialID, so an ID that is not UTF-8 costs the object.
  if (!isValidUtf8(idText)) throw PKCS11Error::operationFailed("CKA_ID is not valid UTF-8 string", 0);
  std::string labelText(label->begin(), label->end());
  // A bad label is no reason to drop the certificate: the ID takes its place, copied before idText
  // is moved below.
  if (!isValidUtf8(labelText)) labelText = idText;
  // The constructor reads the validity dates; DER that OpenSSL cannot parse still gives a
  // Certificate, only without them.
  return Certificate(std::move(*value), std::move(idText), std::move(labelText), std::move(*subject), std::move(issuer),
                     std::move(serial), handle);
}

}  // namespace zorv::ferrule
