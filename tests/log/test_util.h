// Helpers shared by the logger tests: a private directory, a clock the
// test moves, and capture of a file descriptor's output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/clock.h"

namespace zorv::log_test {

inline std::filesystem::path MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-log-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline SystemTime Utc(std::chrono::year_month_day day, std::chrono::seconds time_of_day = {}) {
  return SystemTime(std::chrono::sys_days(day)) + time_of_day;
}

// Installs a clock that reads the time set last; restores the system clock
// when destroyed.
class TestClock {
 public:
  explicit TestClock(SystemTime start) : now_(start.time_since_epoch().count()) {
    SetClockForTesting([this] { return SystemTime(SystemTime::duration(now_.load())); });
  }
  ~TestClock() { SetClockForTesting({}); }
  void Set(SystemTime t) { now_.store(t.time_since_epoch().count()); }

 private:
  std::atomic<SystemTime::rep> now_;
};

// Sends what is written to fd into a temporary file until Finish.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-fd-XXXXXX").string();
    tmp_ = ::mkstemp(tmpl.data());
    if (tmp_ < 0) std::abort();
    ::unlink(tmpl.c_str());
    saved_ = ::dup(fd_);
    ::dup2(tmp_, fd_);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  ~FdCapture() {
    Finish();
    ::close(tmp_);
  }

  // Stops capturing; returns everything written meanwhile.
  std::string Finish() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(tmp_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_;
  int tmp_ = -1;
  int saved_ = -1;
};

}  // namespace zorv::log_test
