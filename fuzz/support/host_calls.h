// A host's calls into the C entry points, decoded from a fuzz input: object
// search, attribute reads and writes, signing, verification and digests,
// with templates, mechanisms and byte strings carved from the input. Every
// pointer handed over points at a heap block of exactly the length passed
// with it (a host passes truthful lengths); NULL pointers come with any
// length.
//
// One call: an operation below kHostCalls, then its operands:
//   session   u8: 0 first, 1 second, 2 a handle never opened, 3 varint
//   template  count:u8 (0xFF: NULL with count:varint), then per entry
//             type:varint flags:u8 len:varint [value bytes]
//             flags bit0: NULL pValue (len taken as it is)
//   mechanism flags:u8 type:varint, then len:varint [param bytes], or for
//             bit2 a CK_EDDSA_PARAMS: ph:u8 ctx_flags:u8 len:varint
//             [context bytes] (ctx_flags bit0: NULL context, len:varint)
//             flags bit0: NULL mechanism, bit1: NULL pParameter
//   bytes     flags:u8 len:varint [bytes]    bit0: NULL pointer
//   out       flags:u8 len:varint            bit0: NULL buffer, bit1: NULL length
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "zorvkey/abi/marshal.h"
#include "zorvkey/types/pkcs11.h"

namespace zorv::fuzz {

inline constexpr std::size_t kMaxBlock = 1 << 16;
inline constexpr std::size_t kMaxTemplate = 32;

enum HostCall : std::uint8_t {
  kFindObjectsInit,
  kFindObjects,
  kFindObjectsFinal,
  kGetAttributeValue,
  kSetAttributeValue,
  kSignInit,
  kSign,
  kSignUpdate,
  kSignFinal,
  kVerifyInit,
  kVerify,
  kVerifyUpdate,
  kVerifyFinal,
  kDigestInit,
  kDigest,
  kDigestUpdate,
  kDigestFinal,
  kReopenSession,  // u8: which of the two
  kHostCalls
};

// ZORV_FUZZ_TRACE=1 prints each call's result, for reading what an input
// does.
inline CK_RV Traced(const char* call, CK_RV rv) {
  static const bool trace = std::getenv("ZORV_FUZZ_TRACE") != nullptr;
  if (trace) std::fprintf(stderr, "%s -> 0x%lx\n", call, rv);
  return rv;
}

// The host memory of one call; lives until the call returns.
struct HostMemory {
  std::vector<std::unique_ptr<Block>> blocks;

