// Speaks for the npm package mqtt-packet, an MQTT codec independent of ours.
// Reads one request per line on stdin and answers one line each on stdout:
//   parse <3|4|5> <hex>   -> the parsed packet, flattened to "path=value" fields joined by tabs
//   gen <4|5> <json>      -> the packet mqtt-packet generates for the JSON object, as hex
// Text fields (payloads, binary properties) are shown as UTF-8.
import mqtt from 'mqtt-packet';
import readline from 'node:readline';

const binaryKeys = new Set(['payload', 'password', 'correlationData', 'authenticationData']);

function flatten(value, path, out) {
  if (Buffer.isBuffer(value)) {
    out.push(`${path}=${value.toString('utf8')}`);
  } else if (Array.isArray(value)) {
    value.forEach((v, i) => flatten(v, `${path}.${i}`, out));
  } else if (value !== null && typeof value === 'object') {
    for (const key of Object.keys(value).sort()) {
      if (key === 'length') continue;
      flatten(value[key], path ? `${path}.${key}` : key, out);
    }
  } else if (value !== undefined) {
    out.push(`${path}=${value}`);
  }
}

function toBuffers(value) {
  if (value === null || typeof value !== 'object') return value;
  for (const key of Object.keys(value)) {
    if (binaryKeys.has(key) && typeof value[key] === 'string') value[key] = Buffer.from(value[key], 'utf8');
    else value[key] = toBuffers(value[key]);
  }
  return value;
}

function parse(version, hex) {
  const parser = mqtt.parser({ protocolVersion: version });
  const packets = [];
  let error = null;
  parser.on('packet', (p) => packets.push(p));
  parser.on('error', (e) => { error = e; });
  parser.parse(Buffer.from(hex, 'hex'));
  if (error) return `error=${error.message}`;
  if (packets.length !== 1) return `error=${packets.length} packets`;
  const out = [];
  flatten(packets[0], '', out);
  return out.join('\t');
}

function generate(version, json) {
  try {
    return mqtt.generate(toBuffers(JSON.parse(json)), { protocolVersion: version }).toString('hex');
  } catch (e) {
    return `error=${e.message}`;
  }
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  const [op, version, ...rest] = line.split(' ');
  const arg = rest.join(' ');
  console.log(op === 'parse' ? parse(Number(version), arg) : generate(Number(version), arg));
}
