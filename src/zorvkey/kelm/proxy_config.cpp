/*
 * Decides which proxy outgoing requests use and keeps that decision up to date without holding up
 * callers. InitKELMProxy publishes the stored settings first and then starts StartupTask; later
 * calls to MaybeRefreshProxyAsync start RefreshTask once the last fetch is too old. Both tasks go
 * through fetchProxyConfig, which asks the service, stores the answer, publishes it through
 * updateCachedProxy and resets the failure count and pause. A failed fetch leaves the published
 * decision as it was. The tasks and their callers share only atomics and mutex-guarded pointers,
 * and TaskRunner owns the threads, so a stop can wake and join them.
 */
#include "zorvkey/kelm/proxy_config.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "common/text.h"
#include "common/time_text.h"
#include "log/log.h"
#include "zorvkey/kelm/client.h"
#include "zorvkey/kelm/http_client.h"
#include "zorvkey/kelm/logger.h"
#include "zorvkey/kelm/logger_adapter.h"
#include "zorvkey/kelm/proxy_env.h"
#include "zorvkey/store/proxy_repo.h"

namespace zorv::kelm {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Settings older than this are fetched again.
constexpr nanoseconds kStaleAfter = 240s;
// Failed health checks in a row before refreshes pause, and for how long.
constexpr std::int32_t kBackoffAfter = 3;
constexpr nanoseconds kBackoffPause = 240s;
constexpr Timeout kInstallCheckTimeout = 5s;
constexpr Timeout kServiceTimeout = 10s;
// The service may still be starting when the module loads.
constexpr nanoseconds kStartupWait = 10s;
// The waits between attempts double from 1 s: 1 + 2 + 4 + 8 = 15 s in total, on top of
// kStartupWait and the time the attempts take.
constexpr int kStartupAttempts = 5;

// Times are kept as integer nanoseconds so that they fit in the atomics below, where 0 stands for
// "no time set".
std::int64_t UnixNanos(SystemTime t) { return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count(); }
SystemTime FromUnixNanos(std::int64_t ns) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(nanoseconds(ns)));
}
std::string TimeText(SystemTime t) { return FormatRFC3339UTC(t); }

// To the nearest unit, halves away from zero.
nanoseconds RoundTo(nanoseconds d, nanoseconds unit) {
  // Division truncates towards zero and the remainder keeps the sign of d, so each sign needs its
  // own test. With a unit of 1 s, 2.5 s gives q = 2 and r = 0.5 s, which rounds to 3 s; -2.5 s
  // gives q = -2 and r = -0.5 s, which rounds to -3 s.
  auto q = d / unit;
  auto r = d - q * unit;
  if (r + r >= unit) ++q;
  if (r + r <= -unit) --q;
  return q * unit;
}
std::string Seconds(nanoseconds d) { return FormatDuration(RoundTo(d, 1s)); }
std::string Millis(nanoseconds d) { return FormatDuration(RoundTo(d, 1ms)); }

// --- Process-wide state; lives until the process ends --------------------

std::atomic<std::shared_ptr<const cachedProxy>> cachedProxyValue;
std::shared_mutex proxyRepoMu;
std::shared_ptr<store::ProxyRepository> proxyRepo;  // guarded by proxyRepoMu
// The database of the store: background work waits for it to be open.
std::shared_ptr<store::Database> proxyDb;  // guarded by proxyRepoMu
// Unix nanoseconds, 0 until a time is known. loadCacheFromDB also sets it, from the stored row, so
// the age of the settings carries over from an earlier process.
std::atomic<std::int64_t> lastSuccessfulFetchAt{0};
// 1 from just before StartupTask is started until it returns, its waits included;
// MaybeRefreshProxyAsync does nothing meanwhile.
std::atomic<std::int32_t> kelmStartupRefreshInProgress{0};
// 1 while a refresh is claimed or running, which keeps refreshes to one at a time.
std::atomic<std::int32_t> refreshInFlight{0};
std::atomic<std::int32_t> kelmConsecutiveFailures{0};
// Unix nanoseconds until which refreshes pause; 0 means no pause.
std::atomic<std::int64_t> kelmBackoffUntil{0};
std::atomic<bool> initialised{false};

