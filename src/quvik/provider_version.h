// --provider-version: asks the provider loaded as "pkcs11" for its version.
#pragma once

#include <ostream>
#include <string>

namespace QV {

// The directory the provider is installed in: lib/ossl-modules under the
// installation base that holds this program (Resources/quvik).
[[nodiscard]] std::string installedProviderDirectory();

// Loads the provider "pkcs11" into OpenSSL's default library context, with
// the configuration file OpenSSL itself would use (OPENSSL_CONF, else its
// default file) and modules from OPENSSL_MODULES or the installed provider
// directory, never from the current directory; writes the version on out,
// or the failure text on err. Answers the exit status.
int showProviderVersion(std::ostream& out, std::ostream& err);

}  // namespace QV
