// What the PIN dialog (pinsheet) answers on its standard output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zorv::dialog_protocol {

// A PIN or one-time password and the number of signatures chosen. The
// dialog writes no error; the module reads one all the same.
struct AuthResult {
  std::string pin;
  std::int64_t num_signatures = 0;  // "numSignatures"
  std::string error;
  bool operator==(const AuthResult&) const = default;
};

// One JSON object; the error texts never repeat the input, which holds the
// PIN.
Result<AuthResult> ParseAuthResult(std::string_view text);
// {"pin", "numSignatures"}, and "error" only when not empty.
std::string WriteAuthResult(const AuthResult& result);

}  // namespace zorv::dialog_protocol
