#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include "common/clock.h"

namespace zorv::log {
namespace {

struct State {
  // The states a process replaced; kept reachable, never reused.
  struct State* previous = nullptr;
  std::mutex mu;
  std::shared_ptr<Sink> sink;
  std::string executable;
  std::string pid;
  // What every line repeats, quoted once: the fields fixed at Configure,
  // the time stamp of the second last written, the "func" of each call
  // site met so far (its function name is a string literal, so the pointer
  // and line name it).
  std::string quoted_executable;
  std::string quoted_pid;
  std::int64_t stamp_seconds = 0;
  std::string quoted_stamp;
  struct SiteHash {
    std::size_t operator()(const std::pair<const char*, std::uint_least32_t>& k) const {
      return std::hash<const void*>()(k.first) ^ (static_cast<std::size_t>(k.second) << 1);
    }
  };
  std::unordered_map<std::pair<const char*, std::uint_least32_t>, std::string, SiteHash> quoted_funcs;
  // A sink that fails (a full disk) fails for every line; standard error
  // hears of it once, and again only after a write has worked in between.
  bool failing = false;
};

// Leaked on purpose: hosts may log from threads that outlive static
// destruction.
std::atomic<State*> g_state{new State};
// -1: not configured; otherwise the threshold level.
std::atomic<int> g_threshold{-1};

std::string ProcessExecutable() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

bool DecodeUtf8(std::string_view s, std::size_t i, std::size_t* len, std::uint32_t* cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t v = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    v = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    v = b0 & 0x07;
  } else {
    return false;
  }
  if (i + n > s.size()) return false;
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    v = (v << 6) | (b & 0x3F);
  }
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF)) {
    return false;
  }
  *len = n;
  *cp = v;
  return true;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

void Configure(Level threshold, std::shared_ptr<Sink> sink, std::string executable,
               std::string pid) {
  State* st = g_state.load(std::memory_order_acquire);
  std::lock_guard lock(st->mu);
  st->sink = std::move(sink);
  st->executable = executable.empty() ? ProcessExecutable() : std::move(executable);
  st->pid = pid.empty() ? std::to_string(::getpid()) : std::move(pid);
  st->quoted_executable = Quote(st->executable);
  st->quoted_pid = Quote(st->pid);
  g_threshold.store(static_cast<int>(threshold), std::memory_order_release);
}

void Reset() {
  g_threshold.store(-1, std::memory_order_release);
  // The old state may be locked by a thread that no longer exists (after
  // fork); start from a fresh one and leave the old one alone.
  auto* fresh = new State;
  fresh->previous = g_state.load(std::memory_order_acquire);
  g_state.store(fresh, std::memory_order_release);
}

bool Enabled(Level level) {
  int t = g_threshold.load(std::memory_order_acquire);
  return t >= 0 && static_cast<int>(level) <= t;
}

namespace {

void AppendHex(std::string& out, std::string_view prefix, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// Quote, appended to out.
void QuoteTo(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    // Printable ASCII other than the quote and the backslash goes out as
    // it is, a whole run at a time.
    std::size_t plain = i;
    while (plain < s.size()) {
      auto b = static_cast<unsigned char>(s[plain]);
      if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendHex(out, "\\x", c, 2);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (!DecodeUtf8(s, i, &len, &cp)) {
      AppendHex(out, "\\x", c, 2);
      ++i;
      continue;
    }
    if (cp >= 0x80 && cp <= 0x9F) {
      AppendHex(out, "\\u", cp, 4);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  QuoteTo(out, s);
  return out;
}

std::string Excerpt(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} more bytes)", text.substr(0, cut), text.size() - cut);
}

std::string FuncField(const SourceLocation& loc) {
  std::string_view name = loc.function_name();
  if (name.empty()) return {};
  // "ret ns::Type::Fn(args) const" -> "ns::Type::Fn"; a lambda reads as the
  // function it was written in.
  std::size_t depth = 0;
  std::size_t start = 0;
  std::size_t end = name.size();
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>' && depth > 0) {
      --depth;
    } else if (depth == 0 && c == ' ') {
      start = i + 1;
    } else if (depth == 0 && c == '(') {
      constexpr std::string_view kAnon = "(anonymous namespace)";
      if (name.substr(i).starts_with(kAnon)) {
        i += kAnon.size() - 1;
        continue;
      }
      // The call operator's own parentheses belong to its name.
      if (name.substr(0, i).ends_with("operator") && name.substr(i).starts_with("()(")) {
        i += 1;
        continue;
      }
      end = i;
      break;
    }
  }
  return fmt::format("{}:{}", name.substr(start, end - start), loc.line());
}

