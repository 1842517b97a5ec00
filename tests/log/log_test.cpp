/*
 * Checks the logger from the calling helper to the finished line, mostly by comparing the text
 * that reaches a capturing sink. Configure sets a process-wide level, sink, executable and pid
 * text, and Reset clears it again, so tests that configure the logger end with a Reset. The probe
 * functions return the source line of their own logging call, from which the expected "func" field
 * is built. Further tests cover quoting, shortening, a sink that fails and calls from several
 * threads.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log/test_util.h"
#include "support/log_capture.h"

// Callers with names that are known in advance, for the "func" field. Each
// returns the line of its logging call.
namespace zorv::log_probe {

// The logging call and __LINE__ must stay on one source line in these probes; split over two, the
// returned number would no longer match the one in the log line.
int TraceCall() { log::Tracef("trace {}", 1); return __LINE__; }
int DebugfCall() { log::Debugf("debug {}", "two"); return __LINE__; }
int InfofCall() { log::Infof("hello {}", "world"); return __LINE__; }
int WarnfCall() { log::Warnf("careful {:x}", 255); return __LINE__; }
int ErrorfCall() { log::Errorf("failed: {}", zorv::Error("boom")); return __LINE__; }
int DebugCall() { log::Debug("plain debug"); return __LINE__; }
int InfoCall() { log::Info("plain ", "info"); return __LINE__; }
int WarnCall() { log::Warn("plain warn"); return __LINE__; }
int ErrorCall() { log::Error("plain error"); return __LINE__; }
int EmptyCall() { log::Infof(""); return __LINE__; }
// The text holds a real line break and also a backslash followed by the letter n. Escaping must
// keep the two apart, as \n and \\n.
int QuoteAndBreakCall() { log::Infof("say \"{}\"\nbye\\now", "hi"); return __LINE__; }

// Neither name may carry a parameter list, yet "operator()" must keep the parentheses that belong
// to the name. Cutting at the first parenthesis would fail here.
struct Widget {
  int Method() { log::Info("in method"); return __LINE__; }
  int operator()(int) { log::Info("in call operator"); return __LINE__; }
};
// The call sits in the lambda's body, but the expected name is that of the enclosing function,
// without a lambda suffix.
int InLambda() {
  return [] { log::Info("in lambda"); return __LINE__; }();
}
// Called with an int; the expected name has no template arguments.
template <class T>
int Templated(T) { log::Info("in template"); return __LINE__; }
// Two calls in one function: each line names its own.
int SecondOfTwo() {
  // Must stay on the line directly above the second call, as the check takes the returned number
  // minus one for this call.
  log::Info("first");
  log::Info("second"); return __LINE__;
}

}  // namespace zorv::log_probe

namespace zorv::log {
namespace {

using log_test::FdCapture;
using log_test::TestClock;
using log_test::Utc;
using namespace std::chrono_literals;
using std::chrono::December;

// The fixture's clock stands at 05:23:10.750, so the fraction is cut off and not rounded up. Local
// time in the zone set below would read 10:53:10.
constexpr std::string_view kStamp = "2026-12-17T05:23:10Z";

class LogLine : public ::testing::Test {
 protected:
  // A local zone far from UTC, so that a line written in local time shows.
  void SetUp() override {
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::tzset();
  }
  // Drops the process-wide settings before the fixture's clock and sink are destroyed.
  void TearDown() override { Reset(); }

  // Both lines of log_probe::SecondOfTwo name their own call site.
  void ExpectSecondOfTwoNamesItsLines() {
    const int again = log_probe::SecondOfTwo();
    // The sink still holds the lines of earlier calls, so the two wanted ones are taken from the
    // end.
    const auto lines = sink_->Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find(fmt::format(R"(func="zorv::log_probe::SecondOfTwo:{}")", again - 1)),
              std::string::npos)
        << lines[lines.size() - 2];
    EXPECT_NE(lines.back().find(fmt::format(R"(func="zorv::log_probe::SecondOfTwo:{}")", again)), std::string::npos)
        << lines.back();
  }

  TestClock clock_{Utc(2026y / December / 17, 5h + 23min + 10s) + 750ms};
  // Shared with the logger through Configure; the test keeps its own handle to read the lines
  // back.
  std::shared_ptr<testing::LogCapture> sink_ = std::make_shared<testing::LogCapture>();
};

TEST_F(LogLine, EachHelperWritesTheWholeLineAtItsLevel) {
  // The trace level lets every helper in the table through.
  Configure(Level::kTrace, sink_, "/usr/bin/host", "4242");
  struct Case {
    std::function<int()> call;
    std::string level;
    std::string msg;  // as it appears in the line, escapes included
    std::string func;
  };
  const std::vector<Case> cases = {
      {log_probe::TraceCall, "trace", "trace 1", "TraceCall"},
      {log_probe::DebugfCall, "debug", "debug two", "DebugfCall"},
      {log_probe::InfofCall, "info", "hello world", "InfofCall"},
      {log_probe::WarnfCall, "warning", "careful ff", "WarnfCall"},
      {log_probe::ErrorfCall, "error", "failed: boom", "ErrorfCall"},
      {log_probe::DebugCall, "debug", "plain debug", "DebugCall"},
      {log_probe::InfoCall, "info", "plain info", "InfoCall"},
      {log_probe::WarnCall, "warning", "plain warn", "WarnCall"},
      {log_probe::ErrorCall, "error", "plain error", "ErrorCall"},
      {log_probe::QuoteAndBreakCall, "info", R"(say \"hi\"\nbye\\now)", "QuoteAndBreakCall"},
  };
  for (const Case& c : cases) {
    int line = c.call();
    // Read after the call, so the last entry is the line just written. The count after the loop
    // shows that no call wrote more than one.
    auto lines = sink_->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              fmt::format(R"(time="{}" level="{}" msg="{}" executable="/usr/bin/host" )"
                          R"(func="zorv::log_probe::{}:{}" pid="4242")"
                          "\n",
                          kStamp, c.level, c.msg, c.func, line));
  }
  EXPECT_EQ(sink_->Lines().size(), cases.size());
}

TEST_F(LogLine, EmptyMessageIsLeftOutAndFieldsAreQuoted) {
  // The executable path contains quotes and a backslash, which must be escaped just as a message
  // is.
  Configure(Level::kInfo, sink_, R"(/opt/my "host"\bin)", "17");
  int line = log_probe::EmptyCall();
  ASSERT_EQ(sink_->Lines().size(), 1u);
  // With an empty message the msg field disappears altogether, and executable follows level
  // directly.
  EXPECT_EQ(sink_->Lines()[0],
            fmt::format(R"(time="{}" level="info" executable="/opt/my \"host\"\\bin" )"
                        R"(func="zorv::log_probe::EmptyCall:{}" pid="17")"
                        "\n",
                        kStamp, line));
}

TEST_F(LogLine, FuncNamesTheCallingFunction) {
  Configure(Level::kInfo, sink_, "h", "1");
  log_probe::Widget w;
  struct Case {
    std::function<int()> call;
    std::string func;
  };
  const std::vector<Case> cases = {
      {[&] { return w.Method(); }, "zorv::log_probe::Widget::Method"},
      {[&] { return w(0); }, "zorv::log_probe::Widget::operator()"},
      {log_probe::InLambda, "zorv::log_probe::InLambda"},
      {[] { return log_probe::Templated(3); }, "zorv::log_probe::Templated"},
      {log_probe::SecondOfTwo, "zorv::log_probe::SecondOfTwo"},
  };
  for (const Case& c : cases) {
    int line = c.call();
    // The blanks around the field make this a match of the whole field, so a longer name or number
    // that merely contains the wanted text does not pass.
    const std::string want = fmt::format(R"( func="{}:{}" )", c.func, line);
    EXPECT_NE(sink_->Lines().back().find(want), std::string::npos)
        << sink_->Lines().back() << " lacks" << want;
  }
  // The same call site again, once more of them have been written.
  ExpectSecondOfTwoNamesItsLines();
}

TEST_F(LogLine, ThresholdKeepsOnlyAsSevereOrMore) {
  const std::vector<std::pair<std::function<void()>, Level>> helpers = {
      {[] { Tracef("x"); }, Level::kTrace},   {[] { Debugf("x"); }, Level::kDebug},
      {[] { Infof("x"); }, Level::kInfo},     {[] { Warnf("x"); }, Level::kWarning},
      {[] { Errorf("x"); }, Level::kError},   {[] { Debug("x"); }, Level::kDebug},
      {[] { Info("x"); }, Level::kInfo},      {[] { Warn("x"); }, Level::kWarning},
      {[] { Error("x"); }, Level::kError},
  };
  for (Level threshold : {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
                          Level::kInfo, Level::kDebug, Level::kTrace}) {
    for (const auto& [call, level] : helpers) {
      // A fresh sink for each pair, so that its count concerns this one call.
      auto sink = std::make_shared<testing::LogCapture>();
      Configure(threshold, sink, "h", "1");
      call();
      // A smaller number is more severe. With kInfo as the threshold, error, warning and info pass
      // while debug and trace are dropped.
      bool want = static_cast<int>(level) <= static_cast<int>(threshold);
      EXPECT_EQ(sink->Lines().size(), want ? 1u : 0u)
          << "threshold " << LevelName(threshold) << ", line at " << LevelName(level);
    }
  }
}

TEST_F(LogLine, ValuesAreJoinedWithBlanksOnlyBetweenNonTexts) {
  Configure(Level::kInfo, sink_, "h", "1");
  struct Case {
    std::function<void()> call;
    std::string msg;
  };
  // A blank goes between two neighbours if neither of them is text: 1, 2, 3 gives "1 2 3", but 1,
  // "x", 2 gives "1x2", since each pair there includes a text.
  const std::vector<Case> cases = {
      {[] { Info("count", 5); }, "count5"},
      {[] { Info(1, 2, 3); }, "1 2 3"},
      {[] { Info("a", std::string("b"), std::string_view("c")); }, "abc"},
      {[] { Info(1, "x", 2); }, "1x2"},
      {[] { Info(true, 2.5); }, "true 2.5"},
      {[] { Info(zorv::Error::Wrap("outer", zorv::Error("inner"))); }, "outer: inner"},
  };
  for (const Case& c : cases) {
    c.call();
    const std::string want = fmt::format(R"( msg="{}" )", c.msg);
    EXPECT_NE(sink_->Lines().back().find(want), std::string::npos)
        << sink_->Lines().back() << " lacks" << want;
  }
  // The same call site again, once more of them have been written.
  ExpectSecondOfTwoNamesItsLines();
}

TEST(Quote, EscapesLikeAQuotedString) {
  // Printable UTF-8 passes unchanged, a control character is escaped, and bytes that are not valid
  // UTF-8 are escaped one by one. That includes a sequence cut short and the three bytes of an
  // encoded surrogate, which UTF-8 forbids. The string with a NUL is built with an explicit length
  // of 5, as it would otherwise end at the NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"("a\\b")"},
      {"line\nbreak\r\t", R"("line\nbreak\r\t")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xc2\x85", R"("\u0085")"},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"cut \xe2\x82", R"("cut \xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

TEST(FormatLine, TimeIsUtcToTheSecond) {
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  Configure(Level::kInfo, nullptr, "h", "1");
  // In New York the first case would still read 19:00 on 31 December 2025. The second, 999 ms past
  // the last second of the year, must not be rounded into 2027.
  const std::vector<std::pair<SystemTime, std::string>> cases = {
      {Utc(std::chrono::year{2026} / 1 / 1), "2026-01-01T00:00:00Z"},
      {Utc(std::chrono::year{2026} / 12 / 31, 23h + 59min + 59s) + 999ms, "2026-12-31T23:59:59Z"},
      {Utc(std::chrono::year{2024} / 2 / 29, 12h), "2024-02-29T12:00:00Z"},
  };
  for (const auto& [t, stamp] : cases) {
    // Has to live until Info has run; its destructor puts the system clock back at the end of the
    // round.
    TestClock clock(t);
    auto sink = std::make_shared<testing::LogCapture>();
    Configure(Level::kInfo, sink, "h", "1");
    Info("m");
    ASSERT_EQ(sink->Lines().size(), 1u);
    EXPECT_TRUE(sink->Lines()[0].starts_with(fmt::format(R"(time="{}" level="info" msg="m" )", stamp)))
        << sink->Lines()[0];
  }
  Reset();
}

// Fails or succeeds as the test directs. The error text returned here is what follows the logger's
// prefix on standard error.
class FailingSink : public Sink {
 public:
  Status Write(std::string_view) override {
    if (failing) return zorv::Error("write /x: no space left on device");
    return Ok();
  }
  std::atomic<bool> failing{true};
};

// A full disk fails every line: standard error hears of it once, and again
// only after a write has worked in between. The failed lines are lost.
TEST(Logger, FailingLogIsReportedOnceUntilAWriteWorks) {
  auto sink = std::make_shared<FailingSink>();
  Configure(Level::kInfo, sink, "h", "1");
  FdCapture err(STDERR_FILENO);
  for (int i = 0; i < 100; ++i) Infof("lost line {}", i);
  sink->failing = false;
  Infof("written");
  sink->failing = true;
  Infof("lost again");
  Infof("and again");
  // The hundred failures give the first line, the successful write arms the report again, and the
  // last two failures share the second line. Finish restores standard error before the comparison
  // can print anything.
  EXPECT_EQ(err.Finish(),
            "Failed to write to log, write /x: no space left on device\n"
            "Failed to write to log, write /x: no space left on device\n");
  Reset();
}

TEST(Excerpt, KeepsAtMostTheLimitAndSaysHowMuchIsLeftOut) {
  EXPECT_EQ(Excerpt(""), "");
  EXPECT_EQ(Excerpt(std::string(kMaxExcerpt, 'a')), std::string(kMaxExcerpt, 'a'));
  // 2 << 20 is 2097152 bytes; with 2093056 left out, 4096 are kept, which fixes kMaxExcerpt. A
  // text of exactly that length, as above, gets no suffix.
  EXPECT_EQ(Excerpt(std::string(2 << 20, 'a')), std::string(kMaxExcerpt, 'a') + "... (2093056 more bytes)");
  EXPECT_EQ(Excerpt("abcdef", 3), "abc... (3 more bytes)");
  // Never inside a UTF-8 sequence: the euro sign (3 bytes) goes whole.
  EXPECT_EQ(Excerpt("ab\xe2\x82\xac", 3), "ab... (3 more bytes)");
}

TEST(Logger, CallsBeforeConfigurationDoNothing) {
  // Earlier tests in the same process may have configured the logger.
  Reset();
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  Errorf("nobody hears {}", 1);
  Error("nor", 2);
  // kPanic is the most severe level, so if even that is off, the logger is off entirely.
  EXPECT_FALSE(Enabled(Level::kPanic));
  EXPECT_EQ(err.Finish(), "");
  EXPECT_EQ(out.Finish(), "");
}

// Fails the test if two lines are ever handed to the sink at once.
class OverlapSink : public Sink {
 public:
  Status Write(std::string_view line) override {
    // fetch_add returns the count from before the call; anything but zero means another thread is
    // still inside.
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
    // Stays inside for a while, so that callers that are not kept apart would very likely meet
    // here.
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    // A whole line has one line break, at its very end. The messages contain a break of their own,
    // which must arrive escaped.
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) broken_ = true;
    ++lines_;
    inside_.fetch_sub(1);
    return Ok();
  }
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
  std::atomic<bool> broken_{false};
  std::atomic<int> lines_{0};
};

TEST(Logger, LinesFromManyThreadsNeverOverlap) {
  auto sink = std::make_shared<OverlapSink>();
  Configure(Level::kDebug, sink, "h", "1");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) Debugf("thread {} line {}\nwith a break", t, i);
    });
  }
  // The counters are final once all threads have been joined; 8 threads with 100 calls make 800
  // lines.
  for (auto& th : threads) th.join();
  EXPECT_FALSE(sink->overlapped_);
  EXPECT_FALSE(sink->broken_);
  EXPECT_EQ(sink->lines_, kThreads * kPerThread);
  Reset();
}

}  // namespace
}  // namespace zorv::log
