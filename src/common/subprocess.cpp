#include "common/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace zorv::proc {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    Reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Result<std::pair<Fd, Fd>> Pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error(fmt::format("pipe: {}", std::strerror(errno)));
  return std::pair<Fd, Fd>{Fd(p[0]), Fd(p[1])};
}

// What the child needs, prepared before it starts: it may only make system
// calls (it shares the parent's memory until exec).
struct ChildSetup {
  const char* path;
  char* const* argv;
  int in_fd, out_fd, err_fd;
  int error_pipe;  // close-on-exec: closed by a successful exec
  pid_t relay;     // the program's parent, set by the relay
};

// The calling process ends (SIGKILL) when its parent does; false when the
// parent has gone already. A program whose host was killed would otherwise
// live on: a PIN window nobody reads, holding the dialogs' port.
bool EndWithParent(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return true;
  return ::getppid() == parent;
}

int ChildMain(void* arg) {
  auto* s = static_cast<ChildSetup*>(arg);
  // Default signal handling and an empty mask, as a fresh program expects.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!EndWithParent(s->relay)) ::_exit(127);
  if (::dup2(s->in_fd, 0) < 0 || ::dup2(s->out_fd, 1) < 0 || ::dup2(s->err_fd, 2) < 0) goto fail;
  // Nothing of the host's but the three standard streams and our error pipe.
  if (s->error_pipe > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(s->error_pipe - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(s->error_pipe + 1), ~0U, 0U);
  ::execve(s->path, s->argv, environ);
fail:
  int err = errno;
  (void)!::write(s->error_pipe, &err, sizeof err);
  ::_exit(127);
}

// A started program. The program is not our child but the child of a
// small relay process of ours: a host that ignores SIGCHLD (the kernel then
// reaps children at once) or that reaps every child with waitpid(-1) can
// take the relay, never the program's status. The relay reports the
// program's pid and, once it has ended, its status; it keeps the ended
// program unreaped until we close the control pipe, so the pid we may still
// signal is never reused meanwhile.
struct Started {
  int pid = -1;
  Fd status;   // relay -> us: pid, then the wait status
  Fd control;  // us -> relay: closed when we no longer need the pid
  bool reported = false;
};

void WaitFor(Started& s, RunResult* r);

// Closes every descriptor from 3 up but the given ones; async-signal-safe.
void CloseAllBut(int* keep, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
  }
  unsigned from = 3;
  for (std::size_t i = 0; i < n; ++i) {
    if (keep[i] < static_cast<int>(from)) continue;
    if (static_cast<unsigned>(keep[i]) > from) ::syscall(SYS_close_range, from, static_cast<unsigned>(keep[i] - 1), 0U);
    from = static_cast<unsigned>(keep[i]) + 1;
  }
  ::syscall(SYS_close_range, from, ~0U, 0U);
}

// The relay: starts the program, reports its pid and its status, and keeps
// the ended program unreaped until the control pipe closes. Only
// async-signal-safe calls. Kept out of line so that vfork's second return
// cannot clobber the caller's variables.
[[noreturn]] __attribute__((noinline)) void RunRelay(ChildSetup setup, int status_w, int control_r, pid_t host) {
  // The host's thread that started us waits for the program, so its end
  // (or the host's) means nobody will read the program's answer.
  if (!EndWithParent(host)) ::_exit(0);
  setup.relay = ::getpid();
  // Keep only what the relay and the program need: a copy of, say, the
  // write end of the program's input would keep it from ever seeing EOF.
  int keep[] = {setup.in_fd, setup.out_fd, setup.err_fd, setup.error_pipe, status_w, control_r};
  CloseAllBut(keep, sizeof keep / sizeof keep[0]);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);
  pid_t p = ::vfork();
  if (p == 0) ChildMain(&setup);
  // The program has its copies now; ours would hold its pipes open.
  ::close(setup.error_pipe);
  ::close(setup.in_fd);
  ::close(setup.out_fd);
  if (setup.err_fd != setup.out_fd) ::close(setup.err_fd);
  (void)!::write(status_w, &p, sizeof p);
  int ws = 0;
  if (p > 0) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    ws = info.si_code == CLD_EXITED ? (info.si_status & 0xFF) << 8 : (info.si_status & 0x7F);
    (void)!::write(status_w, &ws, sizeof ws);
    char c;
    while (::read(control_r, &c, 1) > 0 || errno == EINTR) {
    }
    while (::waitpid(p, &ws, 0) < 0 && errno == EINTR) {
    }
  }
  ::_exit(0);
}

