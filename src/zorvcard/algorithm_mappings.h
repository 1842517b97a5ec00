// The system signature algorithms the token signs with, and the agent's
// name for each: 22 rows whose order is part of the behaviour.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "platform/ctk/types.h"

namespace zorv::zorvcard {

struct AlgorithmMapping {
  platform::ctk::SystemAlgorithm algorithm;
  std::string_view agentName;
};

// PKCS#1 v1.5, then PSS, then ECDSA; in each, the digest forms before the
// message forms, SHA-256, SHA-384, SHA-512, then SHA-1 (PSS has none).
std::span<const AlgorithmMapping> algorithmMappings();

// The agent name of the first row that is the request's target. The target
// is what the data was formed for; the algorithms a converted request came
// from would name a digest algorithm for a whole message, or the reverse.
std::optional<std::string_view> agentAlgorithmName(const platform::ctk::KeyAlgorithm& algorithm);

// The three families the support check asks about, in its order.
enum class SignatureFamily { rsaPkcs1, rsaPss, ecdsa };
std::span<const platform::ctk::SystemAlgorithm> familyAlgorithms(SignatureFamily family);

}  // namespace zorv::zorvcard
