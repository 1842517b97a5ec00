// The module's assembly: configuration, logger, secrets, mode, HTTP and
// signing-service clients, database, stores, proxy integration, token
// manager, service and the Context.
#include "zorvkey/setup/setup.h"

#include <algorithm>
#include <chrono>

#include "common/paths.h"
#include "common/runtime.h"
#include "common/text.h"
#include "common/version.h"
#include "http/curl_client.h"
#include "log/log.h"
#include "zorvkey/accounts/commands.h"
#include "zorvkey/config/config.h"
#include "zorvkey/kelm/proxy_config.h"
#include "zorvkey/oauth/env_config.h"
#include "zorvkey/oauth/token_manager_impl.h"
#include "zorvkey/remote/client.h"
#include "zorvkey/remote/dialogs.h"
#include "zorvkey/service/service_impl.h"
#include "zorvkey/setup/database_setup.h"
#include "zorvkey/setup/setup_logger.h"
#include "zorvkey/store/pkcs11_repo.h"
#include "zorvkey/store/sync_state.h"
#include "zorvkey/store/token_repo.h"
#include "zorvkey/types/product.h"

namespace zorv::setup {
namespace {

// An unset variable and one holding only blanks both come back empty, so getSecretCredentials
// treats them alike and looks in the settings file.
std::string EnvTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(TrimSpace(v));
}

}  // namespace

// Must run after SetupLogger, since it reports where each secret was found, and before
// setupClient, which reads both fields.
void getSecretCredentials(config::CliConfiguration& cfg) {
  std::string password = EnvTrimmed("ZORV_CLIENT_CERT_PASSWORD");
  std::string api_key = EnvTrimmed("ZORV_API_KEY");
  if (!api_key.empty()) log::Infof("Picking up API Key from Environment variable");
  if (!password.empty()) log::Infof("Picking up Client Certificate Password from Environment variable");
  // The file is read as soon as one of the two is missing, and then fills only what is still
  // empty. A key from the environment can thus go with a password from the file.
  if (api_key.empty() || password.empty()) {
    auto file = config::GetCredentials(cfg.FileConfig);
    if (!file.ok()) {
      // Not fatal: a value found in the environment is kept and the other stays empty. With no key
      // and no client certificate, Setup then chooses OAuth mode.
      log::Warnf("Failed to retrieve credentials from config file, proceeding without. Error: {}", file.error());
    } else {
      if (api_key.empty() && !file->ApiKey.empty()) {
        api_key = file->ApiKey;
        log::Infof("Picking up API Key from config file ({})", cfg.ConfigFilePath());
      }
      if (password.empty() && !file->ClientCertificatePassword.empty()) {
        password = file->ClientCertificatePassword;
        log::Infof("Picking up Client Certificate Password from config file ({})", cfg.ConfigFilePath());
      }
    }
  }
  // Both fields are overwritten even when nothing was found, so a value already in cfg does not
  // survive this call.
  cfg.APIKey = std::move(api_key);
  cfg.ClientCertPassword = std::move(password);
}

// Builds one HTTP client and uses it twice: under the REST client and, through the bundle, for the
// token manager in Setup. A missing API key is no error here.
Result<ClientBundle> setupClient(const config::CliConfiguration& cfg) {
  auto headers = std::make_shared<remote::HeaderSet>();
  (*headers)["User-Agent"] = {
      fmt::format("{}/{} ({}; {})", types::product::kUserAgentProduct, kVersion, RuntimeOS(), RuntimeArch())};

  http::ClientSettings settings;
  settings.timeout_ms = cfg.ConnTimeout;
  settings.ca_file = cfg.CAFile;
  settings.use_system_cert_pool = cfg.UseSystemCertPool;
  settings.client_cert_file = cfg.ClientCertFile;
  settings.client_cert_password = cfg.ClientCertPassword;
  http::Transports transports = http::SetupTransports(settings);
  log::Info("KELM: proxy wired into HTTP transport (cache empty — direct until KELM responds)");
  // Wired in whether or not UseKELMProxy is set; Setup calls InitKELMProxy only later, once the
  // database it needs is open.
  std::shared_ptr<http::Client> client = kelm::NewProxyFallbackTransport(transports.proxy, transports.direct);

  if (!cfg.APIKey.empty()) {
    log::Infof("Using API Key authentication");
    (*headers)["X-API-Key"] = {cfg.APIKey};
  } else {
    log::Infof("API Key not set, OAuth mode will be enabled (handled during Login)");
  }
  // The header set is complete by now, the API key included when there is one.
  auto rest = remote::NewClient(client, cfg.Host, headers);
  if (!rest.ok()) return Error::Wrap(fmt::format("failed to setup restclient for host {:?}", cfg.Host), rest.error());
  return ClientBundle{std::move(rest).value(), client};
}

