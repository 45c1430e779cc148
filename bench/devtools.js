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

// Every wait below is for an event (a line of the application's output, its
// page, its end); this bound only turns a hang into an error that shows the
// application's output.
const HANG_GUARD_MS = 180000;

// A port for the DevTools server below the system's ephemeral range, so that
// the ports the kernel hands out meanwhile (test servers, outgoing
// connections) cannot take it; free when looked at. Another program may still
// take it first: the caller sees that in the engine's output and tries again.
function devtoolsPort() {
  let low = 32768;
  try { low = +fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0] || low; }
  catch (e) { /* the usual range */ }
  const from = 10000, to = Math.max(from + 1000, low);
  const tryPort = () => new Promise((resolve) => {
    const port = from + crypto.randomInt(to - from);
    const srv = require("net").createServer();
    srv.once("error", () => resolve(0));
    srv.listen(port, "127.0.0.1", () => srv.close(() => resolve(port)));
  });
  return (async () => { for (;;) { const p = await tryPort(); if (p) return p; } })();
}

// The application's output, kept (the last 64 KB) to show when it fails, and
// watched for lines: waitFor(re) resolves with the first line matching `re`
// (also one seen before) and rejects when the application ends first.
class AppOutput {
  constructor(app, logFile) {
    this.text = "";
    this.ended = null;
    this.waiters = [];
    const take = (d) => {
      if (logFile !== undefined) fs.writeSync(logFile, d);
      this.text = (this.text + d.toString("utf8")).slice(-65536);
      this.waiters = this.waiters.filter((w) => !w.look());
    };
    app.stdout.on("data", take);
    app.stderr.on("data", take);
    app.on("exit", (code, signal) => {
      this.ended = signal ? "signal " + signal : "status " + code;
      this.waiters = this.waiters.filter((w) => !w.look());
    });
  }
  failure(what) {
    return new Error(what + "; the application's output:\n" + this.text.split("\n").slice(-60).join("\n"));
  }
  waitFor(re) {
    return new Promise((resolve, reject) => {
      const w = {
        look: () => {
          const m = this.text.split("\n").find((line) => re.test(line));
          if (m !== undefined) resolve(m);
          else if (this.ended) reject(this.failure("the application ended (" + this.ended + ")"));
          else return false;
          return true;
        },
      };
      if (!w.look()) this.waiters.push(w);
    });
  }
}

// Rejects with the application's output when `promise` has not settled within
// the hang guard.
function guarded(promise, what, output) {
  let timer;
  const hang = new Promise((_, reject) => {
    timer = setTimeout(() => reject(output.failure(what + " within " + HANG_GUARD_MS / 1000 + " s (hang guard)")),
      HANG_GUARD_MS);
  });
  return Promise.race([promise, hang]).finally(() => clearTimeout(timer));
}

// Starts the application (the executable `exe`, the bundle folder `bundle`)
// in a fresh home and opens its page over DevTools. `wrap` is a command put in
// front of the executable (e.g. ["heaptrack", "-o", file]), `args` its
// arguments. Resolves to
// { app, tools, home, stop() }; stop() ends the application (SIGTERM, so it
// saves and exits normally) and removes the home. When the application ends
// or hangs before its page is there, the error holds its output.
async function startApp(exe, bundle, wrap, args) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startOnce(exe, bundle, wrap, args);
    } catch (e) {
      if (!e.portTaken || attempt >= 5) throw e;
      console.error("the DevTools port was taken; starting again on another");
    }
  }
}

async function startOnce(exe, bundle, wrap, args) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "trovane-bench-home-"));
  fs.mkdirSync(path.join(home, "run"), { mode: 0o700 });
  const port = await devtoolsPort();
  const env = Object.assign({}, process.env, {
    HOME: home, XDG_DATA_HOME: path.join(home, "data"), XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_CACHE_HOME: path.join(home, "cache"), XDG_RUNTIME_DIR: path.join(home, "run"), LANGUAGE: "en_US",
    TROVANE_BUNDLE_DIR: bundle, QTWEBENGINE_REMOTE_DEBUGGING: "127.0.0.1:" + port,
  });
  const argv = (wrap || []).concat([exe], args || []);
  // APP_LOG names a file for the application's output, KEEP_HOME=1 keeps its
  // home (and the debug log in it) afterwards: for debugging a benchmark.
  const log = process.env.APP_LOG ? fs.openSync(process.env.APP_LOG, "a") : undefined;
  const app = spawn(argv[0], argv.slice(1), { env, stdio: ["ignore", "pipe", "pipe"] });
  const output = new AppOutput(app, log);
  const exited = new Promise((r) => app.on("exit", () => r()));
  let tools;
  const stop = async () => {
    if (tools) tools.close();
    if (!output.ended) {
      app.kill("SIGTERM");
      // A bound for a hang at exit; the application then gets SIGKILL.
      const ended = await Promise.race([exited.then(() => true), sleep(30000).then(() => false)]);
      if (!ended) { app.kill("SIGKILL"); await exited; }
    }
    if (log !== undefined) fs.closeSync(log);
    if (process.env.KEEP_HOME) console.error("home kept: " + home);
    else fs.rmSync(home, { recursive: true, force: true });
  };
  try {
    // The web engine says whether its DevTools server is up.
    const said = await guarded(output.waitFor(/Remote debugging server started|Cannot start http server for devtools|Couldn't start the inspector server/),
      "no word from the DevTools server", output);
    if (!/started/.test(said)) {
      const e = output.failure("no DevTools server on port " + port);
      e.portTaken = /Cannot start http server/.test(said);
      throw e;
    }
    // Then its page, once the application has made it.
    const page = await guarded((async () => {
      for (;;) {
        if (output.ended) throw output.failure("the application ended (" + output.ended + ")");
        try {
          const list = await getJson(port, "/json/list");
          const p = list.find((t) => t.type === "page" && t.webSocketDebuggerUrl);
          if (p) return p;
        } catch (e) { /* asked again below */ }
        await Promise.race([sleep(100), exited]);
      }
    })(), "no DevTools page", output);
    tools = await DevTools.open(page.webSocketDebuggerUrl);
    return { app, tools, home, stop, output };
  } catch (e) {
    await stop();
    throw e;
  }
}

// Resolves once `expression` holds in the page (looked at every 50 ms in the
// page itself); a page that goes away or is replaced is asked again.
async function waitInPage(tools, expression, output) {
  const look = "new Promise(function (done) { (function look() { var ok = false; try { ok = !!(" + expression +
    "); } catch (e) {} if (ok) done(true); else setTimeout(look, 50); })(); })";
  return guarded((async () => {
    for (;;) {
      try {
        return await tools.evaluate(look);
      } catch (e) {
        if (output.ended || /closed/.test(e.message)) throw e;
        await sleep(100);  // the page was being replaced: ask the new one
      }
    }
  })(), "the page never showed " + expression, output);
}

module.exports = { DevTools, sleep, getJson, startApp, waitInPage };
