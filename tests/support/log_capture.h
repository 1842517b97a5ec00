// Captures the module's log lines in memory.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace zorv::testing {

class LogCapture : public log::Sink {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard l(mu_);
    lines_.emplace_back(line);
    return Ok();
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  bool Contains(std::string_view needle) {
    for (const auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() {
    std::string out;
    for (const auto& l : Lines()) out += l;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Installs a capture at the given level for the lifetime of the object.
struct ScopedLogCapture {
  explicit ScopedLogCapture(log::Level level = log::Level::kTrace) : sink(std::make_shared<LogCapture>()) {
    log::Configure(level, sink, "test-host", "4242");
  }
  ~ScopedLogCapture() { log::Reset(); }
  std::shared_ptr<LogCapture> sink;
};

}  // namespace zorv::testing
