// The server's transport over real loopback sockets: framing, request
// assembly, bounds, callers, time limits and the listener's restart.
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <dirent.h>
#include <fstream>

#include "common/subprocess.h"
#include "fake_module.h"
#include "platform/dispatch/scheduler.h"
#include "platform/fd_check.h"

namespace zorv::zorvagent {
namespace {

using namespace std::chrono_literals;

using testing::FakeModuleServer;
using testing::parseReply;
using testing::RawClient;

// Checks what the server puts on the wire, whom it answers, when it hangs up and how its listener
// comes back. expectedReply builds a response byte for byte, to be compared with the output of
// curl or the stream of a RawClient, and run starts the outside programs. listeningInode and
// descriptorOf together lead from a port to this process's own descriptor for it, so that a test
// can shut the listener down without the server's doing. Several tests write out port 19847 and so
// rely on it being the default and free.
std::string expectedReply(int code, const std::string& phrase, const std::string& json) {
  return "HTTP/1.1 " + std::to_string(code) + " " + phrase +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
         "\r\nConnection: close\r\n\r\n" + json;
}

proc::RunResult run(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(30)) {
  proc::RunOptions o;
  // The first element is the program and only the rest are its arguments. A program that ran and
  // exited with an error passes here, so callers check Success() themselves; one that could not be
  // run fails the test and gives an empty result.
  o.path = args.front();
  o.args.assign(args.begin() + 1, args.end());
  o.timeout = limit;
  auto r = proc::Run(o);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : proc::RunResult{};
}

class ServerTransport : public FakeModuleServer {};

TEST_F(ServerTransport, VersionThroughCurlIsExactlyFramed) {
  startServer();
  ASSERT_EQ(port(), 19847);
  // -i prints the head in front of the body and -s keeps the progress meter away, so the output
  // can be compared with the whole response.
  auto r = run({"/usr/bin/curl", "-si", "http://127.0.0.1:19847/version"});
  ASSERT_TRUE(r.Success()) << r.err;
  EXPECT_EQ(r.out, expectedReply(200, "OK", R"({"version":"1.0.0"})"));
  auto notFound = run({"/usr/bin/curl", "-si", "http://127.0.0.1:19847/nothing"});
  EXPECT_EQ(notFound.out, expectedReply(404, "Not Found", R"({"error":"Not found","success":false})"));
}

TEST_F(ServerTransport, ListensOnLoopbackOnly) {
  startServer();
  // -H drops the heading, -l lists listening sockets, -t means TCP and -n keeps addresses numeric.
  // The process has a network namespace of its own, so one line is expected; a second listener, on
  // IPv6 for example, would fail the count.
  auto r = run({"/usr/bin/ss", "-Hltn"});
  ASSERT_TRUE(r.Success()) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  int listeners = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    ++listeners;
    EXPECT_NE(line.find("127.0.0.1:19847"), std::string::npos) << line;
  }
  EXPECT_EQ(listeners, 1) << r.out;
}

// Requests written by hand, as a table: the bytes, then what comes back.
TEST_F(ServerTransport, RawRequests) {
  startServer();
  const std::string host = hostHeader();
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent 150 ms apart
    bool halfClose;
    int status;
    std::string error;
  };
  // 17 * 1024 = 17408 filler bytes, already above the limit of 16384 without the rest of the head.
  const std::string bigHead = "GET /ready HTTP/1.1\r\n" + host + "X-Filler: " + std::string(17 * 1024, 'a') + "\r\n\r\n";
  // The Content-Length values match the bodies: {"digest":"A="} is 15 bytes and {"digest":1} is
  // 12, so a changed body needs a new length. The half-closed body brings 5 of 40 bytes. 1048577
  // is one byte over 1 MiB, and only 256 KiB of it is sent, so the refusal must come from the
  // declared length. In \xc3\x28 the first byte opens a two-byte UTF-8 sequence that the second
  // does not continue.
  std::vector<Case> cases = {
      {"request line without a path", {"GET\r\n\r\n"}, false, 400, "Invalid request line"},
      {"query string", {"GET /ready?x HTTP/1.1\r\n" + host + "\r\n"}, false, 404, "Not found"},
      {"lower-case method", {"get /ready HTTP/1.1\r\n" + host + "\r\n"}, false, 404, "Not found"},
      {"trailing slash", {"GET /version/ HTTP/1.1\r\n" + host + "\r\n"}, false, 404, "Not found"},
      // The body is read once it arrives: "Invalid JSON body" would show a
      // body cut at the blank line.
      {"body after the head",
       {"POST /sign HTTP/1.1\r\n" + host + "Content-Length: 15\r\n\r\n", R"({"digest":"A="})"},
       false, 400, "Missing or invalid 'digest' (base64)"},
      {"header case and blanks", {"POST /sign HTTP/1.1\r\n" + host + "content-LENGTH:  12 \r\n\r\n", R"({"digest":1})"},
       false, 400, "Missing or invalid 'digest' (base64)"},
      {"not UTF-8, then half-closed", {"GET /ready HTTP/1.1\r\n" + host + "X: \xff\xfe"}, true, 400,
       "Invalid request encoding"},
      {"not UTF-8, complete", {"GET /ready HTTP/1.1\r\n" + host + "X: \xc3\x28\r\n\r\n"}, false, 400,
       "Invalid request encoding"},
      {"half-closed partial body", {"POST /sign HTTP/1.1\r\n" + host + "Content-Length: 40\r\n\r\n{\"dig"}, true, 400,
       "Invalid JSON body"},
      {"head over 16 KiB", {bigHead}, false, 400, "Request header too large"},
      {"body over 1 MiB",
       {"POST /sign HTTP/1.1\r\n" + host + "Content-Length: 1048577\r\n\r\n", std::string(256 * 1024, 'x')},
       false, 400, "Request body too large"},
      {"foreign Host", {"GET /version HTTP/1.1\r\nHost: localhost:19847\r\n\r\n"}, false, 403, "Forbidden"},
      {"rebound name", {"GET /version HTTP/1.1\r\nHost: evil.example:19847\r\n\r\n"}, false, 403, "Forbidden"},
      {"no Host", {"GET /version HTTP/1.1\r\n\r\n"}, false, 403, "Forbidden"},
      {"two Hosts", {"GET /version HTTP/1.1\r\n" + host + host + "\r\n"}, false, 403, "Forbidden"},
      {"Origin", {"GET /version HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1:19847\r\n\r\n"}, false, 403,
       "Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    ASSERT_TRUE(client.connected());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      // Without the pause the pieces could reach the server in a single read, and assembling a
      // request from several reads would go untested.
      if (i > 0) std::this_thread::sleep_for(150ms);
      // The result is not checked because the server may refuse and close before it has taken
      // everything; what counts is the reply.
      client.send(c.pieces[i]);
    }
    if (c.halfClose) client.halfClose();
    auto raw = client.readToEnd();
    ASSERT_TRUE(raw.has_value());
    auto reply = parseReply(*raw);
    EXPECT_EQ(reply.status, c.status) << *raw;
    // A reset would leave "<reset>" behind the body, the JSON would not parse and the error would
    // read as "". The server therefore has to close cleanly even with unread bytes on the way.
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(reply.json()["success"], false);
  }
  EXPECT_EQ(signCalls(), 0u);
}

