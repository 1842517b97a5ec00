#include "common/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace zorv::proc {
namespace {

RunResult MustRun(const RunOptions& o) {
  auto r = proc::Run(o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
  return r.ok() ? *r : RunResult{};
}

TEST(Subprocess, PumpsInputAndOutputTogether) {
  // More than a pipe holds in both directions: a runner that wrote all
  // input before reading would deadlock with cat.
  std::string big(1 << 20, 'x');
  RunResult r = MustRun({"/bin/cat", {}, big, false, std::chrono::seconds(30)});
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.out.size(), big.size());
}

TEST(Subprocess, ExitStatusErrorsAndMergedStderr) {
  RunResult r = MustRun({"/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, std::nullopt, false, {}});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.StatusText(), "exit status 3");
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  RunResult merged = MustRun({"/bin/sh", {"-c", "echo out; echo err >&2"}, std::nullopt, true, {}});
  EXPECT_EQ(merged.out, "out\nerr\n");
  auto missing = proc::Run({"/nonexistent/prog", {}, std::nullopt, false, {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "fork/exec /nonexistent/prog: No such file or directory");
}

TEST(Subprocess, KilledAtTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  RunResult r = MustRun({"/bin/sleep", {"30"}, std::nullopt, false, std::chrono::milliseconds(200)});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.StatusText(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Subprocess, StatusSurvivesAHostThatIgnoresOrReapsChildren) {
  ::signal(SIGCHLD, SIG_IGN);
  EXPECT_EQ(MustRun({"/bin/sh", {"-c", "exit 4"}, std::nullopt, false, {}}).exit_code, 4);
  ::signal(SIGCHLD, SIG_DFL);
  // A host thread that reaps every child it can.
  std::atomic<bool> stop{false};
  std::thread reaper([&] {
    while (!stop) {
      if (::waitpid(-1, nullptr, WNOHANG) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(MustRun({"/bin/sh", {"-c", "sleep 0.05; exit 5"}, std::nullopt, false, {}}).exit_code, 5);
  }
  stop = true;
  reaper.join();
}

TEST(Subprocess, EndsWithTheProgramNotWithItsOutputs) {
  // A program that leaves a process behind holding its output.
  auto start = std::chrono::steady_clock::now();
  RunResult r = MustRun({"/bin/sh", {"-c", "sleep 3 & echo hi"}, std::nullopt, false, std::chrono::seconds(30)});
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // A program that closes its outputs and keeps running meets its deadline.
  RunResult quiet = MustRun({"/bin/sh", {"-c", "exec >&- 2>&-; sleep 30"}, std::nullopt, false,
                             std::chrono::milliseconds(300)});
  EXPECT_TRUE(quiet.timed_out);
  EXPECT_FALSE(quiet.Success());
}

TEST(Subprocess, ProgramThatIgnoresItsInputDoesNotRaiseSigpipe) {
  RunResult r = MustRun({"/bin/true", {}, std::string(4 << 20, 'x'), false, std::chrono::seconds(30)});
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Subprocess, ChildKilledLater) {
  auto child = Child::Start("/bin/sleep", {"30"});
  ASSERT_TRUE(child.ok());
  int pid = child->Pid();
  child->Kill();
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
  child->Kill();                 // a second kill does nothing
}

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool Ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return true;
  char line[512] = {};
  bool zombie = std::fgets(line, sizeof line, f) != nullptr && std::strstr(line, ") Z ") != nullptr;
  std::fclose(f);
  return zombie;
}

TEST(Subprocess, ProgramsEndWhenTheirHostIsKilled) {
  // A host killed while it waits for a program (a dialog, say) and while
  // it holds one started for later: neither program outlives it.
  char dir[] = "/tmp/subprocess-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string waited = std::string(dir) + "/waited", held = std::string(dir) + "/held";
  pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    auto child = Child::Start("/bin/sh", {"-c", "echo $$ > " + held + ".tmp; mv " + held + ".tmp " + held +
                                                  "; exec sleep 60"});
    auto r = proc::Run({"/bin/sh", {"-c", "echo $$ > " + waited + ".tmp; mv " + waited + ".tmp " + waited +
                                            "; exec sleep 60"},
                        std::nullopt, false, {}});
    ::_exit(child.ok() && r.ok() ? 0 : 1);
  }
  auto pidIn = [](const std::string& path) -> pid_t {
    for (int i = 0; i < 3000; ++i) {
      if (FILE* f = std::fopen(path.c_str(), "r")) {
        int pid = 0;
        int got = std::fscanf(f, "%d", &pid);
        std::fclose(f);
        if (got == 1) return pid;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  };
  pid_t a = pidIn(waited), b = pidIn(held);
  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  for (int i = 0; i < 1000 && !(Ended(a) && Ended(b)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(Ended(a));
  EXPECT_TRUE(Ended(b));
  if (!Ended(a)) ::kill(a, SIGKILL);
  if (!Ended(b)) ::kill(b, SIGKILL);
  std::remove(waited.c_str());
  std::remove(held.c_str());
  ::rmdir(dir);
}

TEST(Subprocess, ChildSeesNoHostDescriptors) {
  int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec, as a careless host might leave it
  ASSERT_GE(leaked, 0);
  RunResult r = MustRun({"/bin/sh", {"-c", "ls /proc/self/fd | wc -l"}, std::nullopt, false, {}});
  ::close(leaked);
  // stdin, stdout, stderr and the directory ls reads.
  EXPECT_EQ(std::stoi(r.out), 4);
}

}  // namespace
}  // namespace zorv::proc
