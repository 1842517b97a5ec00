// A real OAuth 2.0 / OpenID Connect authorisation server (oidc-provider)
// on 127.0.0.1 for the sign-in tests: one public client that must use PKCE
// with S256, exactly one registered redirect URI, refresh tokens.
//
//   node oidc_server.mjs --redirect-uri http://127.0.0.1:PORT/callback [--client-id ID]
//
// Prints one JSON line once it listens: issuer, authorization_endpoint,
// token_endpoint, userinfo_endpoint, client_id. Ends on SIGTERM or when its
// standard input closes.
import http from "node:http";
import Provider from "oidc-provider";

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const redirectUri = option("--redirect-uri", "");
const clientId = option("--client-id", "zorv-login");
if (!redirectUri) {
  console.error("--redirect-uri is required");
  process.exit(2);
}

const server = http.createServer();
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const issuer = `http://127.0.0.1:${server.address().port}`;

const provider = new Provider(issuer, {
  clients: [{
    client_id: clientId,
    token_endpoint_auth_method: "none",
    redirect_uris: [redirectUri],
    grant_types: ["authorization_code", "refresh_token"],
    response_types: ["code"],
  }],
  pkce: { required: () => true },
  scopes: ["openid", "offline_access"],
  claims: { openid: ["sub"] },
  features: { devInteractions: { enabled: true } },
  findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ sub: id }) }),
  issueRefreshToken: async (ctx, client, code) =>
    client.grantTypeAllowed("refresh_token") && code.scopes.has("offline_access"),
  ttl: { AccessToken: 7200 },
});
provider.on("server_error", (ctx, err) => console.error("server_error", err));
server.on("request", provider.callback());

console.log(JSON.stringify({
  issuer,
  authorization_endpoint: `${issuer}/auth`,
  token_endpoint: `${issuer}/token`,
  userinfo_endpoint: `${issuer}/me`,
  client_id: clientId,
}));

const stop = () => server.close(() => process.exit(0));
process.on("SIGTERM", stop);
process.stdin.on("end", stop);
process.stdin.resume();
