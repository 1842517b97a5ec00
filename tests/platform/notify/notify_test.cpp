// Runs under dbus-run-session: every test has a session bus of its own.
#include "platform/notify/notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "common/subprocess.h"
#include "platform/fd_check.h"

namespace zorv::platform::notify {
namespace {

using namespace std::chrono_literals;

// The notices an observer received.
class Inbox {
 public:
  // The returned function keeps a plain pointer to this inbox, so the inbox must outlive the
  // observer. The tests declare it first, which makes the observer go first at the end of the
  // scope.
  Observer::Callback Callback() {
    return [this](std::optional<std::string> payload) {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(payload));
      cv_.notify_all();
    };
  }
  // The next notice, or "timeout" after 5 s.
  std::optional<std::string> Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 5s, [&] { return !got_.empty(); })) return "timeout";
    auto p = std::move(got_.front());
    got_.pop_front();
    return p;
  }
  // True only if nothing arrives during the whole period, so success always costs the full wait. A
  // notice that is still unread makes it false at once.
  bool Quiet(std::chrono::milliseconds for_how_long) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, for_how_long, [&] { return !got_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_, since notices are added from the observer's callback while the test thread
  // takes them out.
  std::deque<std::optional<std::string>> got_;
};

// Sends a signal through gdbus instead of Post, which checks the observer against an independent
// sender. The arguments are GVariant texts, so a string brings its own quotes: "'{}'" is a string
// and "5" a number. A failed ASSERT ends this function only, not the calling test.
void Emit(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"emit", "--session", "--object-path", std::string(kObjectPath), "--signal",
                                  std::string(kInterface) + "." + std::string(kSignal)};
  all.insert(all.end(), args.begin(), args.end());
  auto r = proc::Run({"/usr/bin/gdbus", all, std::nullopt, true, 10s});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->Success()) << r->out;
}

TEST(Notify, PostedNoticesOfTheNameArriveInOrder) {
  ASSERT_TRUE(SessionBusAddress().has_value()) << "run under dbus-run-session";
  Inbox inbox;
  auto observer = Observer::Start("com.example.changed", inbox.Callback());
  ASSERT_TRUE(observer.ok()) << observer.error().Message();
  // Posted before the others under a different name: if the observer let it through, "{}" would be
  // the first thing taken from the inbox and the comparison with i = 0 would fail.
  ASSERT_TRUE(Post("com.example.other", std::string_view("{}")).ok());
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(Post("com.example.changed", "{\"i\":" + std::to_string(i) + "}").ok());
  }
  // A notice without payload must arrive as an empty optional and not as an empty string.
  ASSERT_TRUE(Post("com.example.changed", std::nullopt).ok());
  for (int i = 0; i < 30; ++i) EXPECT_EQ(inbox.Next(), "{\"i\":" + std::to_string(i) + "}");
  EXPECT_EQ(inbox.Next(), std::nullopt);
  // Catches duplicates and late strays after the 31 expected notices.
  EXPECT_TRUE(inbox.Quiet(200ms));
}

TEST(Notify, NoticesSentByGdbusEmitArrive) {
  Inbox inbox;
  auto observer = Observer::Start("com.velkor.zorv.syncStateChanged", inbox.Callback());
  ASSERT_TRUE(observer.ok()) << observer.error().Message();
  Emit({"'com.velkor.zorv.syncStateChanged'", "'{\"status\":\"syncing\"}'"});
  EXPECT_EQ(inbox.Next(), "{\"status\":\"syncing\"}");
  Emit({"'com.velkor.zorv.syncStateChanged'"});
  EXPECT_EQ(inbox.Next(), std::nullopt);
  // A payload that is not a text is no payload.
  Emit({"'com.velkor.zorv.syncStateChanged'", "5"});
  EXPECT_EQ(inbox.Next(), std::nullopt);
  // Neither a different name nor a first argument that is not a string may reach the observer.
  Emit({"'com.velkor.zorv.otherName'", "'{}'"});
  Emit({"5", "'{}'"});
  EXPECT_TRUE(inbox.Quiet(300ms));
}

