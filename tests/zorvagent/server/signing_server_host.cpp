// A small host for the signing server, for the benchmark and for trying
// the server by hand: the agent's start-up will do the same.
//
//   agentserver_host --module PATH [--lazy] [--port N]
//   agentserver_host --module PATH --direct N --credential ID --algorithm NAME
//
// Loads and initialises the module through the bridge (with --lazy it only
// gives the server the path, and the first signature loads it), starts the
// server with the limits of the environment, prints "listening PORT" once it
// listens and runs until SIGINT or SIGTERM. With --direct it serves nothing:
// it signs N times through the bridge alone (a SHA-256 digest) and prints
// {"seconds": total}, the benchmark's comparison.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ferrule/pkcs11_bridge.h"
#include "zorvagent/server/signing_http_server.h"

int main(int argc, char** argv) {
  std::string module;
  bool lazy = false;
  int port = 19847;
  long direct = 0;
  std::string credential, algorithm;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--module" && i + 1 < argc) {
      module = argv[++i];
    } else if (a == "--lazy") {
      lazy = true;
    } else if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--direct" && i + 1 < argc) {
      direct = std::atol(argv[++i]);
    } else if (a == "--credential" && i + 1 < argc) {
      credential = argv[++i];
    } else if (a == "--algorithm" && i + 1 < argc) {
      algorithm = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s --module PATH [--lazy] [--port N]\n", argv[0]);
      return 2;
    }
  }
  if (module.empty() || port < 0 || port > 65535) {
    std::fprintf(stderr, "usage: %s --module PATH [--lazy] [--port N]\n", argv[0]);
    return 2;
  }
  // Signals are read in one place, before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto& bridge = zorv::ferrule::PKCS11Bridge::shared();
  if (!lazy) {
    try {
      bridge.loadLibrary(module);
      bridge.initialize();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "module: %s\n", e.what());
      return 1;
    }
  }
  if (direct > 0) {
    auto parsed = zorv::ferrule::hashAlgorithmFromOID(algorithm);
    if (!parsed) {
      std::fprintf(stderr, "unknown algorithm %s\n", algorithm.c_str());
      return 2;
    }
    zorv::ferrule::Bytes digest(32, 0x5a);
    auto begin = std::chrono::steady_clock::now();
    try {
      for (long i = 0; i < direct; ++i) bridge.sign(digest, credential, *parsed);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "sign: %s\n", e.what());
      return 1;
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    std::printf("{\"seconds\": %.6f}\n", took.count());
    return 0;
  }
  zorv::zorvagent::SigningHTTPServer::Options options;
  options.settings = zorv::zorvagent::ServerSettings::fromEnvironment();
  options.settings.port = static_cast<std::uint16_t>(port);
  zorv::zorvagent::SigningHTTPServer server(options);
  server.setDylibPath(module);
  server.start();
  for (int i = 0; i < 500 && !server.isRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!server.isRunning()) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  std::printf("listening %u\n", server.activePort());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  server.stop();
  return 0;
}
