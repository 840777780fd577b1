// Test double of the Halcy Cloud: a real socket.io v4 server that plays the cloud's
// side of the printer protocol (welcome challenge, register, hello with signature
// check, getUrl, unregister) and can be scripted to refuse, delay, stay silent or drop
// the link. Tests steer it through HTTP endpoints under /control on the same port and
// read back every frame the bridge sent.
//
//   node cloud.js [--host 127.0.0.1] [--port 0] [--ping-interval ms] [--ping-timeout ms]
//                 [--tls-cert file --tls-key file] [--print-frames 1] [--keep-frames 0]
//
// --print-frames 1 writes "frame <wall-clock ms> <connection> <frame>" for every frame the
// bridge sends (benchmarks time the bridge by it); --keep-frames 0 stops recording them
// for /control/frames, so long runs do not grow.
//
// Prints "cloud double listening on <port>" once it accepts connections.
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const http = require("http");
const https = require("https");
const { performance } = require("perf_hooks");
const { Server } = require("socket.io");

function parseArgs(argv) {
  const args = { host: "127.0.0.1", port: 0, pingInterval: 25000, pingTimeout: 20000,
                 printFrames: false, keepFrames: true };
  for (let i = 2; i < argv.length; i += 2) {
    const key = argv[i];
    const value = argv[i + 1];
    if (key === "--host") args.host = value;
    else if (key === "--port") args.port = Number(value);
    else if (key === "--ping-interval") args.pingInterval = Number(value);
    else if (key === "--ping-timeout") args.pingTimeout = Number(value);
    else if (key === "--tls-cert") args.tlsCert = value;
    else if (key === "--tls-key") args.tlsKey = value;
    else if (key === "--print-frames") args.printFrames = value === "1";
    else if (key === "--keep-frames") args.keepFrames = value !== "0";
    else throw new Error("unknown argument " + key);
  }
  return args;
}

const args = parseArgs(process.argv);

function defaultConfig() {
  return {
    // Account that "register" must name; null fields accept anything.
    account: { email: null, pin: null },
    // accept | refuse (middleware error, "44") | silent (middleware never answers)
    // | hang (the WebSocket upgrade is never answered)
    connect: "accept",
    refuseMessage: "Not authorized",
    // send | silent | empty
    welcome: "send",
    welcomeDelayMs: 0,
    challenge: null, // null: a fresh random challenge per socket
    // mode: answer | silent; response: a fixed answer instead of the computed one
    register: { mode: "answer", delayMs: 0, response: null },
    hello: { mode: "answer", delayMs: 0, response: null },
    // responses: a list of "getUrlResponse" payloads sent in order instead of the default
    getUrl: { mode: "answer", delayMs: 0, responses: null },
    unregister: "answer", // answer | silent
  };
}

let config = defaultConfig();
const printers = new Map(); // cloud serial -> registration
let frames = []; // every frame the bridge sent: {conn, at, frame}
let serverFrames = []; // every frame the double sent: {conn, at, frame}
let nextConn = 1;
let nextSerial = 1;
const started = Date.now();

const engineTypes = { open: 0, close: 1, ping: 2, pong: 3, message: 4, upgrade: 5, noop: 6 };

function frameText(packet) {
  const code = engineTypes[packet.type];
  const data = typeof packet.data === "string" ? packet.data : packet.data ? "<binary>" : "";
  return String(code) + data;
}

function merge(target, patch) {
  for (const [key, value] of Object.entries(patch)) {
    if (value && typeof value === "object" && !Array.isArray(value) &&
        target[key] && typeof target[key] === "object" && !Array.isArray(target[key])) {
      merge(target[key], value);
    } else {
      target[key] = value;
    }
  }
}

function later(ms, fn) {
  if (ms > 0) setTimeout(fn, ms);
  else fn();
}

function newSerial() {
  const n = nextSerial++;
  return "BMBU" + crypto.randomBytes(4).toString("hex").toUpperCase() + String(n).padStart(4, "0");
}

