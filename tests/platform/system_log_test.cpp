#include "platform/syslog/system_log.h"

#include <gtest/gtest.h>
#include <syslog.h>

namespace zorv::platform::syslog {
namespace {

TEST(SystemLog, TypesMapToSyslogPriorities) {
  EXPECT_EQ(syslogPriority(LogType::debug), LOG_DEBUG);
  EXPECT_EQ(syslogPriority(LogType::info), LOG_INFO);
  EXPECT_EQ(syslogPriority(LogType::defaultType), LOG_NOTICE);
  EXPECT_EQ(syslogPriority(LogType::error), LOG_ERR);
  EXPECT_EQ(syslogPriority(LogType::fault), LOG_CRIT);
}

TEST(SystemLog, TestSinkReceivesEntriesUntilRemoved) {
  auto sink = std::make_shared<MemorySink>();
  setSinkForTesting(sink);
  SystemLog log("com.example.subsystem", "sync");
  log.info("started %s %d");  // never a format
  log.fault("broken");
  setSinkForTesting(nullptr);
  log.info("to syslog(3), not to the sink");

  auto entries = sink->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].subsystem, "com.example.subsystem");
  EXPECT_EQ(entries[0].category, "sync");
  EXPECT_EQ(entries[0].type, LogType::info);
  EXPECT_EQ(entries[0].message, "started %s %d");
  EXPECT_EQ(entries[1].type, LogType::fault);
}

}  // namespace
}  // namespace zorv::platform::syslog
