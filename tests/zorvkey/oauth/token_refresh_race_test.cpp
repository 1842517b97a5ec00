// Many processes on one SQLite file asking for the same due token while the
// token endpoint is slower than SQLite's busy time-out: one refresh, and
// everybody gets its result.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/oauth_token_endpoint.h"
#include "http/curl_client.h"
#include "platform/machine_id.h"
#include "zorvkey/oauth/token_manager_impl.h"
#include "zorvkey/store/database.h"
#include "zorvkey/store/token_repo.h"

namespace zorv::oauth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Child gets indexes 0 to 9, so five processes ask through GetValid and five through
// GetValidSilent.
constexpr int kProcesses = 10;

// Whole seconds since the epoch, the unit in which the test sets ExpiryTime.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A pipe read may return fewer bytes than asked for, hence the loop. End of file or an error
// before n bytes have arrived gives false.
bool ReadAll(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// What one process does: its own database handle, store, client and
// manager, then one request for the token. Writes the access token it got,
// or the error, to `out`.
int Child(const std::string& dsn, int gate, int out, int index) {
  std::uint16_t port = 0;
  // Blocks until the parent sends the port, which it does after storing the due token.
  if (!ReadAll(gate, &port, sizeof port)) return 2;
  std::string result;
  auto db = store::Database::Open(dsn);
  if (!db.ok()) {
    result = "open: " + db.error().Message();
  } else if (auto repo = store::NewTokenRepository(*db); !repo.ok()) {
    result = "repo: " + repo.error().Message();
  } else {
    oauth::EnvConfig env;
    env.TokenURL = "http://127.0.0.1:" + std::to_string(port) + "/oauth/token";
    env.ClientID = "zorv";
    auto http = http::SetupTransports(http::ClientSettings{}).direct;
    auto manager = NewTokenManager(*repo, {{"prod", env}}, http);
    // Signing in again yields an error here, so a manager that fell back to it could not produce
    // the expected "access-1".
    manager->SetReauthCallback([](const oauth::Environments&, const std::string&) -> Result<store::TokenDetails> {
      return Error("CALLBACK RAN");
    });
    auto got = index % 2 == 0 ? manager->GetValid("alice:prod") : manager->GetValidSilent("alice:prod");
    result = got.ok() ? got->AccessToken : "error: " + got.error().Message();
  }
  (void)!::write(out, result.data(), result.size());
  return 0;
}

TEST(TokenRefreshRace, ProcessesSharingOneDatabaseRefreshADueTokenOnce) {
  std::string tmpl = (fs::temp_directory_path() / "zorv_race_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  std::ofstream(dir / "machine-id") << "0123456789abcdef0123456789abcdef\n";
  // Set before the fork, so that parent and children use the same machine id file.
  platform::SetMachineIdPaths({(dir / "machine-id").string()});
  std::string path = (dir / "zorvkey.db").string();
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // SQLite waits 5 s for a lock while the endpoint takes 7 s, so a process relying on that wait
  // alone would give up 2 s too early.
  std::string dsn = path + "?_busy_timeout=5000&_journal_mode=WAL";

  // The processes are forked before this one starts any thread or opens
  // anything; they wait for the endpoint's port.
  struct Proc {
    pid_t pid;
    int gate;
    int result;
  };
  std::vector<Proc> procs;
  for (int i = 0; i < kProcesses; ++i) {
    int gate[2];
    int result[2];
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(result), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it never returns into the test runner.
    if (pid == 0) {
      ::close(gate[1]);
      ::close(result[0]);
      ::_exit(Child(dsn, gate[0], result[1], i));
    }
    ::close(gate[0]);
    ::close(result[1]);
    // The child's ends are closed before the next fork. No later child inherits this result pipe's
    // write end, and the read loop below sees end of file once this child exits.
    procs.push_back({pid, gate[1], result[0]});
  }

  fakes::OAuthTokenEndpoint endpoint;
  endpoint.SetDelay(7s);  // longer than SQLite's busy time-out
  {
    auto db = store::Database::Open(dsn);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    auto repo = store::NewTokenRepository(*db);
    ASSERT_TRUE(repo.ok()) << repo.error().Message();
    store::TokenDetails due;
    due.AccessToken = "old-access";
    due.RefreshToken = "old-refresh";
    due.ExpiresIn = 3600;
    // The token has 100 of its 3600 seconds left; the single expected request means that this
    // already counts as due.
    due.ExpiryTime = UnixNow() + 100;
    due.EnvKey = "prod";
    due.UserName = "alice";
    due.UserID = "id-alice";
    ASSERT_TRUE((*repo)->SaveToken(due).ok());
  }

  auto port = static_cast<std::uint16_t>(endpoint.port());
  for (auto& p : procs) {
    (void)!::write(p.gate, &port, sizeof port);
    ::close(p.gate);
  }
  std::vector<std::string> results;
  for (auto& p : procs) {
    std::string r;
    char buf[512];
    ssize_t n;
    while ((n = ::read(p.result, buf, sizeof buf)) > 0) r.append(buf, static_cast<std::size_t>(n));
    ::close(p.result);
    int status = 0;
    // Reaped after its pipe is drained, so a child cannot hang on a full pipe.
    ASSERT_EQ(::waitpid(p.pid, &status, 0), p.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    results.push_back(r);
  }

  EXPECT_EQ(endpoint.Requests(), 1);
  for (const auto& r : results) EXPECT_EQ(r, "access-1");
  auto sent = endpoint.ReceivedRequests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].params["refresh_token"], "old-refresh");

  // The paths are process-wide, so the defaults are put back for tests that follow.
  platform::SetMachineIdPaths(platform::DefaultMachineIdPaths());
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace zorv::oauth
