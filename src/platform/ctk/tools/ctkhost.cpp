// ctkhost: plays an application and the system's token service for one
// request: loads the token plug-in of a token configuration and drives it.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/ctk/host.h"
#include "platform/ctk/tools/args.h"

namespace {

namespace ctk = zorv::platform::ctk;

// The exit statuses listed at the end repeat the values of Exit below; change both together.
constexpr const char* kUsage =
    "usage: ctkhost [--store DIR] [--driver CLASS_ID] [--plugin PATH] COMMAND --instance ID KEY [options]\n"
    "  sign     KEY --alg NAME [--used NAME]... --in FILE --out FILE [--no-check]\n"
    "  decrypt  KEY --alg NAME [--used NAME]... --in FILE --out FILE [--no-check]\n"
    "  supports KEY --op OPERATION --alg NAME [--used NAME]...\n"
    "KEY is --key TEXT, --key-number N or --key-hex HEX. FILE '-' is standard input or output.\n"
    "NAME is a system algorithm with or without its kSecKeyAlgorithm prefix; OPERATION is\n"
    "none, readData, signData, decryptData or performKeyExchange (or read, sign, decrypt, keyexchange).\n"
    "Exit status: 0 done, 1 set-up failed, 2 token error, 3 not supported, 4 not permitted,\n"
    "5 the plug-in threw, 64 usage.\n";

// Scripts see these numbers as the process status. The last name carries its number because kUsage
// is already the help text.
enum Exit { kOk = 0, kSetup = 1, kTokenError = 2, kNotSupported = 3, kNotPermitted = 4, kFault = 5, kUsage64 = 64 };

int Usage(const std::string& why) {
  if (!why.empty()) std::cerr << "ctkhost: " << why << "\n";
  std::cerr << kUsage;
  return kUsage64;
}

int Fail(int status, const std::string& why) {
  std::cerr << "ctkhost: " << why << "\n";
  return status;
}

// Reads the whole input as raw bytes. nullopt means the file could not be opened; an empty input
// is a valid result with zero bytes.
std::optional<zorv::Bytes> ReadInput(const std::string& path, std::string* error) {
  std::string data;
  if (path == "-") {
    data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      return std::nullopt;
    }
    std::ostringstream s;
    // Streaming an empty file sets the fail bit on s, but s.str() is still the empty string, so s
    // needs no check.
    s << in.rdbuf();
    data = s.str();
  }
  return zorv::ToBytes(data);
}

