// A throw-away PKI made with the openssl command: a server CA with a
// certificate for 127.0.0.1, and a client CA with a client certificate in
// a password-protected PKCS#12 container.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zorv::testing {

struct TestPki {
  std::filesystem::path dir;
  std::string ca_pem, server_pem, server_key;
  std::string client_ca_pem, client_pem, client_key, client_p12;
  std::string p12_password = "s3cret pass";

  static bool Run(const std::string& cmd) {
    std::string full = "( " + cmd + " ) >/dev/null 2>&1";
    return std::system(full.c_str()) == 0;
  }

  // Fails the calling test when a step fails.
  void Make() {
    dir = std::filesystem::temp_directory_path() / ("zorv-pki-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto p = [&](const char* name) { return (dir / name).string(); };
    ca_pem = p("ca.pem");
    server_pem = p("server.pem");
    server_key = p("server.key");
    client_ca_pem = p("clientca.pem");
    client_pem = p("client.pem");
    client_key = p("client.key");
    client_p12 = p("client.p12");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    {
      std::ofstream(p("server.ext")) << "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n";
      std::ofstream(p("client.ext")) << "extendedKeyUsage=clientAuth\n";
    }
    auto ca = [&](const std::string& key, const std::string& pem, const char* cn) {
      return "openssl req -x509" + ec + "-keyout " + key + " -out " + pem + " -days 2 -subj '/CN=" + cn +
             "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
    };
    auto leaf = [&](const std::string& name, const char* cn, const std::string& ca_cert, const std::string& ca_key,
                    const std::string& ext) {
      return "openssl req -new" + ec + "-keyout " + p((name + ".key").c_str()) + " -out " + p((name + ".csr").c_str()) +
             " -subj '/CN=" + cn + "' && openssl x509 -req -in " + p((name + ".csr").c_str()) + " -CA " + ca_cert +
             " -CAkey " + ca_key + " -CAcreateserial -days 2 -out " + p((name + ".pem").c_str()) + " -extfile " + ext;
    };
    ASSERT_TRUE(Run(ca(p("ca.key"), ca_pem, "Zorv Test Server CA")));
    ASSERT_TRUE(Run(leaf("server", "localhost", ca_pem, p("ca.key"), p("server.ext"))));
    ASSERT_TRUE(Run(ca(p("clientca.key"), client_ca_pem, "Zorv Test Client CA")));
    ASSERT_TRUE(Run(leaf("client", "zorv-client", client_ca_pem, p("clientca.key"), p("client.ext"))));
    ASSERT_TRUE(Run("openssl pkcs12 -export -inkey " + client_key + " -in " + client_pem + " -certfile " +
                    client_ca_pem + " -passout 'pass:" + p12_password + "' -out " + client_p12));
  }

  void Remove() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

}  // namespace zorv::testing