TEST_F(ServerTransport, OneReplyPerConnection) {
  startServer();
  RawClient c(port());
  c.send(get("/version") + get("/version"));
  auto raw = c.readToEnd();
  ASSERT_TRUE(raw);
  // Both requests arrive in one send, so a reply to the second would stand behind the first and
  // break the equality.
  EXPECT_EQ(*raw, expectedReply(200, "OK", R"({"version":"1.0.0"})"));
}

TEST_F(ServerTransport, SilentClientIsClosedAtTheIdleLimitWithoutBytes) {
  auto& clock = useVirtualTime();
  auto o = options();
  startServer(o);
  RawClient silent(port());
  RawClient partial(port());
  partial.send("GET /ready HTTP/1.1\r\n");
  // The clock may move only once both limits are set; one set after the advance would count from
  // the later time and not run out below.
  ASSERT_TRUE(waitFor([&] { return clock.pendingCount() >= 3; }));  // health check and two idle limits
  // 29.9 s is just inside the 30 s limit, and the 200 ms added below bring it to 30.1 s. The real
  // sleep after this gives a connection closed too early time to show it.
  clock.advance(29900ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(silent.silentAndOpen());
  EXPECT_TRUE(partial.silentAndOpen());
  clock.advance(200ms);
  // An empty string is a clean close without a byte. A stream still open after 5 s would give
  // nullopt, and a reset "<reset>".
  EXPECT_EQ(silent.readToEnd(5s), std::optional<std::string>(""));
  EXPECT_EQ(partial.readToEnd(5s), std::optional<std::string>(""));
  EXPECT_TRUE(logged("Connection idle timeout after 30.0s - no request received"));
}

// Another user's process on this machine: refused, and nothing reaches the
// module.
TEST_F(ServerTransport, AnotherUsersClientIsForbidden) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as a second user";
  const char* user = "zorvagenttest";
  if (getpwnam(user) == nullptr) {
    auto made = run({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user});
    // A failed useradd is accepted if the user exists by now, as when another process has just
    // made it.
    ASSERT_TRUE(made.Success() || getpwnam(user) != nullptr) << made.err;
  }
  passwd* pw = getpwnam(user);
  ASSERT_NE(pw, nullptr);
  loadModule();
  startServer();
  const std::string body = signBody(digest32(), "cred-a", "sha256");
  // setpriv changes user and group, drops the supplementary groups and then runs curl, so only the
  // client changes identity and the server stays with the test's own user.
  auto asOther = run({"/usr/bin/setpriv", "--reuid=" + std::to_string(pw->pw_uid),
                      "--regid=" + std::to_string(pw->pw_gid), "--clear-groups", "/usr/bin/curl", "-s", "-i",
                      "-H", "Content-Type: application/json", "--data-binary", body,
                      "http://127.0.0.1:19847/sign"});
  // Without --fail curl exits with 0 on a 403 too, so this only says that a reply came.
  ASSERT_TRUE(asOther.Success()) << asOther.err;
  auto reply = parseReply(asOther.out);
  EXPECT_EQ(reply.status, 403) << asOther.out;
  EXPECT_EQ(reply.body, R"({"error":"Forbidden","success":false})");
  EXPECT_EQ(signCalls(), 0u);

  // The same request from our own user signs.
  auto asSelf = run({"/usr/bin/curl", "-s", "-i", "-H", "Content-Type: application/json", "--data-binary", body,
                     "http://127.0.0.1:19847/sign"});
  // Port, path and body are those of the refused call, so the calling user is what made the
  // difference.
  EXPECT_EQ(parseReply(asSelf.out).status, 200) << asSelf.out;
  EXPECT_EQ(signCalls(), 1u);
}