// Writes the bytes exactly as given, with no newline added. A file is truncated first, so earlier
// contents are lost once this is called.
bool WriteOutput(const std::string& path, const zorv::Bytes& data, std::string* error) {
  if (path == "-") {
    std::cout.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    std::cout.flush();
    return bool(std::cout);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Closing before the test forces buffered bytes out, so a late write failure shows in the stream
  // state. The one test below covers a failed open, write or close.
  out.close();
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

// The option chosen decides the kind of id, not just its value: --key 5 makes the text "5",
// --key-number 5 the number 5 and --key-hex 05 one byte. The kinds do not compare equal, so the
// caller must pick the one the token's items use.
std::optional<ctk::ObjectId> KeyFrom(const zorv::platform::ctk::tools::Args& args, std::string* error) {
  // Counts options, not occurrences: One returns the last value, so "--key a --key b" counts as
  // one and means "b". An empty --key still counts as given.
  int given = (args.One("key") ? 1 : 0) + (args.One("key-number") ? 1 : 0) + (args.One("key-hex") ? 1 : 0);
  if (given != 1) {
    *error = "give exactly one of --key, --key-number, --key-hex";
    return std::nullopt;
  }
  if (auto k = args.One("key")) return ctk::ObjectId(*k);
  if (auto n = args.One("key-number")) {
    char* end = nullptr;
    // strtoll reports overflow only through errno and never clears it, so an old value would
    // otherwise reject a good number.
    errno = 0;
    long long v = std::strtoll(n->c_str(), &end, 10);
    // Each test catches a different input: "" stops at its own terminator and would pass as 0,
    // "12x" stops at the "x", and a number beyond 64 bits sets errno.
    if (n->empty() || *end != '\0' || errno != 0) {
      *error = "--key-number is not a whole number: " + *n;
      return std::nullopt;
    }
    return ctk::ObjectId(static_cast<std::int64_t>(v));
  }
  // Exactly one option was given and the other two have returned, so this value is present.
  auto bytes = zorv::HexDecode(*args.One("key-hex"));
  if (!bytes) {
    *error = "--key-hex is not hex";
    return std::nullopt;
  }
  return ctk::ObjectId(std::move(*bytes));
}

// Builds the request's algorithm from one --alg, the target, and any number of --used names. Those
// keep their command-line order and duplicates; one unknown name fails the whole request.
std::optional<ctk::KeyAlgorithm> AlgorithmFrom(const zorv::platform::ctk::tools::Args& args, std::string* error) {
  auto name = args.One("alg");
  if (!name) {
    *error = "--alg is missing";
    return std::nullopt;
  }
  auto target = ctk::ParseAlgorithm(*name);
  if (!target) {
    *error = "unknown algorithm " + *name;
    return std::nullopt;
  }
  std::vector<ctk::SystemAlgorithm> used;
  for (const auto& u : args.All("used")) {
    auto a = ctk::ParseAlgorithm(u);
    if (!a) {
      *error = "unknown algorithm " + u;
      return std::nullopt;
    }
    used.push_back(*a);
  }
  return ctk::KeyAlgorithm(*target, std::move(used));
}

// Checks the command line before it opens the store or the host, so a usage mistake returns 64
// without reaching a plug-in. Input is also read first, and an unreadable file counts as failed
// set-up.
int Run(int argc, char** argv) {
  std::string error;
  auto args = zorv::platform::ctk::tools::ParseArgs(
      argc, argv,
      {"store", "driver", "plugin", "instance", "key", "key-number", "key-hex", "alg", "used", "op", "in", "out"},
      {"no-check", "help"}, &error);
  if (!args) return Usage(error);
  if (args->Flag("help")) {
    std::cout << kUsage;
    return kOk;
  }
  // Operands have no place here: the key and files are all options, so "sign foo" is refused as
  // two words.
  if (args->words.size() != 1) return Usage(args->words.empty() ? "no command" : "one command only");
  const std::string command = args->words[0];
  if (command != "sign" && command != "decrypt" && command != "supports") return Usage("unknown command " + command);

  auto instance = args->One("instance");
  if (!instance) return Usage("--instance is missing");
  auto key = KeyFrom(*args, &error);
  if (!key) return Usage(error);
  auto algorithm = AlgorithmFrom(*args, &error);
  if (!algorithm) return Usage(error);
  // Just one of these two is filled: op for supports, input for sign and decrypt. The unchecked
  // dereferences further down rely on the same split by command.
  std::optional<ctk::TokenOperation> op;
  std::optional<zorv::Bytes> input;
  if (command == "supports") {
    auto name = args->One("op");
    if (!name) return Usage("--op is missing");
    op = ctk::ParseOperation(*name);
    if (!op) return Usage("unknown operation " + *name);
  } else {
    if (!args->One("in") || !args->One("out")) return Usage("--in and --out are needed");
    input = ReadInput(*args->One("in"), &error);
    if (!input) return Fail(kSetup, error);
  }

  auto store = args->One("store") ? ctk::ConfigurationStore::Open(*args->One("store"))
                                  : ctk::ConfigurationStore::OpenDefault();
  if (!store.ok()) return Fail(kSetup, store.error().Message());
  ctk::HostOptions options;
  options.instance_id = *instance;
  options.class_id = args->One("driver");
  options.plugin_path = args->One("plugin");
  auto host = ctk::TokenHost::Open(*store, options);
  if (!host.ok()) return Fail(kSetup, host.error().Message());

  if (command == "supports") {
    std::string fault;
    // fault separates a plug-in failure from a plain "no". With fault empty, both answers exit
    // with 0 and the caller reads "true" or "false" from standard output; status 3 is kept for
    // sign and decrypt.
    bool yes = (*host)->Supports(*op, *key, *algorithm, &fault);
    if (!fault.empty()) return Fail(kFault, fault);
    std::cout << (yes ? "true" : "false") << "\n";
    return kOk;
  }

  bool check = !args->Flag("no-check");
  // supports has already returned, so anything other than sign is decrypt here.
  ctk::OperationOutcome outcome = command == "sign" ? (*host)->Sign(*input, *key, *algorithm, check)
                                                    : (*host)->Decrypt(*input, *key, *algorithm, check);
  // Warnings are printed for every outcome, and to standard error, so that with "--out -" standard
  // output holds nothing but the result bytes.
  for (const auto& note : outcome.notes) std::cerr << "ctkhost: warning: " << note << "\n";
  switch (outcome.kind) {
    case ctk::OperationOutcome::Kind::kDone:
      // The output file is opened only for a finished operation, so a refused or failed one leaves
      // an existing file as it was.
      if (!WriteOutput(*args->One("out"), outcome.output, &error)) return Fail(kSetup, error);
      return kOk;
    case ctk::OperationOutcome::Kind::kTokenError:
      return Fail(kTokenError, outcome.message);
    case ctk::OperationOutcome::Kind::kNotSupported:
      return Fail(kNotSupported, outcome.message);
    case ctk::OperationOutcome::Kind::kNotPermitted:
      return Fail(kNotPermitted, outcome.message);
    case ctk::OperationOutcome::Kind::kPluginFault:
      return Fail(kFault, outcome.message);
  }
  // Reached only when kind holds a value outside the cases above; it is reported as a fault rather
  // than as success.
  return kFault;
}

}  // namespace

int main(int argc, char** argv) {
  // Run's locals, the host and the store among them, are destroyed when it returns, before the
  // exit below.
  int status = Run(argc, argv);
  // _Exit flushes no stream buffers, so output still held by cout or stdio would be lost without
  // these two calls.
  std::cout.flush();
  std::fflush(stdout);
  // The plug-in's threads may still run: leave without tearing down static
  // objects under them.
  ::_Exit(status);
}