Result<Started> Spawn(const std::string& path, const std::vector<std::string>& args, int in_fd, int out_fd,
                      int err_fd) {
  std::vector<std::string> storage;
  storage.push_back(path);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto errpipe = Pipe();
  auto status = Pipe();
  auto control = Pipe();
  if (!errpipe.ok()) return errpipe.error();
  if (!status.ok()) return status.error();
  if (!control.ok()) return control.error();
  ChildSetup setup{path.c_str(), argv.data(), in_fd, out_fd, err_fd, errpipe->second.fd, -1};
  const pid_t host = ::getpid();
  int status_w = status->second.fd;
  int control_r = control->first.fd;

  // _Fork runs no fork handlers: the relay makes only async-signal-safe
  // calls, whatever the host's threads were doing.
  pid_t relay = ::_Fork();
  if (relay < 0) return Error(fmt::format("fork/exec {}: {}", path, std::strerror(errno)));
  if (relay == 0) RunRelay(setup, status_w, control_r, host);
  errpipe->second.Reset();
  status->second.Reset();
  control->first.Reset();
  Started started;
  started.status = std::move(status->first);
  started.control = std::move(control->second);
  pid_t p = -1;
  if (::read(started.status.fd, &p, sizeof p) != static_cast<ssize_t>(sizeof p) || p < 0) {
    return Error(fmt::format("fork/exec {}: cannot start the program", path));
  }
  started.pid = p;
  int child_errno = 0;
  ssize_t n = ::read(errpipe->first.fd, &child_errno, sizeof child_errno);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    RunResult ignored;
    WaitFor(started, &ignored);
    return Error(fmt::format("fork/exec {}: {}", path, std::strerror(child_errno)));
  }
  return started;
}

void WaitFor(Started& s, RunResult* r) {
  if (s.status.fd < 0) return;
  int ws = 0;
  ssize_t n = 0;
  while ((n = ::read(s.status.fd, &ws, sizeof ws)) < 0 && errno == EINTR) {
  }
  s.reported = true;
  // Let the relay reap the program, and wait until it has.
  s.control.Reset();
  char c;
  while (::read(s.status.fd, &c, 1) > 0 || errno == EINTR) {
  }
  s.status.Reset();
  if (n != static_cast<ssize_t>(sizeof ws)) return;
  if (WIFEXITED(ws)) {
    r->exit_code = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    r->term_signal = WTERMSIG(ws);
  }
}

void KillStarted(const Started& s) {
  // Until we close the control pipe the relay keeps the pid ours.
  if (!s.reported && s.pid > 0) ::kill(s.pid, SIGKILL);
}

// Reads what is there; false when nothing more will come now (end of
// input, error, or nothing ready on a non-blocking descriptor).
bool ReadSome(Fd& fd, std::string* sink) {
  char buf[16384];
  ssize_t got = ::read(fd.fd, buf, sizeof buf);
  if (got > 0) {
    sink->append(buf, static_cast<std::size_t>(got));
    return true;
  }
  if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.Reset();
  return false;
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end
// the host: block it on this thread and consume it if it came.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t put = ::write(fd, data, len);
  int saved = errno;
  if (put < 0 && saved == EPIPE && !already_pending) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return put;
}

}  // namespace

std::string RunResult::StatusText() const {
  if (term_signal != 0) {
    if (term_signal == SIGKILL) return "signal: killed";
    return fmt::format("signal: {}", ::strsignal(term_signal));
  }
  return fmt::format("exit status {}", exit_code);
}