  std::uint8_t* Hold(Block b) {
    blocks.push_back(std::make_unique<Block>(std::move(b)));
    return blocks.back()->data();
  }
};

struct Template {
  std::vector<CK_ATTRIBUTE> attrs;
  bool null = false;
  CK_ULONG null_count = 0;
  CK_ATTRIBUTE* ptr() { return null ? nullptr : attrs.data(); }
  CK_ULONG count() const { return null ? null_count : static_cast<CK_ULONG>(attrs.size()); }
};

// A template; with_values: the host's values (else empty buffers to fill).
inline Template ReadTemplate(Input& in, HostMemory& mem, bool with_values) {
  Template t;
  std::uint8_t n = in.Byte();
  if (n == 0xFF) {
    t.null = true;
    t.null_count = in.Varint();
    return t;
  }
  t.attrs.reserve(n % kMaxTemplate);
  for (std::size_t i = 0; i < n % kMaxTemplate; ++i) {
    CK_ATTRIBUTE a{};
    a.type = in.Varint();
    std::uint8_t flags = in.Byte();
    std::uint64_t len = in.Varint();
    if ((flags & 1) != 0) {
      a.pValue = nullptr;
      a.ulValueLen = len;
    } else {
      std::size_t size = len % (kMaxBlock + 1);
      Block b = with_values ? Block(in.Take(size)) : Block(size);
      a.ulValueLen = b.size();
      a.pValue = mem.Hold(std::move(b));
    }
    t.attrs.push_back(a);
  }
  return t;
}

struct Mechanism {
  CK_MECHANISM m{};
  bool null = false;
  CK_MECHANISM* ptr() { return null ? nullptr : &m; }
};

inline Mechanism ReadMechanism(Input& in, HostMemory& mem) {
  Mechanism out;
  std::uint8_t flags = in.Byte();
  out.null = (flags & 1) != 0;
  out.m.mechanism = in.Varint();
  if ((flags & 4) != 0) {
    auto* p = reinterpret_cast<abi::CkEddsaParams*>(mem.Hold(Block(sizeof(abi::CkEddsaParams))));
    p->phFlag = in.Byte();
    std::uint8_t ctx_flags = in.Byte();
    Bytes ctx = in.Chunk();
    if ((ctx_flags & 1) != 0) {
      p->pContextData = nullptr;
      p->ulContextDataLen = in.Varint();
    } else {
      p->ulContextDataLen = ctx.size();
      p->pContextData = mem.Hold(Block(ctx));
    }
    out.m.pParameter = p;
    out.m.ulParameterLen = sizeof(abi::CkEddsaParams);
    return out;
  }
  std::uint64_t len = in.Varint();
  if ((flags & 2) != 0) {
    out.m.pParameter = nullptr;
    out.m.ulParameterLen = len;
  } else {
    Block b(in.Take(len % (kMaxBlock + 1)));
    out.m.ulParameterLen = b.size();
    out.m.pParameter = mem.Hold(std::move(b));
  }
  return out;
}

struct HostBytes {
  CK_BYTE* p = nullptr;
  CK_ULONG len = 0;
};

inline HostBytes ReadBytes(Input& in, HostMemory& mem) {
  std::uint8_t flags = in.Byte();
  std::uint64_t len = in.Varint();
  if ((flags & 1) != 0) return HostBytes{nullptr, len};
  Block b(in.Take(len % (kMaxBlock + 1)));
  HostBytes out{nullptr, b.size()};
  out.p = mem.Hold(std::move(b));
  return out;
}

struct Out {
  CK_BYTE* buf = nullptr;
  CK_ULONG len = 0;
  CK_ULONG given = 0;
  bool null_len = false;
  CK_ULONG* len_ptr() { return null_len ? nullptr : &len; }
};

inline Out ReadOut(Input& in, HostMemory& mem) {
  Out o;
  std::uint8_t flags = in.Byte();
  std::uint64_t len = in.Varint();
  o.null_len = (flags & 2) != 0;
  if ((flags & 1) != 0) {
    o.len = len;
  } else {
    o.len = len % (kMaxBlock + 1);
    o.buf = mem.Hold(Block(o.len));
  }
  o.given = o.len;
  return o;
}

// A result written into a host buffer must fit the buffer it was given.
inline void CheckOut(CK_RV rv, const Out& o) {
  if (rv == CKR_OK && o.buf != nullptr && !o.null_len && o.len > o.given) __builtin_trap();
}

// Two sessions open for the whole input; either may be reopened.
class Sessions {
 public:
  void OpenAll() {
    for (auto& h : open_) Open(h);
  }
  void Reopen(std::size_t k) {
    if (open_[k] != 0) (void)Traced("C_CloseSession", C_CloseSession(open_[k]));
    open_[k] = 0;
    Open(open_[k]);
  }
  CK_SESSION_HANDLE Pick(Input& in) {
    switch (in.Byte() % 4) {
      case 0: return open_[0];
      case 1: return open_[1];
      case 2: return 0x7FFFFFF0;
      default: return in.Varint();
    }
  }

