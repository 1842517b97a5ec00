// A response body beyond the client's limit fails the request instead of
// being read into memory, whether the server announces its length or sends
// it in chunks.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "http/curl_client.h"

namespace zorv::http {
namespace {

// Serves /body?n=N&chunked=0|1&status=S: N bytes of 'x'.
class BodyServer {
 public:
  // Returns only once the server accepts requests, so a test can use Url straight away.
  BodyServer() {
    server_.Get("/body", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t n = std::stoul(req.get_param_value("n"));
      res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
      if (req.get_param_value("chunked") == "1") {
        // The provider runs repeatedly after this handler has returned, so the remaining count
        // lives on the heap and is shared by copies of the lambda.
        auto left = std::make_shared<std::size_t>(n);
        res.set_chunked_content_provider("text/plain", [left](std::size_t, httplib::DataSink& sink) {
          if (*left == 0) {
            sink.done();
            return true;
          }
          // Pieces are at most 64 KiB: a 1 MiB body takes 16 of them, while 4097 bytes fit in one.
          const std::size_t part = std::min<std::size_t>(*left, 64 << 10);
          std::string chunk(part, 'x');
          *left -= part;
          return sink.write(chunk.data(), chunk.size());
        });
      } else {
        res.set_content(std::string(n, 'x'), "text/plain");
      }
    });
    // Binding before the thread starts means port_ is known and no longer changes while the server
    // runs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop makes the listening call return; without it join would wait forever, and destroying an
  // unjoined thread would terminate the program.
  ~BodyServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url(std::size_t n, bool chunked, int status = 200) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/body?n=" + std::to_string(n) +
           "&chunked=" + (chunked ? "1" : "0") + "&status=" + std::to_string(status);
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

Request Get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

TEST(ResponseBodyLimit, BodiesUpToTheLimitPassAndLargerOnesFail) {
  BodyServer server;
  TransportOptions options;
  options.max_body = 4096;
  CurlClient client(options);
  struct Case {
    std::size_t size;
    bool chunked;
    int status;
    bool passes;
  };
  // The pairs at 4096 and 4097 pin the limit as inclusive. The two rows with status 500 show that
  // the limit covers error responses too, and that an error status alone does not fail the
  // request.
  const Case cases[] = {
      {0, false, 200, true},     {4096, false, 200, true}, {4096, true, 200, true},
      {4097, false, 200, false}, {4097, true, 200, false}, {1 << 20, true, 200, false},
      {4097, false, 500, false}, {100, false, 500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, chunked " << c.chunked << ", status " << c.status);
    auto r = client.Do(Get(server.Url(c.size, c.chunked, c.status)));
    if (c.passes) {
      // Must be an ASSERT, as the lines after it read the response, which exists only on success.
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body.size(), c.size);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().IsKind(kTransportError));
      // The text names the configured limit, not the size of the body.
      EXPECT_NE(r.error().Message().find("response body larger than 4096 bytes"), std::string::npos)
          << r.error().Message();
    }
  }
  // The client is usable after a refused body.
  auto after = client.Do(Get(server.Url(10, false)));
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(after->body, std::string(10, 'x'));
}

TEST(ResponseBodyLimit, TheDefaultLimitLetsLargeErrorBodiesThrough) {
  BodyServer server;
  // Default settings are used so that the built-in limit applies instead of one chosen by the
  // test.
  auto client = SetupTransports(ClientSettings{}).direct;
  // Error bodies are read up to 1 MiB by the signing-service client, so one
  // of 2 MiB must still arrive whole.
  auto error_body = client->Do(Get(server.Url(2 << 20, false, 400)));
  ASSERT_TRUE(error_body.ok()) << error_body.error().Message();
  EXPECT_EQ(error_body->body.size(), std::size_t{2} << 20);
  // One byte over the default limit, sent in chunks, so no announced length gives it away and the
  // client has to count what arrives.
  auto huge = client->Do(Get(server.Url(kMaxResponseBody + 1, true)));
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().Message().find("response body larger than"), std::string::npos);
}

}  // namespace
}  // namespace zorv::http
