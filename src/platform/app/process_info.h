// What a program knows about itself: its bundle information, and the
// system's termination switches.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorv::platform::app {

// The main bundle's information entries; each may be absent.
struct BundleInfo {
  std::optional<std::string> identifier;     // the bundle identifier
  std::optional<std::string> name;           // CFBundleName
  std::optional<std::string> short_version;  // CFBundleShortVersionString
  std::optional<std::string> version;        // CFBundleVersion
};

// A program sets its own at the start of main (there is no bundle on this
// system to read them from); until then every entry is absent.
void SetMainBundle(BundleInfo info);
BundleInfo MainBundle();

// The system here never ends an idle or backgrounded process on its own,
// so there is nothing to switch off: these keep the calls of the programs
// and do nothing.
void DisableAutomaticTermination(std::string_view reason);
void DisableSuddenTermination();

}  // namespace zorv::platform::app
