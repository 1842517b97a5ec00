#include "platform/browser.h"

#include "platform/spawn.h"

namespace zorv::platform {

Status OpenURL(const std::string& url) {
  // Standard output is the dialog's answer: the opener and the browser it
  // starts must not write there.
  return SpawnHelper({"xdg-open", url}, HelperOutput::kToStandardError);
}

}  // namespace zorv::platform
