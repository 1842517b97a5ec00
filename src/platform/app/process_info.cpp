/*
 * Holds one process-wide BundleInfo behind a mutex. MainBundle returns a copy, so what a caller
 * holds does not change with a later SetMainBundle.
 */
#include "platform/app/process_info.h"

#include <mutex>

namespace zorv::platform::app {
namespace {

std::mutex g_mu;
BundleInfo& Bundle() {
  static BundleInfo info;
  return info;
}

}  // namespace

void SetMainBundle(BundleInfo info) {
  std::lock_guard lock(g_mu);
  Bundle() = std::move(info);
}

BundleInfo MainBundle() {
  std::lock_guard lock(g_mu);
  return Bundle();
}

void DisableAutomaticTermination(std::string_view) {}
void DisableSuddenTermination() {}

}  // namespace zorv::platform::app
