// The OpenID provider the account tests sign in against: oidc-provider on
// plain HTTP, behind a small TLS front of its own, both on 127.0.0.1 only.
//
//   node peer.mjs --cert CERT.pem --key KEY.pem
//   node peer.mjs --public-origin https://127.0.0.1:<port>
//
// With --public-origin the peer sits behind a TLS front of someone else's
// (the fake cloud service): its own front is plain HTTP, and the issuer and
// every absolute URL it writes start with that origin.
//
// Prints "port <n>" (its front's port) on standard output once both
// listen, then reads one command a line on standard input and answers each
// with "ok ..." or "error ...":
//   deny-consent on|off   the consent step answers access_denied
//   new-key               signs with a fresh RSA key; the key set shows only it
//   lifetimes <seconds>   access and ID token lifetime (0: the defaults)
//   auth-age <seconds>    sign-ins from now on are recorded as that many
//                         seconds old (their auth_time; 0: now)
//   revoke                every grant removed: every refresh token refused
//   end-sessions          every browser session ended
// End of input stops the peer.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import readline from 'node:readline';

// Web Crypto as a global, which node before 19 keeps behind a flag; the
// package expects it there.
if (!globalThis.crypto) globalThis.crypto = crypto.webcrypto;
const { default: Provider } = await import('oidc-provider');

const argv = process.argv.slice(2);
const option = (name) => {
  const at = argv.indexOf(name);
  return at >= 0 ? argv[at + 1] : undefined;
};
const certPath = option('--cert');
const keyPath = option('--key');
const publicOrigin = option('--public-origin');
if (publicOrigin !== undefined && !/^https:\/\/127\.0\.0\.1:[0-9]+$/.test(publicOrigin)) {
  process.stderr.write('--public-origin takes https://127.0.0.1:<port>\n');
  process.exit(2);
}
if (!publicOrigin && (!certPath || !keyPath)) {
  process.stderr.write('usage: node peer.mjs --cert CERT.pem --key KEY.pem | --public-origin ORIGIN\n');
  process.exit(2);
}

const realm = '/tarnwick-auth/realms/tarnwick';
const testUser = 'test-user';
const apiResource = 'urn:tarnwick:api';
const apiAudience = 'tarnwick-api';

const knobs = { denyConsent: false, lifetime: 0, authAge: 0 };

// The provider's records, kept here so that a new provider (a new key) keeps
// the sessions and grants, and so that revoke and end-sessions can find them.
const records = new Map(); // "<model>:<id>" -> { payload, expiresAt }
class Adapter {
  constructor(name) { this.name = name; }
  key(id) { return `${this.name}:${id}`; }
  async upsert(id, payload, expiresIn) {
    records.set(this.key(id), { payload, expiresAt: expiresIn ? Date.now() + expiresIn * 1000 : undefined });
  }
  async find(id) {
    const record = records.get(this.key(id));
    if (!record) return undefined;
    if (record.expiresAt !== undefined && record.expiresAt <= Date.now()) {
      records.delete(this.key(id));
      return undefined;
    }
    return record.payload;
  }
  async findByUserCode(userCode) {
    for (const [key, record] of records)
      if (key.startsWith(`${this.name}:`) && record.payload.userCode === userCode) return record.payload;
    return undefined;
  }
  async findByUid(uid) {
    for (const [key, record] of records)
      if (key.startsWith(`${this.name}:`) && record.payload.uid === uid) return this.find(key.slice(this.name.length + 1));
    return undefined;
  }
  async consume(id) {
    const record = records.get(this.key(id));
    if (record) record.payload.consumed = Math.floor(Date.now() / 1000);
  }
  async destroy(id) { records.delete(this.key(id)); }
  async revokeByGrantId(grantId) {
    for (const [key, record] of records)
      if (record.payload.grantId === grantId) records.delete(key);
  }
}

const removeModel = (name) => {
  for (const key of [...records.keys()])
    if (key.startsWith(`${name}:`)) records.delete(key);
};

const newSigningKey = () => {
  const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  const jwk = privateKey.export({ format: 'jwk' });
  return { ...jwk, kid: crypto.randomBytes(12).toString('base64url'), alg: 'RS256', use: 'sig' };
};

let signingKey = newSigningKey();
let frontPort = 0;

const publicHost = () => (publicOrigin ? publicOrigin.slice('https://'.length) : `127.0.0.1:${frontPort}`);
const issuer = () => `https://${publicHost()}${realm}`;