TEST_F(ServerTransport, ForeignHostOrOriginNeverReachesTheModule) {
  loadModule();
  startServer();
  const std::string body = signBody(digest32(), "cred-a", "sha256");
  // "null" is what browsers send for an origin they will not name, a sandboxed frame for example;
  // it must count as an Origin like the other one. The body and the loaded module are valid, so
  // only the header stands in the way of a signature.
  for (const std::string& extra : {std::string("Origin: http://evil.example\r\n"), std::string("Origin: null\r\n")}) {
    auto r = exchange("POST /sign HTTP/1.1\r\n" + hostHeader() + extra + "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(r.status, 403) << r.raw;
  }
  auto rebound = exchange("POST /sign HTTP/1.1\r\nHost: attacker.example:19847\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(signCalls(), 0u);
}

// The inode of the socket listening on the port, from the kernel's table.
std::string listeningInode(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[16];
  // The table shows ports as four upper-case hex digits: 19847 is 4D87, so the local address
  // 0100007F:4D87 ends in ":4D87".
  std::snprintf(want, sizeof want, ":%04X", port);
  // The first line holds the column headings.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, q, t, r, uid, to, inode;
    f >> sl >> local >> remote >> st >> q >> t >> r >> uid >> to >> inode;
    // State 0A is a listening socket; connections accepted on the same port have other states and
    // are passed over. With no match the result is "", for which descriptorOf finds nothing and
    // returns -1.
    if (st == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) return inode;
  }
  return "";
}

// This process's descriptor for a socket inode.
int descriptorOf(const std::string& inode) {
  DIR* d = opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = readdir(d)) {
    char target[128] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink writes no terminator, so the zeroed buffer and the size less one provide it.
    // Entries that are not links, such as ".", fail the call and are skipped.
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 && target == "socket:[" + inode + "]") {
      found = std::atoi(e->d_name);
    }
  }
  closedir(d);
  return found;
}

