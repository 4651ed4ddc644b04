#!/usr/bin/env node
// Prints, for each device id, the SAS token that npm azure-iot-device puts on the requests of a
// device that connects with its own key (file upload included), at a fixed instant, and the
// same token with the resource's percent-escapes in upper case (the SDK writes "*" as "%2a").
//   node azure-sas-tool.cjs HUB KEY NOW_SECONDS VALID_SECONDS DEVICE_ID...
// Output: one line per device id: "sdk <token>" then "upper <token>".
'use strict';
const { SharedAccessKeyAuthenticationProvider } = require('azure-iot-device');
const { SharedAccessSignature } = require('azure-iot-common');

const [hub, key, now, valid, ...deviceIds] = process.argv.slice(2);
Date.now = () => Number(now) * 1000;

function sdkToken(deviceId) {
  const provider = SharedAccessKeyAuthenticationProvider.fromConnectionString(
    `HostName=${hub};DeviceId=${deviceId};SharedAccessKey=${key}`, Number(valid));
  return new Promise((resolve, reject) => provider.getDeviceCredentials((err, credentials) => {
    provider.stop();
    if (err) reject(err); else resolve(credentials.sharedAccessSignature);
  }));
}

(async () => {
  for (const deviceId of deviceIds) {
    const token = await sdkToken(deviceId);
    const parsed = SharedAccessSignature.parse(token);
    const upperSr = parsed.sr.replace(/%[0-9a-f]{2}/gi, (escape) => escape.toUpperCase());
    const upper = SharedAccessSignature.create(upperSr, null, key, parsed.se).toString();
    console.log(`sdk ${token}`);
    console.log(`upper ${upper}`);
  }
})().catch((e) => { console.error(e); process.exit(1); });
