// The answer on standard output, and keeping standard output for it alone.
#pragma once

#include <string>

#include "common/json.h"
#include "common/result.h"

namespace zorv::dialogs {

// One JSON object and a line feed, with "<", ">" and "&" written as
// \u003c, \u003e and \u0026 so that the text is safe inside HTML too.
std::string AnswerLine(const json::OrderedJson& answer);

// The program's standard output, kept for the answer. Libraries and the
// web engine's helper processes write what they like to descriptor 1; from
// TakeStandardOutput on, that goes to `stray` (standard error, or
// /dev/null) and only WriteAnswer reaches the caller's pipe.
class AnswerChannel {
 public:
  enum class Stray { kToStandardError, kDiscard };
  static AnswerChannel TakeStandardOutput(Stray stray);
  // Writes to an open descriptor (tests: a pipe).
  explicit AnswerChannel(int fd) : fd_(fd) {}

  Status Write(const json::OrderedJson& answer) const;

 private:
  int fd_ = 1;
};

}  // namespace zorv::dialogs