function registerAnswer(payload) {
  const p = payload && typeof payload === "object" ? payload : {};
  if (config.account.email !== null && p.email !== config.account.email) {
    return { status: "ERROR", reason: "Unknown account" };
  }
  if (config.account.pin !== null && p.pin !== config.account.pin) {
    return { status: "ERROR", reason: "Wrong PIN" };
  }
  try {
    crypto.createPublicKey(p.publicKey);
  } catch (e) {
    return { status: "ERROR", reason: "Invalid public key" };
  }
  const serial = newSerial();
  printers.set(serial, {
    serialNumber: serial,
    publicKey: p.publicKey,
    mfg: p.mfg,
    email: p.email,
    mfgSn: p.mfgSn,
    MAC: p.myInfo && p.myInfo.MAC,
    deleted: false,
  });
  return { status: "SUCCESS", serialNumber: serial };
}

function helloAnswer(socket, payload) {
  const p = payload && typeof payload === "object" ? payload : {};
  const printer = printers.get(p.serialNumber);
  if (!printer) return { status: "ERROR", message: "Unknown printer" };
  if (printer.deleted) return { status: "DELETED" };
  let valid = false;
  try {
    valid = crypto.verify("sha256", Buffer.from(socket.data.challenge || "", "utf8"),
                          printer.publicKey, Buffer.from(String(p.signature || ""), "base64"));
  } catch (e) {
    valid = false;
  }
  if (!valid) return { status: "ERROR", message: "Invalid signature" };
  printer.lastHello = p;
  return { status: "SUCCESS" };
}

function sendWelcome(socket, challenge) {
  socket.data.challenge = challenge;
  socket.emit("welcome", { challenge });
}

function onConnection(socket) {
  if (config.welcome !== "silent") {
    const challenge = config.welcome === "empty" ? ""
        : config.challenge !== null ? config.challenge : crypto.randomBytes(24).toString("base64");
    later(config.welcomeDelayMs, () => { if (socket.connected) sendWelcome(socket, challenge); });
  }
  socket.on("register", (payload) => {
    if (config.register.mode === "silent") return;
    const answer = config.register.response || registerAnswer(payload);
    later(config.register.delayMs, () => socket.emit("registerResponse", answer));
  });
  socket.on("hello", (payload) => {
    if (config.hello.mode === "silent") return;
    const answer = config.hello.response || helloAnswer(socket, payload);
    later(config.hello.delayMs, () => socket.emit("helloResponse", answer));
  });
  socket.on("getUrl", (payload) => {
    if (config.getUrl.mode === "silent") return;
    const p = payload && typeof payload === "object" ? payload : {};
    const answers = config.getUrl.responses || [{
      status: "SUCCESS",
      type: p.type,
      serialNumber: p.serialNumber,
      url: "http://127.0.0.1:9/upload",
      fields: {},
    }];
    later(config.getUrl.delayMs, () => answers.forEach((a) => socket.emit("getUrlResponse", a)));
  });
  socket.on("unregister", (payload) => {
    if (config.unregister === "silent") return;
    const p = payload && typeof payload === "object" ? payload : {};
    const known = printers.delete(p.serialNumber);
    socket.emit("unregisterResponse", known ? { status: "SUCCESS", serialNumber: p.serialNumber }
                                            : { status: "ERROR", message: "Unknown printer" });
  });
}

// ---- control channel -------------------------------------------------------------

function readBody(req) {
  return new Promise((resolve, reject) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => { body += chunk; });
    req.on("end", () => {
      try {
        resolve(body ? JSON.parse(body) : {});
      } catch (e) {
        reject(e);
      }
    });
  });
}

function engineSockets() {
  return Object.values(io.engine.clients);
}

