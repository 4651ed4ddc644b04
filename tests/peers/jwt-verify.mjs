// Checks JSON Web Tokens with the npm package jose, a JWT implementation independent of ours.
// One request per line on stdin, one answer line each on stdout:
//   {"alg": "ES256", "key": "<secret text or public key file>", "token": "..."}
//   -> {"header": {...}, "payload": {...}}  or  {"error": "<jose's error code>: <message>"}
// printed compact, keys sorted, as jwt_check.py prints them, so the two answers compare as text.
// A key names a file for RS and ES (a PEM public key) and is the secret itself for HS.
import { importSPKI, jwtVerify } from 'jose';
import { readFileSync } from 'node:fs';
import readline from 'node:readline';

const sortedKeys = (v) =>
  v && typeof v === 'object' && !Array.isArray(v)
    ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sortedKeys(v[k])]))
    : v;

async function verificationKey(alg, key) {
  if (alg.startsWith('HS')) return new TextEncoder().encode(key);
  return importSPKI(readFileSync(key, 'utf8'), alg);
}

async function check({ alg, key, token }) {
  try {
    const { protectedHeader, payload } = await jwtVerify(token, await verificationKey(alg, key), {
      algorithms: [alg],
      clockTolerance: 5,
    });
    return { header: protectedHeader, payload };
  } catch (e) {
    return { error: `${e.code ?? e.name}: ${e.message}` };
  }
}

for await (const line of readline.createInterface({ input: process.stdin })) {
  if (line.trim()) console.log(JSON.stringify(sortedKeys(await check(JSON.parse(line)))));
}
