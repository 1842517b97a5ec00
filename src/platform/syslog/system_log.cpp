#include "platform/syslog/system_log.h"

#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <climits>

namespace zorv::platform::syslog {
namespace {

std::mutex g_mu;
std::shared_ptr<Sink> g_sink;
std::atomic<bool> g_replaced{false};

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
  // The message is an argument, never the format.
  ::syslog(LOG_USER | syslogPriority(type), "[%s:%s] %.*s", subsystem_.c_str(), category_.c_str(),
           static_cast<int>(std::min<std::size_t>(message.size(), INT_MAX)), message.data());
}

}  // namespace zorv::platform::syslog