const makeProvider = () => {
  const provider = new Provider(issuer(), {
    adapter: Adapter,
    jwks: { keys: [signingKey] },
    clients: [{
      client_id: 'tarnwick-native',
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      // A native client's loopback redirect: any port is accepted.
      redirect_uris: ['http://127.0.0.1/'],
      post_logout_redirect_uris: ['http://127.0.0.1/'],
    }],
    pkce: { required: () => true, methods: ['S256'] },
    scopes: ['openid', 'profile', 'offline_access'],
    claims: { openid: ['sub'], profile: ['name', 'preferred_username'] },
    findAccount: async (ctx, id) => ({
      accountId: id,
      claims: async () => ({ sub: id, name: 'Test User', preferred_username: id }),
    }),
    // A native client gets its refresh token without prompt=consent.
    issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
    conformIdTokenClaims: false,
    ttl: {
      IdToken: () => knobs.lifetime || 3600,
      AccessToken: () => knobs.lifetime || 3600,
      RefreshToken: () => 86400,
      Session: () => 86400,
      Grant: () => 86400,
      Interaction: () => 600,
      AuthorizationCode: () => 60,
    },
    extraTokenClaims: async (ctx, token) => {
      if (token.kind !== 'AccessToken') return undefined;
      const source = ctx.oidc.entities.AuthorizationCode || ctx.oidc.entities.RefreshToken;
      return source && source.authTime ? { auth_time: source.authTime } : undefined;
    },
    features: {
      devInteractions: { enabled: false },
      rpInitiatedLogout: {
        enabled: true,
        // A plain form the browser submits as it is.
        logoutSource: async (ctx, form) => {
          ctx.type = 'html';
          ctx.body = `<!DOCTYPE html><html><body>${form.replace('</form>',
            '<input type="hidden" name="logout" value="yes"/></form>')}</body></html>`;
        },
      },
      revocation: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => apiResource,
        useGrantedResource: () => true,
        getResourceServerInfo: (ctx, resource) => {
          if (resource !== apiResource) throw new Error('unknown resource');
          return {
            scope: 'api',
            audience: apiAudience,
            accessTokenTTL: knobs.lifetime || 3600,
            accessTokenFormat: 'jwt',
            jwt: { sign: { alg: 'RS256' } },
          };
        },
      },
    },
    interactions: { url: (ctx, interaction) => `${realm}/interaction/${interaction.uid}` },
    routes: { userinfo: '/userinfo-opaque' },
  });
  provider.proxy = true;
  return provider;
};

let provider = makeProvider();

// The test user is signed in at once; consent is given (or refused, by the
// knob) without a page.
const interaction = async (req, res) => {
  const details = await provider.interactionDetails(req, res);
  const { prompt, params } = details;
  if (prompt.name === 'login') {
    const ts = Math.floor(Date.now() / 1000) - knobs.authAge;
    await provider.interactionFinished(req, res, { login: { accountId: testUser, ts } }, { mergeWithLastSubmission: false });
    return;
  }
  if (knobs.denyConsent) {
    await provider.interactionFinished(req, res, {
      error: 'access_denied', error_description: 'the test user declined',
    }, { mergeWithLastSubmission: false });
    return;
  }
  let grant = details.grantId ? await provider.Grant.find(details.grantId) : undefined;
  if (!grant) grant = new provider.Grant({ accountId: details.session.accountId, clientId: params.client_id });
  const missing = prompt.details;
  if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
  if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
  if (missing.missingResourceScopes)
    for (const [indicator, scopes] of Object.entries(missing.missingResourceScopes))
      grant.addResourceScope(indicator, scopes.join(' '));
  grant.addResourceScope(apiResource, 'api');
  const grantId = await grant.save();
  await provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
};

