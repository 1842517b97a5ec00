/*
 * Turns a dialog's answer into one line of JSON and writes it whole to a descriptor moved out of
 * the way of everything else that prints to descriptor 1.
 */
#include "dialogs/frame/answer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorv::dialogs {

std::string AnswerLine(const json::OrderedJson& answer) {
  std::string text = json::Dump(answer);
  std::string out;
  out.reserve(text.size() + 8);
  // The three characters can only stand inside strings in JSON text, where
  // the escapes mean the same.
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  out += '\n';
  return out;
}

AnswerChannel AnswerChannel::TakeStandardOutput(Stray stray) {
  // The copy lands on 3 or higher, clear of the three standard descriptors, and close-on-exec
  // keeps it from programs started later.
  int kept = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (kept < 0) return AnswerChannel(1);
  int sink = stray == Stray::kDiscard ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : 2;
  if (sink >= 0) {
    ::dup2(sink, 1);
    // Descriptor 2 is borrowed, not opened here, so it must stay open.
    if (sink != 2) ::close(sink);
  }
  return AnswerChannel(kept);
}

Status AnswerChannel::Write(const json::OrderedJson& answer) const {
  std::string line = AnswerLine(answer);
  std::size_t done = 0;
  while (done < line.size()) {
    // A write may take part of the line; done marks where the next one goes on.
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

}  // namespace zorv::dialogs