namespace {

std::string QuotedStamp(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return Quote(stamp);
}

void AppendLine(std::string& line, const State& st, std::string_view quoted_stamp, Level level,
                std::string_view message, std::string_view quoted_func) {
  line.reserve(line.size() + quoted_stamp.size() + message.size() + quoted_func.size() +
               st.quoted_executable.size() + st.quoted_pid.size() + 64);
  line += "time=";
  line += quoted_stamp;
  line += " level=\"";
  line += LevelName(level);
  line += '"';
  if (!message.empty()) {
    line += " msg=";
    QuoteTo(line, message);
  }
  // The fields in byte order of their keys.
  line += " executable=";
  line += st.quoted_executable;
  line += " func=";
  line += quoted_func;
  line += " pid=";
  line += st.quoted_pid;
}

// Call sites are few; a process that somehow meets more than this many
// formats the rest each time.
constexpr std::size_t kMaxQuotedFuncs = 4096;

const std::string& QuotedFunc(State& st, const SourceLocation& loc, std::string& scratch) {
  const auto key = std::make_pair(loc.function_name(), loc.line());
  if (auto it = st.quoted_funcs.find(key); it != st.quoted_funcs.end()) return it->second;
  scratch = Quote(FuncField(loc));
  if (st.quoted_funcs.size() >= kMaxQuotedFuncs) return scratch;
  return st.quoted_funcs.emplace(key, scratch).first->second;
}

}  // namespace

std::string FormatLine(Level level, std::string_view message, std::string_view func,
                       std::int64_t unix_seconds) {
  State* st = g_state.load(std::memory_order_acquire);
  std::lock_guard lock(st->mu);
  std::string line;
  AppendLine(line, *st, QuotedStamp(unix_seconds), level, message, Quote(func));
  return line;
}

void Write(Level level, std::string_view message, const SourceLocation& loc) {
  if (!Enabled(level)) return;
  auto secs = std::chrono::floor<std::chrono::seconds>(Now().time_since_epoch()).count();
  State* st = g_state.load(std::memory_order_acquire);
  std::lock_guard lock(st->mu);
  if (st->quoted_stamp.empty() || secs != st->stamp_seconds) {
    st->quoted_stamp = QuotedStamp(secs);
    st->stamp_seconds = secs;
  }
  std::string scratch;
  std::string line;
  AppendLine(line, *st, st->quoted_stamp, level, message, QuotedFunc(*st, loc, scratch));
  line.push_back('\n');
  if (!st->sink) return;
  // One write per line, before the call returns: a crash loses nothing
  // that was logged.
  Status s = st->sink->Write(line);
  if (s.ok()) {
    st->failing = false;
  } else if (!st->failing) {
    st->failing = true;
    std::fprintf(stderr, "Failed to write to log, %s\n", s.error().Message().c_str());
  }
}

namespace detail {

std::string JoinOperands(std::initializer_list<Operand> operands) {
  std::string out;
  const Operand* prev = nullptr;
  for (const Operand& op : operands) {
    if (prev != nullptr && !prev->is_text && !op.is_text) out.push_back(' ');
    op.append(out, op.value);
    prev = &op;
  }
  return out;
}

}  // namespace detail

}  // namespace zorv::log