std::mutex sleepMu;
// Held by shared_ptr so that Sleep can copy it under the lock and call it after letting the lock
// go, even if the hook is replaced meanwhile.
std::shared_ptr<std::function<void(nanoseconds)>> sleepHook;  // guarded by sleepMu

// True on threads made by TaskRunner::Start; Stop reads it to tell whether the caller is one of
// the tasks it would wait for.
thread_local bool inBackgroundTask = false;

// Hands out a counted copy, so the caller can run database work without holding proxyRepoMu.
std::shared_ptr<store::ProxyRepository> Repo() {
  std::shared_lock lock(proxyRepoMu);
  return proxyRepo;
}

void Publish(cachedProxy decision) { cachedProxyValue.store(std::make_shared<const cachedProxy>(std::move(decision))); }

// The module's own threads. Stop wakes every wait and joins every thread,
// and no thread starts while stopped.
class TaskRunner {
 public:
  ~TaskRunner() { Stop(); }

  // Runs body on a new thread and returns false while stopped. The lock is held until the thread
  // is in threads_ and counted, and Ended takes the same lock, so even a body that returns at once
  // finds its entry there.
  bool Start(std::function<void()> body) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      // Threads that have finished still need a join. They are taken out here and joined after the
      // lock is released, so finished threads do not pile up.
      ended.swap(ended_);
      std::uint64_t id = next_id_++;
      try {
        threads_.emplace(id, std::thread([this, id, body = std::move(body)] {
                           inBackgroundTask = true;
                           body();
                           Ended(id);
                         }));
      } catch (const std::system_error& e) {
        log::Warnf("KELM: cannot start background task: {}", e.what());
        return false;
      }
      ++running_;
    }
    for (auto& t : ended) t.join();
    return true;
  }

  // Ends all background work and returns once it is gone, except when a task calls it. Handles are
  // moved out under the lock but joined outside it, because a finishing task needs mu_ in Ended
  // and would otherwise block the join for good.
  void Stop() {
    std::vector<std::thread> joining;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      // Called under mu_, as AllowRequests is in Resume, so the request switch and stopped_ change
      // together even when a stop and a resume overlap.
      CancelRequests();
      for (auto& [id, t] : threads_) joining.push_back(std::move(t));
      threads_.clear();
      for (auto& t : ended_) joining.push_back(std::move(t));
      ended_.clear();
    }
    // Wakes tasks in Sleep; stopped_ is already set, so their wait ends and they see the stop.
    wake_.notify_all();
    for (auto& t : joining) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // a task stopping the runner ends by itself right after
      } else {
        t.join();
      }
    }
    // A task that calls Stop is itself counted in running_, so waiting here for zero would never
    // end.
    if (!inBackgroundTask) {
      // Another Stop may be joining threads this one did not see.
      std::unique_lock lock(mu_);
      idle_.wait(lock, [this] { return running_ == 0; });
    }
  }

  // Background work may start again.
  void Resume() {
    std::lock_guard lock(mu_);
    stopped_ = false;
    AllowRequests();
  }

  bool Stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  // Waits `d`; false when a stop came first.
  bool Sleep(nanoseconds d) {
    // Waits by the hook if one is set, else on wake_. With the hook the stop is looked at only
    // after the hook returns; without it a stop ends the wait early, and a stop already asked for
    // returns false without waiting.
    std::shared_ptr<std::function<void(nanoseconds)>> hook;
    {
      std::lock_guard lock(sleepMu);
      hook = sleepHook;
    }
    if (hook) {
      (*hook)(d);
      return !Stopped();
    }
    std::unique_lock lock(mu_);
    return !wake_.wait_for(lock, d, [this] { return stopped_; });
  }

  void WaitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  // Last step of a task's thread. A thread cannot join itself, so its handle is parked in ended_
  // for someone else to join. When Stop has already taken the handle the lookup finds nothing, and
  // only the count goes down.
  void Ended(std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (auto it = threads_.find(id); it != threads_.end()) {
      ended_.push_back(std::move(it->second));
      threads_.erase(it);
    }
    --running_;
    idle_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool stopped_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::thread> ended_;  // finished, joined by the next Start or Stop
  // Counts tasks that have not reached Ended, including those whose handles a Stop has moved out
  // of threads_; the idle waits therefore use this and not the size of the map.
  int running_ = 0;
};