// The userinfo route for the API's JWT access tokens (the package's own
// takes only its opaque tokens): signature by the current key, issuer,
// audience, expiry.
const userinfo = (req, res) => {
  const answer = (status, body) => {
    res.writeHead(status, { 'content-type': 'application/json', 'cache-control': 'no-store' });
    res.end(JSON.stringify(body));
  };
  const authorization = req.headers.authorization || '';
  const match = /^Bearer ([A-Za-z0-9_-]+)\.([A-Za-z0-9_-]+)\.([A-Za-z0-9_-]+)$/.exec(authorization);
  if (!match) return answer(401, { error: 'invalid_token' });
  try {
    const header = JSON.parse(Buffer.from(match[1], 'base64url').toString('utf8'));
    const claims = JSON.parse(Buffer.from(match[2], 'base64url').toString('utf8'));
    if (header.alg !== 'RS256' || header.kid !== signingKey.kid) throw new Error('key');
    const key = crypto.createPublicKey({ key: signingKey, format: 'jwk' });
    const signed = Buffer.from(`${match[1]}.${match[2]}`);
    if (!crypto.verify('sha256', signed, key, Buffer.from(match[3], 'base64url'))) throw new Error('signature');
    const audiences = Array.isArray(claims.aud) ? claims.aud : [claims.aud];
    if (claims.iss !== issuer() || !audiences.includes(apiAudience)) throw new Error('claims');
    if (typeof claims.exp !== 'number' || claims.exp <= Date.now() / 1000) throw new Error('expired');
    return answer(200, { sub: claims.sub, name: 'Test User', preferred_username: claims.sub });
  } catch {
    return answer(401, { error: 'invalid_token' });
  }
};

const backend = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (!url.pathname.startsWith(`${realm}/`) && url.pathname !== realm) {
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('not found\n');
    return;
  }
  const inner = url.pathname.slice(realm.length) || '/';
  if (inner.startsWith('/interaction/') && req.method === 'GET') {
    interaction(req, res).catch((error) => {
      res.writeHead(500, { 'content-type': 'text/plain' });
      res.end(`interaction failed: ${error.message}\n`);
    });
    return;
  }
  if (inner === '/userinfo') return userinfo(req, res);
  // The provider sees its own paths; the mount point stays in originalUrl,
  // from which it writes its absolute URLs.
  req.originalUrl = req.url;
  req.url = inner + url.search;
  provider.callback()(req, res);
});

// The discovery document names the JWT userinfo route.
const serveFront = (req, res) => {
  const forward = http.request({
    host: '127.0.0.1', port: backend.address().port, method: req.method, path: req.url,
    headers: { ...req.headers, 'x-forwarded-proto': 'https', 'x-forwarded-host': publicHost() },
  }, (answer) => {
    const discovery = req.url.split('?')[0] === `${realm}/.well-known/openid-configuration`;
    if (!discovery || answer.statusCode !== 200) {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
      return;
    }
    const chunks = [];
    answer.on('data', (chunk) => chunks.push(chunk));
    answer.on('end', () => {
      const document = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      document.userinfo_endpoint = `${issuer()}/userinfo`;
      const body = JSON.stringify(document);
      const headers = { ...answer.headers, 'content-length': Buffer.byteLength(body) };
      delete headers.etag;
      res.writeHead(200, headers);
      res.end(body);
    });
  });
  forward.on('error', () => {
    if (!res.headersSent) res.writeHead(502, { 'content-type': 'text/plain' });
    res.end('the provider did not answer\n');
  });
  req.pipe(forward);
};
const front = publicOrigin
  ? http.createServer(serveFront)
  : https.createServer({ cert: fs.readFileSync(certPath), key: fs.readFileSync(keyPath) }, serveFront);

backend.listen(0, '127.0.0.1', () => {
  front.listen(0, '127.0.0.1', () => {
    frontPort = front.address().port;
    provider = makeProvider();
    process.stdout.write(`port ${frontPort}\n`);
  });
});

const commands = readline.createInterface({ input: process.stdin });
commands.on('line', (line) => {
  const [command, argument] = line.trim().split(/\s+/);
  const reply = (text) => process.stdout.write(`${text}\n`);
  switch (command) {
    case 'deny-consent':
      knobs.denyConsent = argument === 'on';
      return reply('ok');
    case 'new-key':
      signingKey = newSigningKey();
      provider = makeProvider();
      return reply(`ok ${signingKey.kid}`);
    case 'lifetimes': {
      const seconds = Number(argument);
      if (!Number.isInteger(seconds) || seconds < 0) return reply('error lifetimes takes whole seconds');
      knobs.lifetime = seconds;
      return reply('ok');
    }
    case 'auth-age': {
      const seconds = Number(argument);
      if (!Number.isInteger(seconds) || seconds < 0) return reply('error auth-age takes whole seconds');
      knobs.authAge = seconds;
      return reply('ok');
    }
    case 'revoke':
      removeModel('Grant');
      removeModel('RefreshToken');
      removeModel('AccessToken');
      return reply('ok');
    case 'end-sessions':
      removeModel('Session');
      return reply('ok');
    default:
      return reply(`error unknown command ${command}`);
  }
});
commands.on('close', () => {
  front.close();
  backend.close();
  process.exit(0);
});
