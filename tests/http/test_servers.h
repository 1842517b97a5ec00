// Loopback servers for the HTTP client tests: an HTTPS (or plain HTTP)
// server that can ask for a client certificate and report what it saw, and
// a forward proxy that answers with the request it received.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/test_pki.h"

namespace zorv::testing {

class TestServer {
 public:
  enum class Mode { kPlain, kTls, kTlsAskClientCert };

  TestServer(const TestPki* pki, Mode mode) {
    if (mode == Mode::kPlain) {
      server_ = std::make_unique<httplib::Server>();
    } else {
      auto tls = std::make_unique<httplib::SSLServer>(pki->server_pem.c_str(), pki->server_key.c_str());
      if (mode == Mode::kTlsAskClientCert) {
        SSL_CTX* ctx = tls->ssl_context();
        SSL_CTX_load_verify_locations(ctx, pki->client_ca_pem.c_str(), nullptr);
        SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(pki->client_ca_pem.c_str()));
        // Asks for a certificate but lets clients without one in.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      }
      server_ = std::move(tls);
    }
    server_->Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_header("x-custom-THING", "v1");
      res.set_content("hello", "text/plain");
    });
    server_->Get("/whoami", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      std::string who = "none";
      if (req.ssl != nullptr) {
        X509* peer = SSL_get1_peer_certificate(req.ssl);
        if (peer != nullptr) {
          char cn[256] = {0};
          X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
          who = SSL_get_verify_result(req.ssl) == X509_V_OK ? cn : std::string("unverified:") + cn;
          X509_free(peer);
        }
      }
      res.set_content(who, "text/plain");
    });
    server_->Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(5), [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    server_->Get("/moved", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_redirect("/hello");
    });
    server_->Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      std::string out = req.method + "\n" + req.get_header_value("Content-Type") + "\n" +
                        req.get_header_value("Accept") + "\n" + req.body;
      res.status = 400;
      res.set_content(out, "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~TestServer() {
    Release();
    server_->stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string Url(const std::string& path, bool tls = true) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Distinct client ports seen: one per connection.
  std::size_t Connections() {
    std::lock_guard lock(mu_);
    return ports_.size();
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    ++requests_;
    ports_.insert(req.remote_port);
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int requests_ = 0;
  std::set<int> ports_;
};

// Answers every request with 200 and the request head it received, then
// closes the connection.
class EchoProxy {
 public:
  EchoProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~EchoProxy() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int Hits() const { return hits_.load(); }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++hits_;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string resp =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(head.size()) + "\r\nConnection: close\r\n\r\n" + head;
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
  std::thread thread_;
};

// Plain HTTP with kept-alive connections that answers "ok" to every request,
// except that it closes a connection without an answer after reading its
// second request, `drops` times: the server may have acted on that request,
// and the client only learns that the connection died.
class DroppingServer {
 public:
  explicit DroppingServer(int drops) : drops_(drops) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~DroppingServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Request lines with their bodies, in the order read.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // One request, head and body; false when the connection ends first.
  static bool ReadRequest(int c, std::string& buffer, std::string* out) {
    char chunk[4096];
    auto fill = [&] {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 2000) <= 0) return false;
      ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    std::string head = buffer.substr(0, end);
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    while (buffer.size() < end + 4 + length) {
      if (!fill()) return false;
    }
    *out = head.substr(0, head.find("\r\n")) + "\n" + buffer.substr(end + 4, length);
    buffer.erase(0, end + 4 + length);
    return true;
  }

  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string buffer;
      std::string request;
      for (int on_connection = 1; !stop_ && ReadRequest(c, buffer, &request); ++on_connection) {
        {
          std::lock_guard lock(mu_);
          seen_.push_back(request);
        }
        if (on_connection == 2 && drops_ > 0) {
          --drops_;
          break;
        }
        static constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)!::write(c, kOk.data(), kOk.size());
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  int drops_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

}  // namespace zorv::testing
