// Drives the assistant client for the tests: one operation against the
// service on localhost:8900, its outcome as one JSON line.
//
//   ovra_probe handshake
//   ovra_probe command JSON
//   ovra_probe certificates
//   ovra_probe sign TOKEN CERT SIGALGO FORMAT DATAB64 OPTIONS
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "ovra/apiclient.h"

namespace {

using nlohmann::json;

// Returns 64, without printing, for a missing or unusable operation. Otherwise it returns 0 even
// when the client threw: failures appear as "create_error" or "exception" in the JSON, so the
// caller has to read the output and not just the exit code.
int Run(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string op = argv[1];
  json out;
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<QV::APIClientImpl> client;
  try {
    client = QV::APIClientImpl::create(QV::kLivenessTimeoutMs);
  } catch (const std::exception& e) {
    out["create_error"] = e.what();
  }
  // Measured after the try block, so a failed attempt reports its duration too.
  out["create_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (client) {
    // These fields are filled for the handshake operation as well, which needs no further request.
    out["keyed"] = client->session().keyed();
    out["session_id"] = client->session().sessionId();
    out["client_nonce"] = client->session().clientNonce();
    try {
      // argc includes the program and the operation, so one parameter makes 3 and the six of sign
      // make 8. A wrong count falls through to the last branch.
      if (op == "command" && argc == 3) {
        auto request = QV::APIRequest::create("localhost", "8900", "POST", "http", "/api/v1/request");
        request.body = argv[2];
        QV::APIResponse r = client->transmit(request);
        out["status"] = r.statusCode;
        out["body"] = r.body;
      } else if (op == "certificates") {
        json mids = json::array();
        for (const auto& c : client->getCertificates()) mids.push_back(c.mid);
        out["mids"] = mids;
      } else if (op == "sign" && argc == 8) {
        out["result"] = client->sign(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7]);
      } else if (op != "handshake") {
        return 64;
      }
    } catch (const QV::APIException& e) {
      out["exception"] = e.message();
    } catch (const std::exception& e) {
      out["exception"] = e.what();
    }
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