// The order of the steps matters: the logger needs the settings, the OAuth decision needs the
// secrets, and the repositories need the open database. The clients come before the database, so a
// failure there leaves nothing to close.
Result<std::shared_ptr<context::Context>> Setup() {
  config::CliConfiguration cfg;
  cfg.Build();
  SetupLogger(cfg.LogLevel, cfg.LogOutput, cfg.LogDir);
  log::Infof("Log level set to {:?} (source: {})", cfg.LogLevel, cfg.ConfigFilePath());
  log::Debugf("App home directory: {}", cfg.HomeDir);
  log::Debugf("Config directory: {}", cfg.ConfigDir);
  log::Debugf("Log directory: {}", cfg.LogDir);
  log::Debugf("PKCS11 DB path: {}", cfg.PKCS11DSN);
  log::Debugf("Base path: {}", cfg.BasePath);

  getSecretCredentials(cfg);

  // A client-certificate password alone does not leave OAuth mode.
  bool oauth = cfg.APIKey.empty() && cfg.ClientCertFile.empty();
  // Stays empty outside OAuth mode, where a missing or broken OAuth configuration therefore cannot
  // stop the start.
  oauth::Environments environments;
  if (oauth) {
    log::Infof("API key and client certificate not found, enabling OAuth mode");
    auto envs = oauth::LoadOAuthConfig(cfg.ConfigDir);
    if (!envs.ok()) return Error::Wrap("Failed to load OAuth configuration", envs.error());
    environments = std::move(envs).value();
    log::Infof("OAuth configuration loaded successfully with {} environments", environments.size());
  } else {
    log::Infof("Using traditional authentication mode (API key or client certificate found)");
  }

  auto clients = setupClient(cfg);
  if (!clients.ok()) return Error::Wrap("pkcs11 initialization error", clients.error());

  auto db = setupDatabase(cfg.PKCS11DSN);
  if (!db.ok()) return Error::Wrap("pkcs11 initialization error", db.error());
  // A token refresh holds the write lock for as long as its request may
  // take; every other writer, in any process, waits that long instead of
  // failing after the busy time-out.
  oauth::TokenManagerOptions token_options;
  auto lock_hold = token_options.refresh_timeout;
  // The shorter limit wins. With a refresh time-out of 30 s and a ConnTimeout of 5000, the lock is
  // held for at most 5 s and writers wait 5 s plus the margin. A ConnTimeout of zero or less
  // leaves the refresh time-out in force.
  if (cfg.ConnTimeout > 0) lock_hold = std::min(lock_hold, std::chrono::milliseconds(cfg.ConnTimeout));
  (*db)->SetWriteLockWait(lock_hold + token_options.lock_wait_margin);

  auto objects = store::NewPKCS11Repository(*db);
  // From here on a failing step closes the database before returning. That also sets its closed
  // flag, so a copy of the pointer held elsewhere gets an error from Acquire, not a new
  // connection.
  if (!objects.ok()) {
    (void)(*db)->Close();
    return Error::Wrap("pkcs11 initialization error", objects.error());
  }
  log::Debugf("PKCS#11 object repository initialized");
  // Key and certificate modes store no tokens: no key to derive at start.
  auto tokens = store::NewTokenRepository(*db, oauth ? store::KeyDerivation::kNow : store::KeyDerivation::kAtFirstUse);
  if (!tokens.ok()) {
    (void)(*db)->Close();
    return Error::Wrap("pkcs11 initialization error", tokens.error());
  }
  log::Debugf("OAuth token repository initialized");

  if (cfg.UseKELMProxy) kelm::InitKELMProxy(*db);

  // Takes the same token_options that set the write-lock wait above, so a changed refresh time-out
  // reaches both places.
  auto token_mgr = oauth::NewTokenManager(*tokens, oauth ? environments : oauth::Environments{}, clients->http,
                                            token_options);
  remote::SetBasePath(cfg.BasePath);
  if (oauth) {
    // Captures nothing: the environments and the hint come with each call, so the callback holds
    // no reference to locals of Setup.
    token_mgr->SetReauthCallback([](const oauth::Environments& envs, const std::string& hint) {
      log::Infof("OAuth re-authentication callback invoked for {} environment(s) with hint {}", envs.size(), hint);
      return remote::PerformOAuthLoginMultiEnv(envs, hint);
    });
  }
  auto shared = store::SyncState::Open(*db);
  // Tolerated: the service is then given a null pointer in place of the shared state.
  if (!shared.ok()) log::Warnf("Sync times are not shared with other processes: {}", shared.error());
  auto svc = service::NewService(clients->rest, *objects, token_mgr, cfg.PKCS11OfflineMode, oauth,
                                 shared.ok() ? *shared : nullptr);
  log::Infof("PKCS#11 service initialized (OAuth: {}, Offline: {})", oauth, cfg.PKCS11OfflineMode);

  // The closing and reopening callbacks each hold a copy, which keeps the Database alive as long
  // as they exist. The repositories were given the same object, so they work again after Reopen
  // without being rebuilt.
  std::shared_ptr<store::Database> database = *db;
  return std::make_shared<context::Context>(
      svc, accounts::NewAccountCommands(svc, token_mgr),
      [database]() -> Status {
        // Background work must not run against a closed database.
        kelm::StopBackgroundTasks();
        return database->Close();
      },
      [database]() -> Status { return database->Reopen(); },
      // Every C_FindObjects may start a refresh of the proxy settings.
      [] { kelm::MaybeRefreshProxyAsync(); });
}

}  // namespace zorv::setup