 private:
  static void Open(CK_SESSION_HANDLE& h) {
    (void)Traced("C_OpenSession", C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
  }
  CK_SESSION_HANDLE open_[2] = {0, 0};
};

// One host call; op below kHostCalls.
inline void CallHost(std::uint8_t op, Input& in, Sessions& s) {
  HostMemory mem;
  switch (op) {
    case kFindObjectsInit: {
      CK_SESSION_HANDLE h = s.Pick(in);
      Template t = ReadTemplate(in, mem, true);
      (void)Traced("C_FindObjectsInit", C_FindObjectsInit(h, t.ptr(), t.count()));
      break;
    }
    case kFindObjects: {
      CK_SESSION_HANDLE h = s.Pick(in);
      std::uint8_t flags = in.Byte();
      CK_ULONG max = in.Varint();
      CK_OBJECT_HANDLE* list = nullptr;
      if ((flags & 1) == 0) {
        max %= 1024;
        list = reinterpret_cast<CK_OBJECT_HANDLE*>(mem.Hold(Block(max * sizeof(CK_OBJECT_HANDLE))));
      }
      CK_ULONG count = 0;
      CK_RV rv = Traced("C_FindObjects", C_FindObjects(h, list, max, (flags & 2) != 0 ? nullptr : &count));
      if (rv == CKR_OK && count > max) __builtin_trap();
      break;
    }
    case kFindObjectsFinal: (void)Traced("C_FindObjectsFinal", C_FindObjectsFinal(s.Pick(in))); break;
    case kGetAttributeValue: {
      CK_SESSION_HANDLE h = s.Pick(in);
      CK_OBJECT_HANDLE o = in.Varint();
      Template t = ReadTemplate(in, mem, false);
      std::vector<CK_ULONG> given;
      for (const auto& a : t.attrs) given.push_back(a.pValue == nullptr ? 0 : a.ulValueLen);
      CK_RV rv = Traced("C_GetAttributeValue", C_GetAttributeValue(h, o, t.ptr(), t.count()));
      // A value reported as delivered fits the buffer it went into.
      if (rv == CKR_OK) {
        for (std::size_t i = 0; i < t.attrs.size(); ++i) {
          if (t.attrs[i].pValue != nullptr && t.attrs[i].ulValueLen > given[i]) __builtin_trap();
        }
      }
      break;
    }
    case kSetAttributeValue: {
      CK_SESSION_HANDLE h = s.Pick(in);
      CK_OBJECT_HANDLE o = in.Varint();
      Template t = ReadTemplate(in, mem, true);
      (void)Traced("C_SetAttributeValue", C_SetAttributeValue(h, o, t.ptr(), t.count()));
      break;
    }
    case kSignInit: {
      CK_SESSION_HANDLE h = s.Pick(in);
      Mechanism m = ReadMechanism(in, mem);
      CK_OBJECT_HANDLE key = in.Varint();
      (void)Traced("C_SignInit", C_SignInit(h, m.ptr(), key));
      break;
    }
    case kSign: {
      CK_SESSION_HANDLE h = s.Pick(in);
      HostBytes d = ReadBytes(in, mem);
      Out o = ReadOut(in, mem);
      CheckOut(Traced("C_Sign", C_Sign(h, d.p, d.len, o.buf, o.len_ptr())), o);
      break;
    }
    case kSignUpdate: {
      CK_SESSION_HANDLE h = s.Pick(in);
      HostBytes d = ReadBytes(in, mem);
      (void)Traced("C_SignUpdate", C_SignUpdate(h, d.p, d.len));
      break;
    }
    case kSignFinal: {
      CK_SESSION_HANDLE h = s.Pick(in);
      Out o = ReadOut(in, mem);
      CheckOut(Traced("C_SignFinal", C_SignFinal(h, o.buf, o.len_ptr())), o);
      break;
    }
    case kVerifyInit: {
      CK_SESSION_HANDLE h = s.Pick(in);
      Mechanism m = ReadMechanism(in, mem);
      CK_OBJECT_HANDLE key = in.Varint();
      (void)Traced("C_VerifyInit", C_VerifyInit(h, m.ptr(), key));
      break;
    }
    case kVerify: {
      CK_SESSION_HANDLE h = s.Pick(in);
      HostBytes d = ReadBytes(in, mem);
      HostBytes sig = ReadBytes(in, mem);
      (void)Traced("C_Verify", C_Verify(h, d.p, d.len, sig.p, sig.len));
      break;
    }
    case kVerifyUpdate: {
      CK_SESSION_HANDLE h = s.Pick(in);
      HostBytes d = ReadBytes(in, mem);
      (void)Traced("C_VerifyUpdate", C_VerifyUpdate(h, d.p, d.len));
      break;
    }
    case kVerifyFinal: {
      CK_SESSION_HANDLE h = s.Pick(in);
      HostBytes sig = ReadBytes(in, mem);
      (void)Traced("C_VerifyFinal", C_VerifyFinal(h, sig.p, sig.len));
      break;
    }
    case kDigestInit: {
      CK_SESSION_HANDLE h = s.Pick(in);
      Mechanism m = ReadMechanism(in, mem);
      (void)Traced("C_DigestInit", C_DigestInit(h, m.ptr()));
      break;
    }
    case kDigest: {
      CK_SESSION_HANDLE h = s.Pick(in);
      HostBytes d = ReadBytes(in, mem);
      Out o = ReadOut(in, mem);
      CheckOut(Traced("C_Digest", C_Digest(h, d.p, d.len, o.buf, o.len_ptr())), o);
      break;
    }
    case kDigestUpdate: {
      CK_SESSION_HANDLE h = s.Pick(in);
      HostBytes d = ReadBytes(in, mem);
      (void)Traced("C_DigestUpdate", C_DigestUpdate(h, d.p, d.len));
      break;
    }
    case kDigestFinal: {
      CK_SESSION_HANDLE h = s.Pick(in);
      Out o = ReadOut(in, mem);
      CheckOut(Traced("C_DigestFinal", C_DigestFinal(h, o.buf, o.len_ptr())), o);
      break;
    }
    default: s.Reopen(in.Byte() & 1); break;
  }
}

// Runs the rest of the input between C_Initialize and C_Finalize. script
// is given every operation at or above kHostCalls.
template <class Script>
void RunHost(Input& in, std::uint8_t ops, Script&& script) {
  if (C_Initialize(nullptr) != CKR_OK) __builtin_trap();
  Sessions s;
  s.OpenAll();
  while (!in.Empty()) {
    std::uint8_t op = in.Byte() % ops;
    if (op < kHostCalls) {
      CallHost(op, in, s);
    } else {
      script(op, in);
    }
  }
  (void)C_CloseAllSessions(0);
  if (C_Finalize(nullptr) != CKR_OK) __builtin_trap();
}

}  // namespace zorv::fuzz