Result<RunResult> Run(const RunOptions& o) {
  auto in = Pipe();
  auto out = Pipe();
  auto err = Pipe();
  if (!in.ok()) return in.error();
  if (!out.ok()) return out.error();
  if (!err.ok()) return err.error();
  Fd devnull;
  int child_in = in->first.fd;
  if (!o.stdin_data) {
    devnull = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    child_in = devnull.fd;
  }
  int child_err = o.merge_stderr ? out->second.fd : err->second.fd;
  auto started = Spawn(o.path, o.args, child_in, out->second.fd, child_err);
  if (!started.ok()) return started.error();
  in->first.Reset();
  out->second.Reset();
  err->second.Reset();
  if (!o.stdin_data) in->second.Reset();
  if (o.merge_stderr) err->first.Reset();

  RunResult r;
  const std::string empty;
  const std::string& input = o.stdin_data ? *o.stdin_data : empty;
  std::size_t written = 0;
  if (in->second.fd >= 0) ::fcntl(in->second.fd, F_SETFL, O_NONBLOCK);
  if (input.empty()) in->second.Reset();
  auto deadline = o.timeout ? std::optional(std::chrono::steady_clock::now() + *o.timeout) : std::nullopt;

  // Feed standard input and drain both outputs together, so that a child
  // that writes before it has read everything cannot stall either side.
  // The run ends when the program has ended (not when its outputs close: a
  // program it started may hold them), or at the deadline.
  bool exited = false;
  while (!exited) {
    pollfd fds[4];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    int idx_status = n++;
    fds[idx_status] = {started->status.fd, POLLIN, 0};
    if (in->second.fd >= 0) fds[idx_in = n++] = {in->second.fd, POLLOUT, 0};
    if (out->first.fd >= 0) fds[idx_out = n++] = {out->first.fd, POLLIN, 0};
    if (err->first.fd >= 0) fds[idx_err = n++] = {err->first.fd, POLLIN, 0};
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        r.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (rc == 0) continue;
    if (fds[idx_status].revents & (POLLIN | POLLHUP | POLLERR)) exited = true;
    if (idx_out >= 0 && (fds[idx_out].revents & (POLLIN | POLLHUP | POLLERR))) ReadSome(out->first, &r.out);
    if (idx_err >= 0 && (fds[idx_err].revents & (POLLIN | POLLHUP | POLLERR))) ReadSome(err->first, &r.err);
    if (!exited && idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = WriteNoSigpipe(in->second.fd, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) in->second.Reset();
    }
  }
  in->second.Reset();
  // What the program wrote before it ended is in the pipes already.
  for (Fd* fd : {&out->first, &err->first}) {
    if (fd->fd < 0) continue;
    ::fcntl(fd->fd, F_SETFL, O_NONBLOCK);
    std::string& sink = fd == &out->first ? r.out : r.err;
    while (fd->fd >= 0 && ReadSome(*fd, &sink)) {
    }
  }
  if (r.timed_out) KillStarted(*started);
  WaitFor(*started, &r);
  return r;
}

Result<Child> Child::Start(const std::string& path, const std::vector<std::string>& args) {
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  auto started = Spawn(path, args, devnull.fd, devnull.fd, devnull.fd);
  if (!started.ok()) return started.error();
  Child child(started->pid, started->status.fd, started->control.fd);
  started->status.fd = -1;
  started->control.fd = -1;
  return child;
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), status_fd_(other.status_fd_), control_fd_(other.control_fd_) {
  other.pid_ = -1;
  other.status_fd_ = -1;
  other.control_fd_ = -1;
}

Child::~Child() { Kill(); }

void Child::Kill() {
  if (status_fd_ < 0) return;
  Started s;
  s.pid = pid_;
  s.status = Fd(status_fd_);
  s.control = Fd(control_fd_);
  status_fd_ = control_fd_ = -1;
  KillStarted(s);
  RunResult ignored;
  WaitFor(s, &ignored);
}

}  // namespace zorv::proc
