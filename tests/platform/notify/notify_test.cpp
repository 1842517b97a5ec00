// Runs under dbus-run-session: every test has a session bus of its own.
#include "platform/notify/notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
  bool Quiet(std::chrono::milliseconds for_how_long) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, for_how_long, [&] { return !got_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<std::string>> got_;
};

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
  ASSERT_TRUE(Post("com.example.other", std::string_view("{}")).ok());
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(Post("com.example.changed", "{\"i\":" + std::to_string(i) + "}").ok());
  }
  ASSERT_TRUE(Post("com.example.changed", std::nullopt).ok());
  for (int i = 0; i < 30; ++i) EXPECT_EQ(inbox.Next(), "{\"i\":" + std::to_string(i) + "}");
  EXPECT_EQ(inbox.Next(), std::nullopt);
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
  Emit({"'com.velkor.zorv.otherName'", "'{}'"});
  Emit({"5", "'{}'"});
  EXPECT_TRUE(inbox.Quiet(300ms));
}

TEST(Notify, AnotherProcessSeesWhatThisOnePosts) {
  int ready[2], got[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(got), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Inbox inbox;
    auto observer = Observer::Start("com.example.cross", inbox.Callback());
    if (!observer.ok()) ::_exit(2);
    (void)!::write(ready[1], "r", 1);
    auto p = inbox.Next();
    std::string text = p.value_or("<none>");
    (void)!::write(got[1], text.data(), text.size());
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_TRUE(Post("com.example.cross", std::string_view("{\"from\":\"parent\"}")).ok());
  char buf[256] = {};
  ASSERT_GT(::read(got[0], buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "{\"from\":\"parent\"}");
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Notify, AnObserverEndsFromItsCallbackOrWaitsForIt) {
  // Destroyed inside its own callback.
  {
    std::mutex mu;
    std::unique_ptr<Observer> self;
    std::promise<void> done;
    auto observer = Observer::Start("com.example.once", [&](std::optional<std::string>) {
      std::lock_guard lock(mu);
      self.reset();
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
  observer->reset();
  EXPECT_TRUE(callback_done);
  ASSERT_TRUE(Post("com.example.slow", std::nullopt).ok());
}

TEST(Notify, ItsDescriptorsAreCloseOnExec) {
  auto before = testing::InheritableDescriptors();
  auto observer = Observer::Start("com.example.fds", [](std::optional<std::string>) {});
  ASSERT_TRUE(observer.ok());
  ASSERT_TRUE(Post("com.example.fds", std::nullopt).ok());
  auto after = testing::InheritableDescriptors();
  for (const auto& [fd, target] : before) after.erase(fd);
  EXPECT_TRUE(after.empty()) << ::testing::PrintToString(after);
}

TEST(Notify, TextsThatDBusCannotCarryAreRefused) {
  EXPECT_FALSE(Post("com.example.x", std::string_view("\xff\xfe", 2)).ok());
  EXPECT_FALSE(Post(std::string_view("a\0b", 3), std::nullopt).ok());
}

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
  EXPECT_EQ(err, line + "\n");
}

}  // namespace
}  // namespace zorv::platform::notify
