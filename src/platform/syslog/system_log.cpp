#include "platform/syslog/system_log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>

namespace zorv::platform::syslog {
namespace {

std::mutex g_mu;
std::shared_ptr<Sink> g_sink;
std::atomic<bool> g_replaced{false};

const char* typeName(LogType type) {
  switch (type) {
    case LogType::debug:
      return "debug";
    case LogType::info:
      return "info";
    case LogType::defaultType:
      return "default";
    case LogType::error:
      return "error";
    case LogType::fault:
      return "fault";
  }
  return "default";
}

// The log file that stands in for the platform's log store when
// ZORV_SYSLOG_FILE names one; -1 when entries go to syslog(3). Opened once
// per process, appended to by every process that is pointed at it.
int logFile() {
  static const int fd = [] {
    const char* path = std::getenv("ZORV_SYSLOG_FILE");
    if (path == nullptr || *path == '\0') return -1;
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }();
  return fd;
}

}  // namespace

int syslogPriority(LogType type) {
  switch (type) {
    case LogType::debug:
      return LOG_DEBUG;
    case LogType::info:
      return LOG_INFO;
    case LogType::defaultType:
      return LOG_NOTICE;
    case LogType::error:
      return LOG_ERR;
    case LogType::fault:
      return LOG_CRIT;
  }
  return LOG_NOTICE;
}

void setSinkForTesting(std::shared_ptr<Sink> sink) {
  std::lock_guard l(g_mu);
  g_replaced.store(sink != nullptr);
  g_sink = std::move(sink);
}

void SystemLog::log(LogType type, std::string_view message) const {
  if (g_replaced.load()) {
    std::shared_ptr<Sink> sink;
    {
      std::lock_guard l(g_mu);
      sink = g_sink;
    }
    if (sink) {
      sink->write(Entry{subsystem_, category_, type, std::string(message)});
      return;
    }
  }
  if (int fd = logFile(); fd >= 0) {
    std::string line = std::string(typeName(type)) + " [" + subsystem_ + ":" + category_ + "] ";
    line.append(message);
    line += '\n';
    // One write per entry: O_APPEND keeps lines of several processes whole.
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
    return;
  }
  // The message is an argument, never the format.
  ::syslog(LOG_USER | syslogPriority(type), "[%s:%s] %.*s", subsystem_.c_str(), category_.c_str(),
           static_cast<int>(std::min<std::size_t>(message.size(), INT_MAX)), message.data());
}

}  // namespace zorv::platform::syslog
