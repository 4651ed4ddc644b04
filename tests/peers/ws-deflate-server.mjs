// WebSocket echo server on npm "ws" with permessage-deflate, for the compression tests.
//   node ws-deflate-server.mjs --port P [--deflate SETTINGS]
// SETTINGS as ws-echo-server.py takes them: "on", or a comma list of
// server_no_context_takeover, client_no_context_takeover, server_max_window_bits=N,
// client_max_window_bits=N. Prints JSON lines: the extensions answered, each open and close.
import { WebSocketServer } from "ws";

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, v, i, all) => (i % 2 ? pairs : [...pairs, [all[i], all[i + 1]]]), []));
const names = {
  server_no_context_takeover: "serverNoContextTakeover",
  client_no_context_takeover: "clientNoContextTakeover",
  server_max_window_bits: "serverMaxWindowBits",
  client_max_window_bits: "clientMaxWindowBits",
};
const perMessageDeflate = { threshold: 0 };
for (const item of (args["--deflate"] || "on").split(",")) {
  const [name, value] = item.split("=");
  if (name !== "on") perMessageDeflate[names[name]] = value ? Number(value) : true;
}
const server = new WebSocketServer({ host: "127.0.0.1", port: Number(args["--port"]), perMessageDeflate,
                                     maxPayload: 64 * 1024 * 1024 });
// The answer the handshake sends, before the connection opens.
server.on("headers", (headers) => {
  const line = headers.find((h) => h.toLowerCase().startsWith("sec-websocket-extensions:")) || "";
  console.log(JSON.stringify({ ev: "answer", extensions: line.slice(line.indexOf(":") + 1).trim() }));
});
server.on("connection", (ws, request) => {
  console.log(JSON.stringify({ ev: "open", offer: request.headers["sec-websocket-extensions"] }));
  ws.on("message", (data, isBinary) => ws.send(data, { binary: isBinary }));
  ws.on("close", (code) => console.log(JSON.stringify({ ev: "close", code })));
});
