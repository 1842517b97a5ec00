/*
 * Merges the process environment and one env file into a single map of strings, which the getters
 * interpret afresh on each call. The constructor takes the snapshot and nothing changes the map
 * afterwards, so later changes to the environment or the file reach only the library path, which
 * is looked up live first. Numbers and flags that do not parse fall back to 0 or false instead of
 * raising an error.
 */
#include "ferrule/config.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "common/file.h"
#include "common/text.h"
#include "ferrule/constants.h"
#include "ferrule/utf8.h"

extern char** environ;

namespace zorv::ferrule {
namespace {

// Line feed, vertical tab, form feed, carriage return, and in UTF-8 the
// next-line, line-separator and paragraph-separator characters; the length
// of the one at the start of s, else 0.
std::size_t newlineLength(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  // A carriage return and line feed pair counts as two line ends. The empty line this leaves
  // between them is skipped by parseEnvFile.
  if (b(0) >= 0x0A && b(0) <= 0x0D) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && b(1) == 0x85) return 2;
  if (s.size() >= 3 && b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9)) return 3;
  return 0;
}

// Only blanks and tabs: the other white space ends lines here.
std::string_view trimSpacesAndTabs(std::string_view s) { return Trim(s, " \t"); }

}  // namespace

Config& Config::shared() {
  // The instance is never deleted, so the reference stays valid even while static objects are
  // destroyed at exit.
  static Config* instance = new Config();
  return *instance;
}

Config::Config() { loadEnvironment(); }

void Config::loadEnvironment() {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // Splitting at the first equals sign keeps later ones in the value: A=b=c gives A the value
    // b=c.
    env_.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  // Env files are not merged: the first one that gives at least one pair ends the search. One that
  // holds only comments counts as unusable, and the next is tried.
  for (std::string_view candidate : kEnvFileCandidates) {
    auto file = loadEnvFile(std::string(candidate));
    if (!file) continue;
    // The process environment wins over the file.
    for (auto& [key, value] : *file) env_.emplace(key, value);
    return;
  }
}

std::optional<std::map<std::string, std::string>> Config::loadEnvFile(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return std::nullopt;
  return parseEnvFile(*text);
}

std::optional<std::map<std::string, std::string>> Config::parseEnvFile(std::string_view text) {
  if (!isValidUtf8(text)) return std::nullopt;

  // Starting with one empty line means back() is valid before any line end has been seen.
  std::vector<std::string> lines(1);
  for (std::string_view rest = text; !rest.empty();) {
    if (std::size_t n = newlineLength(rest)) {
      lines.emplace_back();
      rest.remove_prefix(n);
    } else {
      lines.back() += rest.front();
      rest.remove_prefix(1);
    }
  }

  std::map<std::string, std::string> out;
  for (const auto& raw : lines) {
    std::string_view line = trimSpacesAndTabs(raw);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    // The line is already trimmed, so a non-empty key begins with a non-blank and a non-empty
    // value ends with one. Neither can become empty when trimmed below.
    if (key.empty() || value.empty()) continue;
    // Within a file the last of several equal keys wins, unlike emplace in loadEnvironment, which
    // keeps the first. Quotes stay part of the value.
    out[std::string(trimSpacesAndTabs(key))] = std::string(trimSpacesAndTabs(value));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string Config::getLibraryPath() const {
  const std::string key(Constants::EnvKeys::libraryPath);
  if (const char* live = std::getenv(key.c_str()); live != nullptr) return live;
  if (auto it = env_.find(key); it != env_.end()) return it->second;
  return "";
}

std::uint64_t Config::getSlotID() const {
  auto it = env_.find("SLOT_ID");
  if (it == env_.end()) return 0;
  std::string_view text = it->second;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A digit must follow the optional plus, so "+-5" and "++5" both give 0.
  if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // from_chars stops at the first non-digit without an error, so "12a" is caught only by comparing
  // end. A number above 64 bits sets ec. Both give 0, which callers cannot tell from a configured
  // slot 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// The value is not trimmed here: "true " from the process environment counts as false, while the
// env file parser has already removed such blanks.
bool Config::shouldLoadPublicKeys() const {
  auto it = env_.find("LOAD_PUBLIC_KEYS");
  if (it == env_.end()) return false;
  // ASCII lowering decides exactly as full lowering would: no other
  // character lowers to the letters of these three words.
  const std::string lowered = ToLowerAscii(it->second);
  return lowered == "true" || lowered == "yes" || lowered == "1";
}

CertificateLoaderConfig Config::createLoaderConfig() const {
  CertificateLoaderConfig config;
  config.libraryPath = getLibraryPath();
  config.slotID = getSlotID();
  config.loadPublicKeys = shouldLoadPublicKeys();
  config.authenticationMode = "Internal Auth";
  config.isTestMode = false;
  return config;
}

}  // namespace zorv::ferrule