// Made on first use, after the logger it logs to, so it is destroyed (and
// its threads joined) before that logger at exit.
TaskRunner& Tasks() {
  static TaskRunner tasks;
  return tasks;
}

// After a stop, background work runs again only once the store's database
// is open again.
bool MayRunInBackground() {
  // While not stopped, the answer is true without a look at the database. After a stop, a missing
  // or closed database gives false, and an open one lifts the stop as a side effect.
  if (!Tasks().Stopped()) return true;
  std::shared_ptr<store::Database> db;
  {
    std::shared_lock lock(proxyRepoMu);
    db = proxyDb;
  }
  if (!db || db->IsClosed()) return false;
  Tasks().Resume();
  return true;
}

// Resets a busy flag on each way out of a task. A flag left at 1 would block later refreshes for
// the rest of the process.
struct ClearOnExit {
  std::atomic<std::int32_t>& flag;
  ~ClearOnExit() { flag.store(0); }
};

// First fetch after set-up. Only "not running" is tried again, since the service may still be
// coming up; another error ends the task and leaves the settings to later refreshes.
void StartupTask() {
  ClearOnExit clear{kelmStartupRefreshInProgress};
  if (std::int64_t last = lastSuccessfulFetchAt.load(); last != 0) {
    nanoseconds age = Now() - FromUnixNanos(last);
    // Settings stored 100 s ago, for example, are used as they are, and the log gives 240 - 100 =
    // 140 s until the next refresh.
    if (age < kStaleAfter) {
      log::Infof("KELM: proxy cache is fresh (age={}) — skipping startup fetch; next refresh in ~{}", Seconds(age),
                 Seconds(kStaleAfter - age));
      return;
    }
  }
  log::Infof("KELM: waiting {} for KELM HTTP server to become ready...", FormatDuration(kStartupWait));
  if (!Tasks().Sleep(kStartupWait)) return;

  nanoseconds delay = 1s;
  for (int attempt = 1; attempt <= kStartupAttempts; ++attempt) {
    Status s = fetchProxyConfig();
    if (s.ok()) return;
    if (!s.error().IsKind(kKELMNotRunning)) {
      log::Warnf("KELM: proxy init failed: {}", s.error());
      return;
    }
    // Checked before the sleep, so the last failure ends the task without a pointless wait.
    if (attempt == kStartupAttempts) {
      log::Infof("KELM: not responding after {} attempts; proceeding without proxy", kStartupAttempts);
      return;
    }
    log::Infof("KELM: not yet responding (attempt {}/{}); retrying in {}", attempt, kStartupAttempts,
               FormatDuration(delay));
    if (!Tasks().Sleep(delay)) return;
    delay *= 2;
  }
}

// One refresh, with a health check first so that failures can be counted. The two texts describe
// the settings as they were when the refresh was triggered and serve only the log.
void RefreshTask(const std::string& lastUpdated, const std::string& age) {
  ClearOnExit clear{refreshInFlight};
  auto running = IsRunning(kServiceTimeout);
  if (running.ok() && *running) {
    // An answer from the service clears the count and the pause even if the fetch that follows
    // fails; only failed health checks made here lead to a pause.
    kelmConsecutiveFailures.store(0);
    kelmBackoffUntil.store(0);
    RefreshProxyConfig();
    return;
  }
  // fetch_add returns the old value, hence the + 1. Failures 1 and 2 only log, and the third sets
  // the pause. The count is not reset when the pause runs out, so a fourth failure in a row pauses
  // again at once.
  std::int32_t failures = kelmConsecutiveFailures.fetch_add(1) + 1;
  if (failures < kBackoffAfter) {
    log::Infof(
        "KELM: not responding — proxy refresh skipped (consecutive failure {}/{} before backoff); current proxy config "
        "remains in use; will check again on next C_FindObjects call (lastUpdated={}, age={})",
        failures, kBackoffAfter, lastUpdated, age);
    return;
  }
  SystemTime until = Now() + std::chrono::duration_cast<SystemTime::duration>(kBackoffPause);
  kelmBackoffUntil.store(UnixNanos(until));
  log::Infof(
      "KELM: not responding after {} consecutive checks — pausing proxy refresh for {}; will resume at {} "
      "(lastUpdated={}, age={})",
      failures, FormatDuration(kBackoffPause), TimeText(until), lastUpdated, age);
}

}  // namespace

