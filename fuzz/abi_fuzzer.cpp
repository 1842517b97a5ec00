// The C entry points driven as a host drives them (see host_calls.h), on
// a service that answers whatever the input scripts: attributes of every
// value kind, handle lists, signatures and platform errors.
//
// Input: a sequence of host calls and service scripts, each an operation
// byte and its operands. Scripts (operations from kHostCalls on):
//   attributes  mode:u8 (0 one per known requested type, 1 the list as it
//               is, 2 a failure) count:u8, then type:varint valid:u8 value
//   handles     count:u8 (0xFF a failure), then handle:varint each
//   signature   kind:u8: 0 bytes:len+bytes, 1 an error text, 2 a platform
//               error status:varint body:len+bytes
//   value       kind:u8 then: 1 varint, 2 varint (signed), 3 u64 bits of a
//               double, 4 u8, 5/6 len:varint bytes, 7 ns:varint
//               offset:varint
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/support/host_calls.h"
#include "support/fake_service.h"
#include "zorvkey/abi/module.h"
#include "zorvkey/accounts/commands.h"
#include "zorvkey/remote/client.h"
#include "zorvkey/types/pkcs11.h"

namespace zorv::fuzz {
namespace {

constexpr std::size_t kMaxReply = 64;

enum ScriptOp : std::uint8_t { kReplyAttributes = kHostCalls, kReplyHandles, kReplySignature, kOps };

// What the service answers, as scripted by the input.
struct Script {
  enum class AttrMode { kPerType, kVerbatim, kFail } attr_mode = AttrMode::kPerType;
  std::vector<types::Attribute> attrs;
  bool handles_fail = false;
  std::vector<CK_OBJECT_HANDLE> handles;
  enum class SignKind { kBytes, kError, kPlatformError } sign_kind = SignKind::kBytes;
  Bytes signature{1, 2, 3};
  std::string error_text;
  std::int64_t error_status = 0;
};

Script g_script;

std::shared_ptr<testing::FakeService> NewService() {
  auto svc = std::make_shared<testing::FakeService>();
  svc->get_attributes = [](CK_OBJECT_HANDLE, const std::vector<CK_ATTRIBUTE_TYPE>& wanted)
      -> Result<std::vector<types::Attribute>> {
    switch (g_script.attr_mode) {
      case Script::AttrMode::kFail:
        return Error("database_error sql: no such table");
      case Script::AttrMode::kVerbatim:
        return g_script.attrs;
      case Script::AttrMode::kPerType:
        break;
    }
    // One per requested type the table knows, as the store answers.
    std::vector<types::Attribute> out;
    for (CK_ATTRIBUTE_TYPE t : wanted) {
      if (types::FindAttributeType(t) == nullptr) continue;
      types::Attribute a{t, {}, false};
      for (const auto& s : g_script.attrs) {
        if (s.Type == t) {
          a = s;
          break;
        }
      }
      out.push_back(std::move(a));
    }
    return out;
  };
  svc->get_handles = [](const std::vector<types::Attribute>&) -> Result<std::vector<CK_OBJECT_HANDLE>> {
    if (g_script.handles_fail) return Error("database_error sql: database is locked");
    return g_script.handles;
  };
  svc->sign = [](CK_OBJECT_HANDLE, const Bytes&, const types::CkMechanism&) -> Result<Bytes> {
    switch (g_script.sign_kind) {
      case Script::SignKind::kBytes:
        return g_script.signature;
      case Script::SignKind::kError:
        return Error(g_script.error_text);
      case Script::SignKind::kPlatformError:
        return Error::Wrap("failed to authorize signing",
                           remote::clientError(g_script.error_status, g_script.error_text));
    }
    return Error("unreachable");
  };
  return svc;
}

types::AttrValue ReadValue(Input& in) {
  switch (in.Byte() % 8) {
    case 1: return in.Varint();
    case 2: return static_cast<std::int64_t>(in.Varint());
    case 3: {
      std::uint64_t bits = in.Varint();
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case 4: return in.Byte() != 0;
    case 5: return in.Text();
    case 6: return in.Chunk();
    case 7: {
      types::DateTime t;
      t.time = std::chrono::system_clock::time_point(
          std::chrono::system_clock::duration(static_cast<std::int64_t>(in.Varint())));
      // The store writes offsets of at most 99:59 either way.
      t.offset_minutes = static_cast<int>(in.Varint() % 11999) - 5999;
      return t;
    }
    default: return std::monostate{};
  }
}

void ReadReplyAttrs(Input& in) {
  std::uint8_t mode = in.Byte();
  g_script.attr_mode = mode % 3 == 0   ? Script::AttrMode::kPerType
                       : mode % 3 == 1 ? Script::AttrMode::kVerbatim
                                       : Script::AttrMode::kFail;
  g_script.attrs.clear();
  std::size_t n = in.Byte() % kMaxReply;
  for (std::size_t i = 0; i < n; ++i) {
    types::Attribute a;
    a.Type = in.Varint();
    a.Valid = (in.Byte() & 1) != 0;
    a.V = ReadValue(in);
    g_script.attrs.push_back(std::move(a));
  }
}

void ReadReplyHandles(Input& in) {
  std::uint8_t n = in.Byte();
  g_script.handles_fail = n == 0xFF;
  g_script.handles.clear();
  for (std::size_t i = 0; i < n % kMaxReply; ++i) g_script.handles.push_back(in.Varint());
}

void ReadReplySign(Input& in) {
  switch (in.Byte() % 3) {
    case 0:
      g_script.sign_kind = Script::SignKind::kBytes;
      g_script.signature = in.Chunk();
      break;
    case 1:
      g_script.sign_kind = Script::SignKind::kError;
      g_script.error_text = in.Text();
      break;
    default:
      g_script.sign_kind = Script::SignKind::kPlatformError;
      g_script.error_status = static_cast<std::int64_t>(in.Varint());
      g_script.error_text = in.Text();
      break;
  }
}

}  // namespace
}  // namespace zorv::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace zorv;
  fuzz::LogEverythingNowhere();
  auto svc = fuzz::NewService();
  abi::SetAssemblerForTesting([svc]() -> Result<std::shared_ptr<context::Context>> {
    return std::make_shared<context::Context>(
        svc, accounts::NewAccountCommands(svc, std::make_shared<testing::FakeTokenManager>()), nullptr, nullptr);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv::fuzz;
  g_script = Script{};
  Input input(data, size);
  RunHost(input, kOps, [](std::uint8_t op, Input& in) {
    switch (op) {
      case kReplyAttributes: ReadReplyAttrs(in); break;
      case kReplyHandles: ReadReplyHandles(in); break;
      default: ReadReplySign(in); break;
    }
  });
  return 0;
}
