// What the assistant-backed token's client reads from the service: hello,
// handshake and command bodies (plain or wrapped in a JSON string), the
// handshake reply given to the session, and the Base64 and hex helpers.
//
// Input: mode:u8, then the text (the rest).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/support/fuzz_input.h"
#include "ovra/apiclient.h"
#include "platform/syslog/system_log.h"

namespace {
class NoSink : public zorv::platform::syslog::Sink {
 public:
  void write(const zorv::platform::syslog::Entry&) override {}
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zorv::fuzz::LogEverythingNowhere();
  zorv::platform::syslog::setSinkForTesting(std::make_shared<NoSink>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zorv::fuzz::Input in(data, size);
  const int mode = in.Byte() % 3;
  const std::string text(in.Rest());
  switch (mode) {
    case 0:
      try {
        (void)nlohmann::json::parse(QV::APIClientImpl::unwrapReply(text));
      } catch (const nlohmann::json::exception&) {
      }
      break;
    case 1: {
      // A session with a key pair, as after its handshake request.
      QV::APISession session;
      (void)session.handshakeRequest();
      (void)session.exchangeKey(text);
      if (session.keyed()) __builtin_trap();  // no input can key it without the service's keys
      break;
    }
    default:
      (void)QV::Base64::decode(text);
      (void)QV::Base64::decodeStrict(text);
      (void)QV::Misc::hex2bin(text);
      break;
  }
  return 0;
}