async function control(req, res) {
  const reply = (status, value) => {
    const text = Buffer.from(JSON.stringify(value), "utf8");
    res.writeHead(status, {
      "Content-Type": "application/json",
      "Content-Length": text.length,
      Connection: "close",
    });
    res.end(text);
  };
  let body;
  try {
    body = await readBody(req);
  } catch (e) {
    return reply(400, { error: "bad json" });
  }
  const route = req.method + " " + req.url;
  switch (route) {
    case "POST /control/config":
      merge(config, body);
      return reply(200, config);
    case "POST /control/reset":
      config = defaultConfig();
      frames = [];
      serverFrames = [];
      return reply(200, {});
    case "GET /control/frames":
      return reply(200, { frames, serverFrames });
    case "GET /control/printers":
      return reply(200, [...printers.values()]);
    case "POST /control/printers":
      printers.set(body.serialNumber, Object.assign({ deleted: false }, body));
      return reply(200, {});
    case "POST /control/printers/delete":
      if (printers.has(body.serialNumber)) printers.get(body.serialNumber).deleted = true;
      return reply(200, {});
    case "GET /control/connections":
      return reply(200, { sockets: io.of("/").sockets.size, engines: io.engine.clientsCount });
    case "POST /control/disconnect": // server-side namespace disconnect: "41"
      io.of("/").sockets.forEach((s) => s.disconnect(true));
      return reply(200, {});
    case "POST /control/close": // WebSocket closed by the server
      engineSockets().forEach((e) => e.transport.socket.close());
      return reply(200, {});
    case "POST /control/emit":
      io.of("/").sockets.forEach((s) => {
        if (body.event === "welcome") sendWelcome(s, body.payload.challenge);
        else if (body.payload === undefined) s.emit(body.event);
        else s.emit(body.event, body.payload);
      });
      return reply(200, {});
    case "POST /control/raw": // one raw WebSocket text frame, outside any framing
      engineSockets().forEach((e) => e.transport.socket.send(body.frame));
      return reply(200, {});
    case "POST /control/garbage": // bytes that are no WebSocket frame at all
      engineSockets().forEach((e) => e.transport.socket._socket.write(
          Buffer.from([0x8f, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05])));
      return reply(200, {});
    default:
      return reply(404, { error: "unknown route " + route });
  }
}

// ---- server ----------------------------------------------------------------------

function onRequest(req, res) {
  if (req.url.startsWith("/control/")) {
    control(req, res).catch((e) => {
      res.writeHead(500);
      res.end(String(e));
    });
    return;
  }
  res.writeHead(404);
  res.end();
}

const server = args.tlsCert
  ? https.createServer({ cert: fs.readFileSync(args.tlsCert), key: fs.readFileSync(args.tlsKey) },
                       onRequest)
  : http.createServer(onRequest);

const io = new Server(server, {
  pingInterval: args.pingInterval,
  pingTimeout: args.pingTimeout,
  transports: ["websocket"],
});

io.engine.on("connection", (rawSocket) => {
  const conn = nextConn++;
  rawSocket.on("packet", (packet) => {
    if (args.keepFrames) frames.push({ conn, at: Date.now() - started, frame: frameText(packet) });
    if (args.printFrames) {
      const wall = (performance.timeOrigin + performance.now()).toFixed(3);
      process.stdout.write("frame " + wall + " " + conn + " " + frameText(packet) + "\n");
    }
  });
  rawSocket.on("packetCreate", (packet) => {
    if (args.keepFrames) serverFrames.push({ conn, at: Date.now() - started, frame: frameText(packet) });
  });
});

io.use((socket, next) => {
  if (config.connect === "refuse") next(new Error(config.refuseMessage));
  else if (config.connect !== "silent") next();
});

io.on("connection", onConnection);

// "hang": the upgrade request is taken but never answered.
const engineUpgrade = server.listeners("upgrade");
server.removeAllListeners("upgrade");
server.on("upgrade", (req, socket, head) => {
  if (config.connect === "hang") return;
  engineUpgrade.forEach((listener) => listener.call(server, req, socket, head));
});

server.listen(args.port, args.host, () => {
  process.stdout.write("cloud double listening on " + server.address().port + "\n");
});

process.on("SIGTERM", () => process.exit(0));
