/*
 * Holds the library's current logger behind a shared mutex; GetLogger hands out a shared_ptr copy,
 * so a logger replaced meanwhile lives until its last caller is done.
 */
#include "zorvkey/kelm/logger.h"

#include <mutex>
#include <shared_mutex>

namespace zorv::kelm {
namespace {

std::shared_mutex g_mu;
std::shared_ptr<Logger>& Slot() {
  static std::shared_ptr<Logger> logger = std::make_shared<nopLogger>();
  return logger;
}

}  // namespace

void SetLogger(std::shared_ptr<Logger> logger) {
  if (!logger) logger = std::make_shared<nopLogger>();
  std::unique_lock lock(g_mu);
  Slot() = std::move(logger);
}

std::shared_ptr<Logger> GetLogger() {
  std::shared_lock lock(g_mu);
  return Slot();
}

}  // namespace zorv::kelm
