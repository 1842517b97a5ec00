// Verifies a signature the bridge made with the openssl command line,
// against the signer's certificate.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/subprocess.h"
#include "ferrule/data_hash_extension.h"
#include "ferrule/hash_algorithm_mapping.h"

namespace zorv::ferrule::testing {

// Every agent algorithm name.
inline const std::vector<std::string>& agentAlgorithmNames() {
  // A static inside an inline function is one object for the whole program, built on first use, so
  // callers may keep the reference.
  static const std::vector<std::string> names = {
      "sha1",           "sha256",     "sha384",       "sha512",       "rsa-pss-sha256", "rsa-pss-sha384",
      "rsa-pss-sha512", "ecdsa-sha1", "ecdsa-sha256", "ecdsa-sha384", "ecdsa-sha512"};
  return names;
}

// Drops the signature scheme and keeps the hash, spelled as openssl spells it. The default takes
// the three SHA-512 forms, so a new algorithm with another hash needs a case of its own.
inline const char* hashName(HashAlgorithm a) {
  switch (a) {
    case HashAlgorithm::sha1:
    case HashAlgorithm::ecdsaSha1:
      return "sha1";
    case HashAlgorithm::sha256:
    case HashAlgorithm::rsaPssSha256:
    case HashAlgorithm::ecdsaSha256:
      return "sha256";
    case HashAlgorithm::sha384:
    case HashAlgorithm::rsaPssSha384:
    case HashAlgorithm::ecdsaSha384:
      return "sha384";
    default:
      return "sha512";
  }
}

// Hashes the message with the hash inside the algorithm: ecdsaSha384 gives 48 bytes, as plain
// sha384 does.
inline std::vector<std::uint8_t> digestFor(HashAlgorithm a, std::string_view message) {
  std::vector<std::uint8_t> data(message.begin(), message.end());
  std::string h = hashName(a);
  if (h == "sha1") return sha1(data);
  if (h == "sha256") return sha256(data);
  if (h == "sha384") return sha384(data);
  return sha512(data);
}

// `openssl pkeyutl -verify` of the signature over the digest; the tool's
// output on failure.
inline ::testing::AssertionResult opensslVerifies(const std::filesystem::path& dir, const std::string& certPem,
                                                  HashAlgorithm a, const std::vector<std::uint8_t>& digest,
                                                  const std::vector<std::uint8_t>& signature) {
  // The stream is a temporary and closes at the end of its statement, so the bytes are on disk
  // before openssl gets the path. The names are fixed: a second check in the same directory
  // overwrites the first one's files.
  auto write = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
    auto p = dir / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p.string();
  };
  proc::RunOptions run;
  run.path = "/usr/bin/openssl";
  // With -certin the -inkey argument is the path of a certificate, whose public key is used. The
  // input is already a digest; the digest option names its hash and does not hash again.
  run.args = {"pkeyutl", "-verify", "-certin", "-inkey", certPem, "-in", write("digest.bin", digest), "-sigfile",
              write("signature.bin", signature), "-pkeyopt", std::string("digest:") + hashName(a)};
  // PSS needs the salt length and the mask hash spelled out. The salt is as long as the digest, 48
  // bytes for rsaPssSha384, and a signature made with another length is refused.
  if (isRSAPSS(a)) {
    run.args.insert(run.args.end(), {"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt",
                                     "rsa_pss_saltlen:" + std::to_string(digest.size()), "-pkeyopt",
                                     std::string("rsa_mgf1_md:") + hashName(a)});
  }
  run.merge_stderr = true;
  run.timeout = std::chrono::seconds(30);
  auto result = proc::Run(run);
  if (!result.ok()) return ::testing::AssertionFailure() << "openssl did not run";
  // Both the exit status and the success text are required. As stderr is merged into the output,
  // the failure message carries openssl's own reason.
  if (!result->Success() || result->out.find("Signature Verified Successfully") == std::string::npos) {
    return ::testing::AssertionFailure() << "openssl " << result->StatusText() << ": " << result->out;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zorv::ferrule::testing
