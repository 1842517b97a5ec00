// What pinsheet shows, read from its command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"

namespace zorv::pinsheet {

struct TokenInfo {
  std::string mode;
  std::string label;
  std::string manufacturer = "Velkor Inc.";
  std::int64_t maxSignatures = 0;
  std::int64_t sadExpiresIn = 0;
  bool showNumSignatures = true;
  bool showSadValidity = true;
  std::string promptType;
  std::int64_t defaultNumSignatures = 0;
};

// A decimal integer with optional sign; missing, malformed, out of range,
// 0 or negative all give 0.
std::int64_t positiveInt(const std::vector<std::string>& options, std::size_t index);
// "1", "t", "T", "TRUE", "true", "True" → true; "0", "f", "F", "FALSE",
// "false", "False" → false; missing or anything else → true.
bool boolArg(const std::vector<std::string>& options, std::size_t index);

// args: the mode, the label and the mode's positional options (the
// program path not included); at least two.
TokenInfo parseTokenInfo(const std::vector<std::string>& args);

json::OrderedJson TokenInfoJson(const TokenInfo& info);

// 480 for "authorize" and for "input" with a prompt type, 440 for "info",
// 420 otherwise.
int WindowHeight(const TokenInfo& info);

}  // namespace zorv::pinsheet