// --- Decisions -----------------------------------------------------------

std::shared_ptr<const cachedProxy> CurrentProxy() { return cachedProxyValue.load(); }

// Each path publishes exactly one decision, so settings that cannot be used replace an earlier
// proxy with a direct connection and do not leave the old one in force. The system proxy is tested
// before server and port because it needs neither.
void updateCachedProxy(const ProxyConfig* config) {
  if (config == nullptr || !config->Enabled) {
    Publish(cachedProxy{});
    log::Infof("KELM: proxy set to direct (proxy disabled or nil config)");
    return;
  }
  if (config->UseSystemProxy) {
    Publish(cachedProxy{true, std::nullopt});
    log::Infof("KELM: proxy cache updated → system proxy (from the environment)");
    return;
  }
  if (config->Server.empty() || config->Port == 0) {
    log::Warnf("KELM: proxy enabled but server/port missing; disabling proxy");
    Publish(cachedProxy{});
    return;
  }
  if (config->Port > 65535 || config->Port < 0) {
    log::Warnf("KELM: proxy port {} out of valid range (1-65535); disabling proxy", config->Port);
    Publish(cachedProxy{});
    return;
  }
  // "SOCKS5" becomes "socks5", an empty type means "http", and an unknown type is logged and
  // treated as "http".
  std::string scheme = ToLowerAscii(config->ProxyType);
  if (scheme.empty()) {
    scheme = "http";
  } else if (scheme != "http" && scheme != "https" && scheme != "socks5") {
    log::Warnf("KELM: unsupported proxy type {}; falling back to http", log::Quote(config->ProxyType));
    scheme = "http";
  }
  ProxyURL url;
  url.scheme = scheme;
  // An IPv6 address needs its brackets before a port can follow.
  bool v6 = config->Server.find(':') != std::string::npos && config->Server.front() != '[';
  // Server "::1" with port 8080 gives "[::1]:8080"; a server already written as "[::1]" is not
  // bracketed twice.
  url.host = (v6 ? "[" + config->Server + "]" : config->Server) + ":" + std::to_string(config->Port);
  // The user name decides whether there are credentials; a password without one is dropped.
  url.has_user = !config->Username.empty();
  if (url.has_user) {
    url.username = config->Username;
    url.password = config->Password;
  }
  Publish(cachedProxy{false, std::move(url)});
  log::Infof("KELM: proxy cache updated → {}://{}:{} (authenticated={})", scheme, config->Server, config->Port,
             !config->Username.empty());
}

// Leaves user name and password out, so the text can be logged. fetchProxyConfig compares two of
// these texts to choose its log line; the new decision is published whatever the comparison says.
std::string proxyDescription(const cachedProxy* proxy) {
  if (proxy == nullptr || (!proxy->useSystem && !proxy->proxyURL)) return "direct (no proxy)";
  if (proxy->useSystem) return "system proxy";
  const ProxyURL& u = *proxy->proxyURL;
  if (u.has_user) return fmt::format("{}://{} (authenticated)", u.scheme, u.host);
  return fmt::format("{}://{}", u.scheme, u.host);
}

// Only the environment branch can fail. No decision yet, or one with neither a system proxy nor a
// URL, means a direct connection.
Result<std::optional<http::Proxy>> ProxyFor(const cachedProxy* proxy, const http::Request& request) {
  if (proxy == nullptr) return std::optional<http::Proxy>();
  if (proxy->useSystem) return ProxyFromEnvironment(request);
  if (!proxy->proxyURL) return std::optional<http::Proxy>();
  const ProxyURL& u = *proxy->proxyURL;
  return std::optional<http::Proxy>(http::Proxy{u.scheme + "://" + u.host, u.username, u.password});
}

// --- Fetching ------------------------------------------------------------