TEST(Notify, AnotherProcessSeesWhatThisOnePosts) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The child becomes dbus-monitor with its standard output on the pipe; if exec fails it leaves
  // with _exit, so it never returns into the test program.
  pid_t monitor = ::fork();
  ASSERT_GE(monitor, 0);
  if (monitor == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl("/usr/bin/dbus-monitor", "dbus-monitor", "--session",
            "type='signal',interface='org.zorv.DistributedNotifications'", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* lines = ::fdopen(out[0], "r");
  ASSERT_NE(lines, nullptr);
  // Reads on from where the last call stopped and drops the lines it passes, so the expected texts
  // must be asked for in the order they are printed. It blocks while the monitor is silent and
  // gives false once the stream ends.
  auto read_until = [&](const std::string& what) {
    char buf[1024];
    while (std::fgets(buf, sizeof buf, lines) != nullptr) {
      if (std::string(buf).find(what) != std::string::npos) return true;
    }
    return false;
  };
  // The monitor gives up its name once it has become a monitor.
  ASSERT_TRUE(read_until("member=NameLost"));
  // Posting before the monitor is in place could lose the signal, which is why the wait for
  // NameLost comes first.
  ASSERT_TRUE(Post("com.example.cross", std::string_view("{\"from\":\"parent\"}")).ok());
  EXPECT_TRUE(read_until("string \"com.example.cross\""));
  EXPECT_TRUE(read_until("string \"{\"from\":\"parent\"}\""));
  ::kill(monitor, SIGTERM);
  ::waitpid(monitor, nullptr, 0);
  // This also closes the read end of the pipe, which the stream took over from fdopen.
  std::fclose(lines);
}

TEST(Notify, AnObserverEndsFromItsCallbackOrWaitsForIt) {
  // Destroyed inside its own callback.
  {
    // The observer is moved into self on this thread and destroyed on the callback's thread; the
    // mutex orders the two.
    std::mutex mu;
    std::unique_ptr<Observer> self;
    std::promise<void> done;
    auto observer = Observer::Start("com.example.once", [&](std::optional<std::string>) {
      std::lock_guard lock(mu);
      self.reset();
      // Reached only after the reset has returned, so a destructor that waited for its own
      // callback would show up as a timeout below.
      done.set_value();
    });
    ASSERT_TRUE(observer.ok());
    {
      std::lock_guard lock(mu);
      self = std::move(*observer);
    }
    ASSERT_TRUE(Post("com.example.once", std::nullopt).ok());
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  }
  // Destroyed elsewhere while its callback runs: the destruction waits.
  std::atomic<bool> in_callback{false}, callback_done{false};
  auto observer = Observer::Start("com.example.slow", [&](std::optional<std::string>) {
    in_callback = true;
    std::this_thread::sleep_for(300ms);
    callback_done = true;
  });
  ASSERT_TRUE(observer.ok());
  ASSERT_TRUE(Post("com.example.slow", std::nullopt).ok());
  while (!in_callback) std::this_thread::sleep_for(5ms);
  // The callback still has most of its 300 ms to sleep at this point. If the reset came back
  // early, callback_done would still be false.
  observer->reset();
  EXPECT_TRUE(callback_done);
  // Posting with no observer left must still succeed.
  ASSERT_TRUE(Post("com.example.slow", std::nullopt).ok());
}

TEST(Notify, ItsDescriptorsAreCloseOnExec) {
  // Descriptors inherited from whatever started the test may lack the flag too, so they are
  // recorded first and subtracted afterwards. Observer and Post both run between the two
  // snapshots, so the descriptors of both are covered.
  auto before = testing::InheritableDescriptors();
  auto observer = Observer::Start("com.example.fds", [](std::optional<std::string>) {});
  ASSERT_TRUE(observer.ok());
  ASSERT_TRUE(Post("com.example.fds", std::nullopt).ok());
  auto after = testing::InheritableDescriptors();
  for (const auto& [fd, target] : before) after.erase(fd);
  EXPECT_TRUE(after.empty()) << ::testing::PrintToString(after);
}

TEST(Notify, TextsThatDBusCannotCarryAreRefused) {
  // D-Bus strings must be valid UTF-8, and 0xff cannot occur in it.
  EXPECT_FALSE(Post("com.example.x", std::string_view("\xff\xfe", 2)).ok());
  // D-Bus strings cannot contain a NUL either. The explicit length of 3 is needed because a view
  // made from the bare literal would end after "a".
  EXPECT_FALSE(Post(std::string_view("a\0b", 3), std::nullopt).ok());
}

// The environment is changed for the rest of the process, so tests that need the bus have to run
// before this one.
TEST(Notify, WithoutASessionBusCallsFailSoftlyWithOneClearLine) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  EXPECT_FALSE(SessionBusAddress().has_value());
  ::testing::internal::CaptureStderr();
  Status post = Post("com.example.x", std::nullopt);
  auto observer = Observer::Start("com.example.x", [](std::optional<std::string>) {});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(post.ok());
  ASSERT_FALSE(observer.ok());
  const std::string line =
      "notify: no session bus (DBUS_SESSION_BUS_ADDRESS is not set and $XDG_RUNTIME_DIR/bus does not exist): "
      "notifications are neither posted nor received";
  EXPECT_EQ(post.error().Message(), line);
  // Both calls fail, yet the line may appear once only: exact equality leaves no room for a second
  // copy from the observer.
  EXPECT_EQ(err, line + "\n");
}

}  // namespace
}  // namespace zorv::platform::notify
