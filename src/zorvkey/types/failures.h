// Facts about a failure that decide what a host is answered, learned below
// the Context: each is set as an error kind where the fact is learned and
// found through any wrapping with Error::Find. The Context turns them into
// return codes (context/p11_error.h).
#pragma once

#include "common/error.h"

namespace zorv::types {

// The user closed a PIN, one-time-password or approval prompt without an
// answer, or cancelled a choice.
inline constexpr ErrorKind kCancelledByUser{"cancelled by user"};
// The signing platform refused the PIN.
inline constexpr ErrorKind kWrongPIN{"wrong PIN"};
// The signing platform refused the one-time password.
inline constexpr ErrorKind kWrongOTP{"wrong OTP"};

}  // namespace zorv::types
