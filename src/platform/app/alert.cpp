/*
 * Flattens title and message to one line for the system log and standard error, then passes the
 * original texts, line breaks intact, to notify-send if a session bus address is found.
 */
#include "platform/app/alert.h"

#include <errno.h>
#include <syslog.h>

#include <cstdio>
#include <string>

#include "platform/app/process_info.h"
#include "platform/notify/notify.h"
#include "platform/spawn.h"

namespace zorv::platform::app {
namespace {

// A run of breaks becomes one blank and leading breaks vanish, so "\na\r\n\nb" gives "a b" and an
// alert stays one log line.
std::string OneLine(std::string_view text) {
  std::string out;
  bool in_break = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      if (!in_break && !out.empty()) out += ' ';
      in_break = true;
      continue;
    }
    in_break = false;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string AppName() {
  BundleInfo b = MainBundle();
  if (b.name && !b.name->empty()) return *b.name;
  return program_invocation_short_name;
}

bool StartNotifySend(const std::string& app, std::string_view title, std::string_view message) {
  // The "--" ends the options, so a title that begins with a dash is still taken as text.
  return SpawnHelper({"notify-send", "--urgency=critical", "--app-name=" + app, "--", std::string(title),
                      std::string(message)},
                     HelperOutput::kDiscarded)
      .ok();
}

}  // namespace

bool ShowCriticalAlert(std::string_view title, std::string_view message) {
  std::string line = "CRITICAL: " + OneLine(title) + ": " + OneLine(message);
  ::syslog(LOG_USER | LOG_CRIT, "%s", line.c_str());
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  if (!notify::SessionBusAddress()) return false;
  return StartNotifySend(AppName(), title, message);
}

}  // namespace zorv::platform::app
