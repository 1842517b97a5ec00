#include "quvik/provider_version.h"

#include <openssl/conf.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

namespace QV {

namespace {

constexpr const char* kVersionParameter = "qv_p11_prov_version";
constexpr const char* kProviderName = "pkcs11";

}  // namespace

std::string installedProviderDirectory() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return (exe.parent_path() / ".." / "lib" / "ossl-modules").lexically_normal().string();
}

int showProviderVersion(std::ostream& out, std::ostream& err) {
    auto fail = [&err] {
        err << "Unable to get PKCS11 provider version\n";
        err.flush();
        return 1;
    };
    const char* modules = std::getenv("OPENSSL_MODULES");
    std::string directory = modules != nullptr && *modules != '\0' ? modules : installedProviderDirectory();
    if (directory.empty() || OSSL_PROVIDER_set_default_search_path(nullptr, directory.c_str()) != 1) return fail();

    std::unique_ptr<char, void (*)(char*)> config(CONF_get1_default_config_file(),
                                                  [](char* p) { OPENSSL_free(p); });
    if (!config || OSSL_LIB_CTX_load_config(nullptr, config.get()) != 1) return fail();

    OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, kProviderName);
    if (provider == nullptr) return fail();

    const char* version = nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_ptr(kVersionParameter, const_cast<char**>(&version), 0),
        OSSL_PARAM_construct_end(),
    };
    if (OSSL_PROVIDER_get_params(provider, params) != 1 || !OSSL_PARAM_modified(&params[0]) || version == nullptr) {
        return fail();
    }
    out << version;
    out.flush();
    return 0;
}

}  // namespace QV