Status fetchProxyConfig() {
  SystemTime start = Now();
  log::Infof("KELM: proxy config fetch started at {}", TimeText(start));

  // A health check that fails and one that answers "not running" both return ErrKELMNotRunning, so
  // StartupTask tries again after either.
  auto running = IsRunning(kServiceTimeout);
  if (!running.ok()) {
    log::Infof("KELM: health check error: {} — proxy fetch aborted; using last known proxy config", running.error());
    return ErrKELMNotRunning();
  }
  if (!*running) {
    log::Infof("KELM: not running — proxy fetch aborted; using last known proxy config");
    return ErrKELMNotRunning();
  }

  auto client = NewClient(kServiceTimeout);
  if (!client.ok()) {
    log::Warnf("KELM: session handshake failed: {} — proxy config unchanged; using last known value", client.error());
    return client.error();
  }
  // Declared after client and so destroyed before it: Close runs on each return below while the
  // client still exists.
  struct Closer {
    Client* c;
    ~Closer() { (void)c->Close(); }
  } closer{client->get()};

  auto config = (*client)->GetProxyConfig(kServiceTimeout);
  if (!config.ok()) {
    log::Warnf("KELM: GetProxyConfig failed: {} — proxy config unchanged; using last known value", config.error());
    return config.error();
  }

  // Storing is best effort. Without a repository it is skipped, and a failed write is logged while
  // the new settings still take effect in this process.
  if (auto repo = Repo()) {
    Status stored = repo->UpsertProxyConfig(&*config);
    if (!stored.ok()) {
      log::Warnf("KELM: failed to persist proxy config to DB: {} — in-memory cache will still be updated",
                 stored.error());
    } else {
      SystemTime now = Now();
      log::Infof("KELM: proxy config persisted to DB (enabled={}, server={}:{}, updatedAt={}, fetchDuration={})",
                 config->Enabled, config->Server, config->Port, TimeText(now), Millis(now - start));
    }
  }

  std::shared_ptr<const cachedProxy> before = cachedProxyValue.load();
  std::string old_text = proxyDescription(before.get());
  updateCachedProxy(&*config);
  std::shared_ptr<const cachedProxy> after = cachedProxyValue.load();
  std::string new_text = proxyDescription(after.get());
  SystemTime now = Now();
  if (old_text == new_text) {
    log::Infof("KELM: proxy config refreshed — no change detected ({}, fetchDuration={})", new_text,
               Millis(now - start));
  } else {
    log::Infof("KELM: *** PROXY UPDATED *** {} → {} (fetchDuration={})", old_text, new_text, Millis(now - start));
  }

  // Reached only after the settings were fetched and published. An earlier return keeps the old
  // time, so the settings stay stale and a later call tries again.
  lastSuccessfulFetchAt.store(UnixNanos(now));
  kelmConsecutiveFailures.store(0);
  kelmBackoffUntil.store(0);
  return Ok();
}

void RefreshProxyConfig() {
  Status s = fetchProxyConfig();
  if (s.ok()) return;
  if (s.error().IsKind(kKELMNotRunning)) {
    log::Infof("KELM: not responding — proxy config unchanged; using last known value until next refresh");
    return;
  }
  log::Warnf("KELM: proxy refresh failed: {} — using last known proxy config until next refresh", s.error());
}

// Publishes the stored settings, if there are any. With no repository, no row or a failed read,
// nothing is published and the fetch time stays unset.
void loadCacheFromDB() {
  auto repo = Repo();
  if (!repo) return;
  auto row = repo->GetProxyConfig();
  if (!row.ok()) {
    log::Debugf("KELM: could not load cached proxy from DB at startup: {}", row.error());
    return;
  }
  if (!*row) return;
  const store::ProxyConfigRow& r = **row;
  updateCachedProxy(&r.Config);
  // Taking the row's own time and not the current one lets StartupTask skip its fetch only if the
  // stored settings are recent.
  lastSuccessfulFetchAt.store(UnixNanos(r.UpdatedAt));
  log::Infof("KELM: proxy cache pre-populated from DB (server={}:{}, useSystemProxy={}, lastUpdated={})",
             r.Config.Server, r.Config.Port, r.Config.UseSystemProxy, TimeText(r.UpdatedAt));
}

void startBackgroundProxyFetch() {
  // Set before the thread starts. Set afterwards, it could overwrite the 0 of a task that had
  // already ended and block refreshes for good. When no thread starts, no task clears it, so it is
  // cleared here.
  kelmStartupRefreshInProgress.store(1);
  if (!Tasks().Start(StartupTask)) kelmStartupRefreshInProgress.store(0);
}

