/*
 * Turns the positional arguments into a TokenInfo, then that into the JSON for the page and the
 * window's height. The mode decides which position means what. A missing or malformed option
 * raises no error but falls back to 0, true or empty text.
 */
#include "dialogs/pinsheet/token_info.h"

#include <charconv>

namespace zorv::pinsheet {

std::int64_t positiveInt(const std::vector<std::string>& options, std::size_t index) {
  if (index >= options.size()) return 0;
  std::string_view text = options[index];
  // from_chars takes no plus sign, so one is removed here: "+5" gives 5, "++5" gives 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return 0;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12a" stops after 12 and gives 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value > 0 ? value : 0;
}

bool boolArg(const std::vector<std::string>& options, std::size_t index) {
  if (index >= options.size()) return true;
  const std::string& v = options[index];
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return true;
}

TokenInfo parseTokenInfo(const std::vector<std::string>& args) {
  TokenInfo info;
  info.mode = args.size() > 0 ? args[0] : "";
  info.label = args.size() > 1 ? args[1] : "";
  // o[0] is the third argument; with fewer than two, begin() + 2 would lie past the end.
  std::vector<std::string> o(args.size() > 2 ? args.begin() + 2 : args.end(), args.end());
  if (info.mode == "info") {
    info.sadExpiresIn = positiveInt(o, 0);
    info.maxSignatures = 1;
  } else if (info.mode == "input") {
    info.sadExpiresIn = positiveInt(o, 0);
    info.promptType = o.size() > 1 ? o[1] : "";
    info.maxSignatures = positiveInt(o, 2);
    info.showNumSignatures = boolArg(o, 3);
    info.defaultNumSignatures = positiveInt(o, 4);
    info.showSadValidity = boolArg(o, 5);
  } else {
    // Modes other than "info" and "input" land here, and the order differs from "input": options 5
    // 300 mean 5 signatures and expiry 300 here, but expiry 5 and prompt type "300" there.
    info.maxSignatures = positiveInt(o, 0);
    info.sadExpiresIn = positiveInt(o, 1);
    info.showNumSignatures = boolArg(o, 2);
    info.defaultNumSignatures = positiveInt(o, 3);
    info.showSadValidity = boolArg(o, 4);
  }
  return info;
}

json::OrderedJson TokenInfoJson(const TokenInfo& info) {
  json::OrderedJson j;
  j["mode"] = info.mode;
  j["label"] = info.label;
  j["manufacturer"] = info.manufacturer;
  j["maxSignatures"] = info.maxSignatures;
  j["sadExpiresIn"] = info.sadExpiresIn;
  j["showNumSignatures"] = info.showNumSignatures;
  j["showSadValidity"] = info.showSadValidity;
  j["promptType"] = info.promptType;
  j["defaultNumSignatures"] = info.defaultNumSignatures;
  return j;
}

int WindowHeight(const TokenInfo& info) {
  if (info.mode == "authorize" || (info.mode == "input" && !info.promptType.empty())) return 480;
  if (info.mode == "info") return 440;
  return 420;
}

}  // namespace zorv::pinsheet
