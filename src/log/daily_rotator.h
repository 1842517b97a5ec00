// Daily log files, one per process and UTC day.
//
// Active files lie in the log directory as <base>-YYYY-MM-DD-<pid>.log;
// files of earlier days (of every process) move to "archived", where they
// are deleted once their day lies 15 days back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "log/log.h"

namespace zorv::log {

class DailyRotator : public Sink {
 public:
  DailyRotator(const DailyRotator&) = delete;
  DailyRotator& operator=(const DailyRotator&) = delete;
  ~DailyRotator() override;

  // Switches to the day's file first when the UTC date has changed; a line
  // that cannot be written is lost and the next write tries again.
  Status Write(std::string_view bytes) override;
  Status Close();

 private:
  friend Result<std::shared_ptr<DailyRotator>> NewDailyRotator(const std::string& log_dir,
                                                               const std::string& base_name);
  DailyRotator(std::string log_dir, std::string base_name, int pid);

  Status OpenNewFile(const std::string& date);
  void Cleanup();
  void ArchiveActiveLogs(const std::string& today);
  void PurgeOldArchives(SystemTime cutoff);
  Status WriteAll(std::string_view bytes);

  const std::string log_dir_;
  const std::string archive_dir_;
  const std::string base_name_;
  const int pid_;
  // The UTC date of the open file as days since the epoch: each line
  // compares a number, not a formatted date.
  std::int64_t current_day_ = 0;
  std::string current_path_;
  int current_file_ = -1;
  std::mutex mu_;
};

Result<std::shared_ptr<DailyRotator>> NewDailyRotator(const std::string& log_dir,
                                                      const std::string& base_name);

}  // namespace zorv::log