// Uses the time in memory when there is one and reads the store only otherwise. known stays false
// when neither can tell, and the caller then starts nothing.
Staleness checkProxyConfigStaleness() {
  Staleness s;
  if (std::int64_t last = lastSuccessfulFetchAt.load(); last != 0) {
    SystemTime at = FromUnixNanos(last);
    s.age = Now() - at;
    s.stale = s.age > kStaleAfter;
    s.lastUpdated = TimeText(at);
    s.known = true;
    return s;
  }
  auto repo = Repo();
  if (!repo) return s;
  auto row = repo->GetProxyConfig();
  if (!row.ok()) return s;
  s.known = true;
  if (!*row) {
    s.stale = true;
    // No row counts as just past the limit, so the age agrees with stale; rounded for the log it
    // reads as 240 s.
    s.age = kStaleAfter + 1ns;
    s.lastUpdated = "never";
    return s;
  }
  s.age = Now() - (*row)->UpdatedAt;
  s.stale = s.age > kStaleAfter;
  s.lastUpdated = TimeText((*row)->UpdatedAt);
  return s;
}

// The checks run from cheap to costly: two atomics, then the stop state, then the age, which may
// need a database read.
void MaybeRefreshProxyAsync() {
  if (kelmStartupRefreshInProgress.load() != 0) return;
  if (std::int64_t until = kelmBackoffUntil.load(); until != 0 && UnixNanos(Now()) < until) return;
  // Not while the module is finalised: the store is closed then.
  if (!MayRunInBackground()) return;
  Staleness s = checkProxyConfigStaleness();
  if (!s.known || !s.stale) return;
  std::int32_t clear = 0;
  // Of several callers that see stale settings at once, only the one that turns 0 into 1 goes on.
  if (!refreshInFlight.compare_exchange_strong(clear, 1)) return;
  std::string age = Seconds(s.age);
  log::Infof("KELM: proxy config stale — refresh triggered at {} (lastUpdated={}, age={})", TimeText(Now()),
             s.lastUpdated, age);
  // The texts are captured by value because the task outlives this call. If no task starts, its
  // ClearOnExit never runs, so the claim is given back here.
  if (!Tasks().Start([lastUpdated = s.lastUpdated, age] { RefreshTask(lastUpdated, age); })) {
    refreshInFlight.store(0);
  }
}

// --- Lifecycle -----------------------------------------------------------

void InitKELMProxy(std::shared_ptr<store::Database> db) {
  // exchange lets a single caller through even when several arrive together. Later callers only
  // lift a stop, and the database they pass is not used.
  if (initialised.exchange(true)) {
    // Set-up already ran here once: the start-up fetch is not repeated.
    Tasks().Resume();
    return;
  }
  SetLogger(std::make_shared<KELMLoggerAdapter>());

  if (db) {
    {
      // Set before the repository is made, so MayRunInBackground can check the database even if
      // that step fails.
      std::unique_lock lock(proxyRepoMu);
      proxyDb = db;
    }
    auto repo = store::NewProxyRepository(db);
    if (!repo.ok()) {
      log::Warnf("KELM: failed to initialise proxy repository: {}; proxy config will not be persisted", repo.error());
    } else {
      {
        // The inner block ends the lock before loadCacheFromDB, which takes the same mutex through
        // Repo and would otherwise deadlock.
        std::unique_lock lock(proxyRepoMu);
        proxyRepo = *repo;
      }
      log::Infof("KELM: proxy configuration repository initialised");
      loadCacheFromDB();
    }
  }

  // If the check fails or finds nothing installed, only the start-up fetch is left out; a decision
  // already loaded from the store stays in force.
  auto installed = IsInstalled(kInstallCheckTimeout);
  if (!installed.ok()) {
    log::Warnf("KELM: installation check failed: {}; proceeding without KELM proxy", installed.error());
    return;
  }
  if (!*installed) {
    log::Infof("KELM: not installed on this system; skipping proxy integration");
    return;
  }
  startBackgroundProxyFetch();
}

void StopBackgroundTasks() { Tasks().Stop(); }

void SetSleepForTesting(std::function<void(nanoseconds)> sleep) {
  std::lock_guard lock(sleepMu);
  sleepHook = sleep ? std::make_shared<std::function<void(nanoseconds)>>(std::move(sleep)) : nullptr;
}

void WaitForBackgroundTasksForTesting() { Tasks().WaitIdle(); }

}  // namespace zorv::kelm
