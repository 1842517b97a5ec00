// The system log: entries under a subsystem and a category, at one of five
// types, as the desktop platform's unified log takes them. Here they go to
// syslog(3) as "[subsystem:category] message"; tests install a sink of
// their own and read what was sent, or, for a whole program, name a file in
// ZORV_SYSLOG_FILE that takes "<type> [subsystem:category] message" lines
// (created 0600).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::platform::syslog {

enum class LogType { debug, info, defaultType, error, fault };

// debug → LOG_DEBUG, info → LOG_INFO, default → LOG_NOTICE, error → LOG_ERR,
// fault → LOG_CRIT.
int syslogPriority(LogType type);

struct Entry {
  std::string subsystem;
  std::string category;
  LogType type;
  std::string message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Entry& entry) = 0;
};

// Replaces where entries go for the whole process; null restores syslog(3).
void setSinkForTesting(std::shared_ptr<Sink> sink);

// One subsystem and category, like a log handle of the platform. Cheap to
// copy; safe from any thread.
class SystemLog {
 public:
  SystemLog(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  void log(LogType type, std::string_view message) const;
  void debug(std::string_view message) const { log(LogType::debug, message); }
  void info(std::string_view message) const { log(LogType::info, message); }
  void notice(std::string_view message) const { log(LogType::defaultType, message); }
  void error(std::string_view message) const { log(LogType::error, message); }
  void fault(std::string_view message) const { log(LogType::fault, message); }

 private:
  std::string subsystem_;
  std::string category_;
};

// Keeps every entry; for tests.
class MemorySink : public Sink {
 public:
  void write(const Entry& entry) override {
    std::lock_guard l(mu_);
    entries_.push_back(entry);
  }
  std::vector<Entry> entries() const {
    std::lock_guard l(mu_);
    return entries_;
  }
  void clear() {
    std::lock_guard l(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace zorv::platform::syslog
