// An OAuth 2.0 authorization server for the OAuth2 client tests: npm oauth2-mock-server (7.x, the
// newest line that runs on Debian 12's Node 18) with what the stock server lacks.
//
//   node oauth-mock.mjs --port P --cert C --key K --client ID:SECRET [--expires-in N]
//        [--fail-file F] [--public-key-out PEM]
//
// - /token checks the client's credentials (HTTP Basic or the form) and answers 401
//   invalid_client for any other; the stock server admits anyone.
// - A token request while F exists answers after F's content, once (F is removed):
//   empty or "invalid_grant" -> 400 invalid_grant; "500" -> 500; "crlf" -> a 200 whose
//   access_token holds CR LF.
// - --expires-in sets the tokens' "exp" and the answers' "expires_in".
// - --public-key-out writes the signing key's public half (PEM), for a bearer check elsewhere.
// - PKCE: a code asked for with a code_challenge is only exchanged with the matching verifier.
// Prints {"ready":true,...} when listening, and one JSON line per authorization and token request.
import crypto from "node:crypto";
import fs from "node:fs";
import oauth2MockServer from "oauth2-mock-server";

const { OAuth2Server } = oauth2MockServer;

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const expiresIn = args["expires-in"] ? Number(args["expires-in"]) : undefined;
const separator = (args.client ?? "").indexOf(":");
const clientId = args.client?.slice(0, separator);
const clientSecret = args.client?.slice(separator + 1);

const server = new OAuth2Server(args.key, args.cert);
const jwk = await server.issuer.keys.generate("RS256");
if (args["public-key-out"]) {
  const pem = crypto.createPublicKey({ key: jwk, format: "jwk" }).export({ type: "spki", format: "pem" });
  fs.writeFileSync(args["public-key-out"], pem);
}

const log = (line) => console.log(JSON.stringify(line));

function credentialsOf(req) {
  const authorization = req.headers.authorization ?? "";
  if (authorization.startsWith("Basic ")) {
    const text = Buffer.from(authorization.slice(6), "base64").toString();
    const colon = text.indexOf(":");
    return { auth: "basic", id: text.slice(0, colon), secret: text.slice(colon + 1) };
  }
  return { auth: "form", id: req.body?.client_id, secret: req.body?.client_secret };
}

// Once taken, the failure is gone: the next request is answered as usual.
function takeFailure() {
  const file = args["fail-file"];
  if (!file || !fs.existsSync(file)) return null;
  const kind = fs.readFileSync(file, "utf8").trim() || "invalid_grant";
  fs.unlinkSync(file);
  return kind;
}

server.service.on("beforeAuthorizeRedirect", (_redirect, req) => {
  const q = req.query;
  log({ ev: "authorize", state: q.state ?? null, client_id: q.client_id ?? null, redirect_uri: q.redirect_uri ?? null,
        scope: q.scope ?? null, code_challenge: q.code_challenge ?? null,
        code_challenge_method: q.code_challenge_method ?? null });
});

server.service.on("beforeTokenSigning", (token) => {
  if (expiresIn) token.payload.exp = Math.floor(Date.now() / 1000) + expiresIn;
});

server.service.on("beforeResponse", (response, req) => {
  const c = credentialsOf(req);
  log({ ev: "token", t: Date.now(), grant_type: req.body?.grant_type ?? null, client_id: c.id ?? null, auth: c.auth,
        scope: req.body?.scope ?? null, redirect_uri: req.body?.redirect_uri ?? null,
        form_secret: Boolean(req.body?.client_secret), code_verifier: Boolean(req.body?.code_verifier),
        refresh_token: Boolean(req.body?.refresh_token) });
  if (expiresIn && response.body?.expires_in) response.body.expires_in = expiresIn;
  if (c.id !== clientId || c.secret !== clientSecret) {
    response.statusCode = 401;
    response.body = { error: "invalid_client", error_description: "Client authentication failed" };
    return;
  }
  const failure = takeFailure();
  if (failure === "500") {
    response.statusCode = 500;
    response.body = { error: "server_error" };
  } else if (failure === "crlf") {
    response.body.access_token += "\r\nX-Injected: 1";
  } else if (failure) {
    response.statusCode = 400;
    response.body = { error: "invalid_grant", error_description: "forced by the test", error_uri: "https://errors/x" };
  }
});

await server.start(Number(args.port), args.host ?? "127.0.0.1");
log({ ready: true, port: server.address().port });
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, async () => { await server.stop(); process.exit(0); });