TEST_F(ServerTransport, AKilledListenerComesBackAndAStoppedOneDoesNot) {
  auto& clock = useVirtualTime();
  auto o = options();
  startServer(o);
  int fd = descriptorOf(listeningInode(19847));
  ASSERT_GE(fd, 0);
  // Shut down under the server's feet.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  ASSERT_TRUE(waitFor([&] { return !server_->isRunning(); }));
  EXPECT_TRUE(waitFor([&] { return logText().find("HTTP server failed: ") != std::string::npos; }));
  // The restart waits on the virtual clock, which stands still, so the port stays closed for as
  // long as this check needs.
  EXPECT_FALSE(RawClient(19847).connected());
  clock.advance(1100ms);
  ASSERT_TRUE(waitFor([&] { return server_->isRunning(); })) << logText();
  EXPECT_EQ(exchange(get("/version")).status, 200);

  server_->stop();
  ASSERT_TRUE(waitFor([&] { return server_->state() == SigningHTTPServer::State::stopped; }));
  // Ten minutes on the clock would run a restart timer left over from before the stop, and the
  // real sleep gives its effect time to show.
  clock.advance(std::chrono::minutes(10));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(server_->isRunning());
  EXPECT_FALSE(RawClient(19847).connected());
  EXPECT_TRUE(logged("✓ HTTP server stopped"));
}

TEST_F(ServerTransport, OccupiedPortIsReportedAndALaterStartBinds) {
  auto blocker = platform::network::Listener::make({}, 19847);
  ASSERT_TRUE(blocker.ok());
  server_ = std::make_unique<SigningHTTPServer>(options());
  server_->start();
  // Checked without waitFor, so the failure must be logged and the state back at stopped by the
  // time start() returns.
  EXPECT_TRUE(logged("Failed to start HTTP server: fixed port 19847 is occupied"));
  EXPECT_EQ(server_->state(), SigningHTTPServer::State::stopped);
  // Frees the port. The same server object is then started again, so a failed start must leave it
  // fit for another.
  blocker->reset();
  server_->start();
  ASSERT_TRUE(waitFor([&] { return server_->isRunning(); }));
}

TEST_F(ServerTransport, EveryDescriptorIsCloseOnExec) {
  auto before = platform::testing::InheritableDescriptors();
  startServer();
  RawClient c(port());
  // The request has no blank line, so the server keeps the connection open while descriptors are
  // compared. The client's own socket is made with SOCK_CLOEXEC and does not disturb the result.
  c.send("GET /ready HTTP/1.1\r\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(platform::testing::InheritableDescriptors(), before);
}

}  // namespace
}  // namespace zorv::zorvagent
