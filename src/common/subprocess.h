// Child processes: started with arguments, the caller's environment and a
// standard input; their output captured; killed at a deadline.
//
// A host that ignores SIGCHLD, or reaps every child with waitpid(-1), never
// takes a program's exit status from us. A program is killed when the host
// thread that started it ends, or the host process dies: nobody is left to
// read its answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace zorv::proc {

struct RunOptions {
  std::string path;
  std::vector<std::string> args;          // after argv[0], which is the path
  std::optional<std::string> stdin_data;  // written, then closed; none: /dev/null
  bool merge_stderr = false;              // standard error into the output
  std::optional<std::chrono::milliseconds> timeout;
};

struct RunResult {
  int exit_code = -1;      // when the program exited
  int term_signal = 0;     // when a signal ended it
  bool timed_out = false;  // we killed it at the deadline
  std::string out;
  std::string err;
  bool Success() const { return !timed_out && term_signal == 0 && exit_code == 0; }
  // "exit status 1", "signal: killed"
  std::string StatusText() const;
};

// Runs a program to its end (or its deadline). Fails only when it cannot be
// started or waited for; an unsuccessful exit is a RunResult.
Result<RunResult> Run(const RunOptions& options);

// A program left running until Kill.
class Child {
 public:
  static Result<Child> Start(const std::string& path, const std::vector<std::string>& args);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();
  // Kills the program (SIGKILL) and waits for it; does nothing when it has
  // ended already.
  void Kill();
  int Pid() const { return pid_; }

 private:
  Child(int pid, int status_fd, int control_fd) : pid_(pid), status_fd_(status_fd), control_fd_(control_fd) {}
  int pid_ = -1;
  int status_fd_ = -1;
  int control_fd_ = -1;
};

}  // namespace zorv::proc
