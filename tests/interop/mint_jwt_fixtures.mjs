// Mints the JWTs and JWK Sets that src/auth's unit tests verify, with the
// `jose` package, so that the verifier is checked against tokens another
// implementation wrote rather than against its own. Run it again (node
// mint_jwt_fixtures.mjs > ../../src/auth/testdata/jose_tokens.json) to
// renew the fixture; the tests fix the clock at its "now".
import * as jose from 'jose';
import { createPublicKey } from 'node:crypto';

const now = 1767225600; // 2026-01-01T00:00:00Z
const issuer = 'https://issuer.test';
const audience = 'https://gateway.test/mcp';

async function pair(alg, opts = {}) {
  const { publicKey, privateKey } = await jose.generateKeyPair(alg, { extractable: true, ...opts });
  return { publicKey, privateKey };
}

const keys = {
  rs: await pair('RS256', { modulusLength: 2048 }),
  ps: await pair('PS256', { modulusLength: 2048 }),
  es256: await pair('ES256'),
  es384: await pair('ES384'),
  ed: await pair('EdDSA', { crv: 'Ed25519' }),
  rotated: await pair('ES256'),
};
const kids = { rs: 'rsa-1', ps: 'rsa-pss-1', es256: 'ec-1', es384: 'ec384-1', ed: 'ed-1', rotated: 'ec-2' };

async function jwk(name) {
  const j = await jose.exportJWK(keys[name].publicKey);
  return { ...j, kid: kids[name], use: 'sig' };
}
const jwks = { keys: [await jwk('rs'), await jwk('ps'), await jwk('es256'), await jwk('es384'), await jwk('ed')] };
// After rotation: the EC key replaced by a new one.
const jwksRotated = { keys: [await jwk('rs'), await jwk('rotated')] };

const base = { sub: 'agent-1', scope: 'tools:read tools:call' };
async function sign(keyName, alg, claims = {}, opts = {}) {
  let jwt = new jose.SignJWT({ ...base, ...claims })
    .setProtectedHeader({ alg, kid: opts.kid ?? kids[keyName], typ: 'JWT' })
    .setIssuedAt(now - 10)
    .setIssuer(opts.issuer ?? issuer)
    .setAudience(opts.audience ?? audience)
    .setExpirationTime(opts.exp ?? now + 3600);
  if (opts.nbf !== undefined) jwt = jwt.setNotBefore(opts.nbf);
  // WebCrypto keys are bound to one algorithm; the RSA key signs with three.
  const priv = await jose.importJWK(await jose.exportJWK(keys[keyName].privateKey), alg);
  return jwt.sign(priv);
}

function tamper(token) {
  const [h, p, s] = token.split('.');
  const claims = JSON.parse(Buffer.from(p, 'base64url').toString());
  claims.sub = 'admin';
  return [h, Buffer.from(JSON.stringify(claims)).toString('base64url'), s].join('.');
}

// HS256 keyed with the RSA public key's PEM: the classic confusion attack.
const pem = createPublicKey(await jose.exportSPKI(keys.rs.publicKey)).export({ type: 'spki', format: 'pem' });
const hsConfused = await new jose.SignJWT(base)
  .setProtectedHeader({ alg: 'HS256', kid: kids.rs })
  .setIssuer(issuer).setAudience(audience).setExpirationTime(now + 3600)
  .sign(new TextEncoder().encode(pem));
const unsecured = new jose.UnsecuredJWT(base).setIssuer(issuer).setAudience(audience).setExpirationTime(now + 3600).encode();

const cases = [
  { name: 'RS256', token: await sign('rs', 'RS256'), accept: true },
  { name: 'RS384', token: await sign('rs', 'RS384'), accept: true },
  { name: 'RS512', token: await sign('rs', 'RS512'), accept: true },
  { name: 'PS256', token: await sign('ps', 'PS256'), accept: true },
  { name: 'ES256', token: await sign('es256', 'ES256'), accept: true },
  { name: 'ES384', token: await sign('es384', 'ES384'), accept: true },
  { name: 'EdDSA', token: await sign('ed', 'EdDSA'), accept: true },
  { name: 'expired within the leeway', token: await sign('es256', 'ES256', {}, { exp: now - 30 }), accept: true },
  { name: 'audience in a list', token: await sign('es256', 'ES256', {}, { audience: ['other', audience] }), accept: true },
  { name: 'expired', token: await sign('rs', 'RS256', {}, { exp: now - 120 }), accept: false, error: 'expired' },
  { name: 'not yet valid', token: await sign('rs', 'RS256', {}, { nbf: now + 600 }), accept: false, error: 'not yet valid' },
  { name: 'wrong issuer', token: await sign('rs', 'RS256', {}, { issuer: 'https://evil.test' }), accept: false, error: 'wrong issuer' },
  { name: 'wrong audience', token: await sign('rs', 'RS256', {}, { audience: 'https://other.test/mcp' }), accept: false, error: 'wrong audience' },
  { name: 'alg none', token: unsecured, accept: false, error: 'algorithm not accepted' },
  { name: 'HS256 keyed with the RSA public key', token: hsConfused, accept: false, error: 'algorithm not accepted' },
  { name: 'kid missing from the JWKS', token: await sign('rotated', 'ES256'), accept: false, error: 'no key with the token\'s kid', unknown_kid: true },
  { name: 'tampered payload', token: tamper(await sign('rs', 'RS256')), accept: false, error: 'signature does not verify' },
  { name: 'key of another kid', token: await sign('es256', 'ES256', {}, { kid: kids.es384 }), accept: false, error: 'no key fits' },
  { name: 'no subject', token: await sign('ed', 'EdDSA', { sub: undefined }), accept: false, error: 'no "sub"' },
];

process.stdout.write(JSON.stringify({
  now, issuer, audience, jwks, jwks_rotated: jwksRotated,
  rotated_token: await sign('rotated', 'ES256'),
  cases,
}, null, 1) + '\n');
