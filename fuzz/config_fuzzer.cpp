// The two configuration files as the module reads them at set-up: the
// settings file zorvkey.json and the OAuth environments env_config.json,
// written to a private directory and loaded from there.
//
// Input: kind:u8 (even: zorvkey.json, odd: env_config.json), then the file
// content (the rest).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/support/fuzz_input.h"
#include "zorvkey/config/config.h"
#include "zorvkey/oauth/env_config.h"

namespace {

std::string g_dir;

void WriteFile(const std::string& path, std::string_view content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) __builtin_trap();
  if (!content.empty() && std::fwrite(content.data(), 1, content.size(), f) != content.size()) __builtin_trap();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zorv::fuzz::LogEverythingNowhere();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zorv-config-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) __builtin_trap();
  g_dir = pattern;
  std::atexit([] {
    ::unlink((g_dir + "/zorvkey.json").c_str());
    ::unlink((g_dir + "/env_config.json").c_str());
    ::rmdir(g_dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  fuzz::Input in(data, size);
  const bool oauth = (in.Byte() & 1) != 0;
  const std::string_view content = in.Rest();
  if (!oauth) {
    WriteFile(g_dir + "/zorvkey.json", content);
    config::ZORVPKCS11Config cfg = config::LoadZORVConfig(g_dir + "/zorvkey.json");
    // The level read from the file is always one the logger takes.
    if (config::sanitiseLogLevel(cfg.LogLevel, "") != cfg.LogLevel) __builtin_trap();
    (void)config::GetCredentials(cfg);
    return 0;
  }
  WriteFile(g_dir + "/env_config.json", content);
  auto envs = oauth::LoadOAuthConfig(g_dir);
  if (!envs.ok()) return 0;
  // The form handed to the sign-in dialog reads back as the same
  // environments.
  auto again = dialog_protocol::EnvironmentsFromJson(json::Json::parse(json::Dump(dialog_protocol::EnvironmentsToJson(*envs))));
  if (!again.ok() || *again != *envs) __builtin_trap();
  return 0;
}
