// The benchmarks' way into the running application: starts it with its own
// home folders and the web engine's DevTools port open, and talks to its page
// over one DevTools websocket (JSON commands). Used by library_bench.js and
// memory_app.js.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const http = require("http");
const crypto = require("crypto");
const { spawn } = require("child_process");

class DevTools {
  static open(wsUrl) {
    return new Promise((resolve, reject) => {
      const key = crypto.randomBytes(16).toString("base64");
      const req = http.request(wsUrl.replace(/^ws:/, "http:"), {
        headers: { Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Key": key, "Sec-WebSocket-Version": "13" },
      });
      req.on("upgrade", (res, socket) => resolve(new DevTools(socket)));
      req.on("response", (res) => reject(new Error("no websocket: HTTP " + res.statusCode)));
      req.on("error", reject);
      req.end();
    });
  }
  constructor(socket) {
    this.socket = socket;
    this.buf = Buffer.alloc(0);
    this.parts = [];
    this.next = 1;
    this.pending = new Map();
    socket.on("data", (d) => this.read(d));
    socket.on("close", () => this.pending.forEach((p) => p.reject(new Error("DevTools closed"))));
  }
  read(data) {
    this.buf = Buffer.concat([this.buf, data]);
    for (;;) {
      const b = this.buf;
      if (b.length < 2) return;
      let len = b[1] & 127, at = 2;
      if (len === 126) { if (b.length < 4) return; len = b.readUInt16BE(2); at = 4; }
      else if (len === 127) { if (b.length < 10) return; len = Number(b.readBigUInt64BE(2)); at = 10; }
      if (b.length < at + len) return;
      const fin = b[0] & 128, op = b[0] & 15, payload = b.subarray(at, at + len);
      this.buf = b.subarray(at + len);
      if (op === 9) { this.frame(10, payload); continue; }
      if (op === 8) { this.socket.end(); return; }
      if (op === 0 || op === 1 || op === 2) {
        this.parts.push(Buffer.from(payload));
        if (!fin) continue;
        const msg = JSON.parse(Buffer.concat(this.parts).toString("utf8"));
        this.parts = [];
        const p = msg.id && this.pending.get(msg.id);
        if (p) {
          this.pending.delete(msg.id);
          if (msg.error) p.reject(new Error(msg.error.message)); else p.resolve(msg.result);
        }
      }
    }
  }
  frame(op, payload) {
    const mask = crypto.randomBytes(4);
    const n = payload.length;
    const head = n < 126 ? Buffer.from([128 | op, 128 | n])
      : n < 65536 ? Buffer.from([128 | op, 128 | 126, n >> 8, n & 255])
      : Buffer.concat([Buffer.from([128 | op, 128 | 127]), (() => { const x = Buffer.alloc(8); x.writeBigUInt64BE(BigInt(n)); return x; })()]);
    const body = Buffer.alloc(n);
    for (let i = 0; i < n; i++) body[i] = payload[i] ^ mask[i & 3];
    this.socket.write(Buffer.concat([head, mask, body]));
  }
  send(method, params) {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.frame(1, Buffer.from(JSON.stringify({ id, method, params: params || {} })));
    });
  }
  async evaluate(expression) {
    const r = await this.send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error("page: " + JSON.stringify(r.exceptionDetails).slice(0, 400));
    return r.result.value;
  }
  close() { this.socket.destroy(); }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function getJson(port, p) {
  return new Promise((resolve, reject) => {
    http.get({ host: "127.0.0.1", port, path: p }, (res) => {
      let s = "";
      res.on("data", (d) => (s += d));
      res.on("end", () => { try { resolve(JSON.parse(s)); } catch (e) { reject(e); } });
    }).on("error", reject);
  });
}
function freePort() {
  return new Promise((resolve) => {
    const srv = require("net").createServer();
    srv.listen(0, "127.0.0.1", () => { const p = srv.address().port; srv.close(() => resolve(p)); });
  });
}

// Starts the application (the executable `exe`, the bundle folder `bundle`)
// in a fresh home and opens its page over DevTools. `wrap` is a command put in
// front of the executable (e.g. ["heaptrack", "-o", file]), `args` its
// arguments. Resolves to
// { app, tools, home, stop() }; stop() ends the application (SIGTERM, so it
// saves and exits normally) and removes the home.
async function startApp(exe, bundle, wrap, args) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "trovane-bench-home-"));
  fs.mkdirSync(path.join(home, "run"), { mode: 0o700 });
  const port = await freePort();
  const env = Object.assign({}, process.env, {
    HOME: home, XDG_DATA_HOME: path.join(home, "data"), XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_CACHE_HOME: path.join(home, "cache"), XDG_RUNTIME_DIR: path.join(home, "run"), LANGUAGE: "en_US",
    TROVANE_BUNDLE_DIR: bundle, QTWEBENGINE_REMOTE_DEBUGGING: "127.0.0.1:" + port,
  });
  const argv = (wrap || []).concat([exe], args || []);
  // APP_LOG names a file for the application's output, KEEP_HOME=1 keeps its
// home (and the debug log in it) afterwards: for debugging a benchmark.
  const log = process.env.APP_LOG ? fs.openSync(process.env.APP_LOG, "w") : "ignore";
  const app = spawn(argv[0], argv.slice(1), { env, stdio: ["ignore", log, log] });
  let tools;
  const stop = async () => {
    if (tools) tools.close();
    app.kill("SIGTERM");
    const ended = await Promise.race([new Promise((r) => app.on("exit", () => r(true))), sleep(30000).then(() => false)]);
    if (!ended) app.kill("SIGKILL");
    if (process.env.KEEP_HOME) console.error("home kept: " + home);
    else fs.rmSync(home, { recursive: true, force: true });
  };
  try {
    let page;
    for (let i = 0; i < 600 && !page; i++) {
      await sleep(100);
      try { page = (await getJson(port, "/json/list")).find((t) => t.type === "page" && t.webSocketDebuggerUrl); } catch (e) { /* not yet */ }
    }
    if (!page) throw new Error("no DevTools page");
    tools = await DevTools.open(page.webSocketDebuggerUrl);
    return { app, tools, home, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

module.exports = { DevTools, sleep, getJson, freePort, startApp };
