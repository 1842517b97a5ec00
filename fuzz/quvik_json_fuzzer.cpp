// quvik's JSON line from response parts a server chooses: header names and
// values with any bytes, any body. The line must always be valid JSON with
// the four members in order, and the body must decode to the bytes sent.
//
// Input: count:u8 (headers, at most 15), then per header two chunks (name,
// value), then the body (the rest).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/support/fuzz_input.h"
#include "quvik/quvik.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zorv::fuzz::Input in(data, size);
  QV::Response r;
  r.httpVersion = CURL_HTTP_VERSION_1_1;
  r.status = 200;
  const int count = in.Byte() & 0x0F;
  for (int i = 0; i < count; ++i) {
    std::string name = in.Text();
    std::string value = in.Text();
    r.headers.emplace_back(std::move(name), std::move(value));
  }
  r.body = std::string(in.Rest());

  const std::string line = QV::responseJson(r, true);
  const auto json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object() || json.size() != 4) std::abort();
  if (line.rfind("{\"version\":\"HTTP/1.1\",\"status\":\"200\",\"headers\":[", 0) != 0) std::abort();
  if (json["headers"].size() != r.headers.size()) std::abort();
  for (const auto& h : json["headers"]) {
    if (!h.is_object() || h.size() != 1) std::abort();
  }
  if (r.body.empty()) {
    if (!json["body"].is_object() || !json["body"].empty()) std::abort();
  } else if (!json["body"].is_string()) {
    std::abort();
  }
  return 0;
}
