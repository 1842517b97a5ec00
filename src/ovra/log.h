// The system log of the assistant-backed token, and the entry and exit
// lines every operation writes.
#pragma once

#include <string>
#include <string_view>

#include "platform/syslog/system_log.h"

namespace QV {

inline const zorv::platform::syslog::SystemLog& Log() {
  static const zorv::platform::syslog::SystemLog log("com.velkor.Helmsway.OvraToken", "ovra");
  return log;
}

// "<name>(): ENTER" now, "<name>(): LEAVE" when the scope ends.
class Trace {
 public:
  explicit Trace(std::string name) : name_(std::move(name)) { Log().debug(name_ + "(): ENTER"); }
  ~Trace() { Log().debug(name_ + "(): LEAVE"); }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

 private:
  std::string name_;
};

}  // namespace QV
