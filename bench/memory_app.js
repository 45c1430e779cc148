#!/usr/bin/env node
// Memory of the windowed application across rounds of enqueue -> done ->
// remove: the real application (the library screen in the web engine, the
// native module sending the list, the core) downloads the same items from a
// loopback segment server in this process, the page's own QVNative calls
// enqueue them, wait until they are done and remove them, and it goes again.
// Not part of ctest.
//
// How to run (from the repository root, under a display; Xvfb is fine):
//   cmake --build build --target trovane -j4
//   xvfb-run -a -s "-screen 0 1600x1000x24" node bench/memory_app.js build
//
// Printed at the start of each round: the main process's resident memory, the
// web engine's renderer processes and its other processes (zygotes, utility),
// and the page's script heap in use (V8; with GC=1 each figure is taken after a
// full collection of the page's heap). Then the main process's growth from
// round 2 to the last (aim: at most 10 MB) and the renderers' growth.
//
// Settings (environment variables): ROUNDS=10, ITEMS=4, SEGMENTS=1000,
// SEGMENT_KB=12,
// SETTLE_MS=3000 (the wait after the removals, before the next round's figure),
// DELAY_MS=0 (the server's wait before each segment: longer rounds, more list
// updates), MEDIA=0 (1: each item is a real 60 s title with sound, made by
// ffmpeg, so a finished item also goes through audio extraction for its
// subtitles; the speech model hub and the translation service point at a
// closed loopback port, so nothing leaves the machine),
// WRAP (a command put in front of the application, e.g. "heaptrack -o /tmp/h").
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const http = require("http");
const { execFileSync } = require("child_process");
const { sleep, startApp, waitInPage } = require("./devtools");

const repo = path.resolve(__dirname, "..");
const build = path.resolve(process.argv[2] || "build");
const exe = path.join(build, "src", "app", "trovane");
const ROUNDS = +(process.env.ROUNDS || 10);
const ITEMS = +(process.env.ITEMS || 4);
const SEGMENTS = +(process.env.SEGMENTS || 1000);
const SETTLE_MS = +(process.env.SETTLE_MS || 3000);
const DELAY_MS = +(process.env.DELAY_MS || 0);
const MEDIA = process.env.MEDIA === "1";
const GC = process.env.GC === "1";
const WRAP = process.env.WRAP ? process.env.WRAP.split(/\s+/).filter(Boolean) : [];

const SEGMENT_KB = +(process.env.SEGMENT_KB || 12);

// An MPEG-TS segment of about SEGMENT_KB: packets that start with the sync byte.
const PACKETS = Math.max(1, Math.round(SEGMENT_KB * 1024 / 188));
const SEGMENT = Buffer.alloc(PACKETS * 188);
for (let i = 0; i < PACKETS; i++) SEGMENT.fill(97 + (i % 26), i * 188, (i + 1) * 188), (SEGMENT[i * 188] = 0x47);

// A real title: 60 s of 320x240 picture and a tone, 4 s segments.
function makeTitle() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "trovane-memapp-title-"));
  execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "60", "-c:v", "libx264", "-preset", "veryfast",
    "-g", "100", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "96k", "-ac", "2", "-f", "hls", "-hls_time", "4",
    "-hls_playlist_type", "vod", "-hls_segment_filename", path.join(dir, "seg%d.ts"), path.join(dir, "index.m3u8")]);
  return dir;
}

function serve(title) {
  const server = http.createServer((req, res) => {
    if (title && /^\/p\d+\/(index\.m3u8|seg\d+\.ts)$/.test(req.url)) {
      const body = fs.readFileSync(path.join(title, path.basename(req.url)));
      res.writeHead(200, { "Content-Type": req.url.endsWith(".ts") ? "video/mp2t" : "application/vnd.apple.mpegurl" });
      res.end(body);
    } else if (/^\/p\d+\/index\.m3u8$/.test(req.url)) {
      let text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n";
      for (let i = 0; i < SEGMENTS; i++) text += "#EXTINF:2.000,\nseg" + i + ".ts\n";
      res.writeHead(200, { "Content-Type": "application/vnd.apple.mpegurl" });
      res.end(text + "#EXT-X-ENDLIST\n");
    } else if (/^\/p\d+\/seg\d+\.ts$/.test(req.url)) {
      setTimeout(() => {
        res.writeHead(200, { "Content-Type": "video/mp2t", "Content-Length": SEGMENT.length });
        res.end(SEGMENT);
      }, DELAY_MS);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// ---- processes -------------------------------------------------------------------------
function readProc(pid, file) {
  try { return fs.readFileSync("/proc/" + pid + "/" + file, "utf8"); } catch (e) { return ""; }
}
function residentMB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readProc(pid, "status"));
  return m ? +m[1] / 1024 : 0;
}
function parentOf(pid) {
  const stat = readProc(pid, "stat");
  const m = /\) \S (\d+)/.exec(stat);
  return m ? +m[1] : 0;
}
// The application's process (under a wrapper: the descendant running the
// executable) and every other process below the one we started.
function processes(rootPid) {
  const all = fs.readdirSync("/proc").filter((n) => /^\d+$/.test(n)).map(Number);
  const below = all.filter((pid) => {
    for (let p = pid, n = 0; p > 1 && n < 64; p = parentOf(p), n++) if (p === rootPid) return true;
    return false;
  });
  let main = 0;
  for (const pid of below) {
    try { if (fs.realpathSync("/proc/" + pid + "/exe") === fs.realpathSync(exe)) { main = pid; break; } } catch (e) { /* gone */ }
  }
  const others = below.filter((pid) => pid !== main && pid !== rootPid && !/heaptrack/.test(readProc(pid, "cmdline")));
  // (renderers are forked by a zygote and keep its command line)
  const zygote = (pid) => /--type=zygote/.test(readProc(pid, "cmdline"));
  const renderer = (pid) => /--type=renderer/.test(readProc(pid, "cmdline")) || (zygote(pid) && zygote(parentOf(pid)));
  return { main, renderers: others.filter(renderer), others: others.filter((pid) => !renderer(pid)) };
}

// ---- the page's part ----------------------------------------------------------------------
// Enqueues the round's items through QVNative, waits until the list shows them
// all done, removes them, and waits until the list no longer shows them.
// With `subs`, it also waits until the subtitle pipeline is through with them
// (ready or failed).
function round(base, items, subs) {
  var N = window.QVNative;
  var ids = [];
  function wait(test, ms) {
    var until = Date.now() + ms;
    return new Promise(function (resolve, reject) {
      (function poll() {
        N.list().then(function (list) {
          var r = test(list);
          if (r) resolve(r);
          else if (Date.now() > until) reject(new Error("timed out: " + JSON.stringify(list.map(function (i) { return i.status; }))));
          else setTimeout(poll, 200);
        }, reject);
      })();
    });
  }
  var answers = [];
  for (var k = 0; k < items; k++)
    answers.push(N.enqueue([base + "/p" + k + "/index.m3u8"], { pageURL: "https://bench.example/" + k, title: "Round item " + k }));
  return Promise.all(answers).then(function (a) {
    ids = a.map(function (x) { return x.id; });
    return wait(function (list) {
      var mine = list.filter(function (i) { return ids.indexOf(i.id) >= 0; });
      if (mine.some(function (i) { return i.status === "failed"; })) throw new Error("an item failed");
      return mine.length === ids.length && mine.every(function (i) {
        return i.status === "done" && (!subs || (typeof i.subs === "string" && i.subs !== "queued"));
      });
    }, 600000);
  }).then(function () {
    N.remove(ids);
    return wait(function (list) { return list.length === 0 && document.querySelectorAll("#library .item").length === 0; }, 60000);
  }).then(function () { return ids.length; });
}

async function main() {
  if (!fs.existsSync(exe)) { console.error("missing " + exe + ": build the target trovane"); process.exit(2); }
  if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) { console.error("no display: run under xvfb-run"); process.exit(2); }
  const title = MEDIA ? makeTitle() : null;
  const server = await serve(title);
  const base = "http://127.0.0.1:" + server.address().port;
  const closed = "http://127.0.0.1:9"; // nothing listens there
  const { app, tools, stop, output } = await startApp(exe, path.join(repo, "bundle"), WRAP,
    ["-speech-hub", closed, "-subs-translate-base", closed, "-subs-service-base", closed]);
  const mains = [], renderers = [];
  let status = 0;
  try {
    await waitInPage(tools, "!!window.QVNative && !!document.getElementById('list')", output);
    await sleep(SETTLE_MS);
    console.log("windowed application, " + ITEMS + (MEDIA ? " items of a 60 s title with sound" : " items of " + SEGMENTS + " segments of " + SEGMENT_KB + " KB") +
      " per round (MB at the start of each round)");
    console.log("round     main  renderer  other web engine  page heap");
    for (let r = 1; r <= ROUNDS; r++) {
      if (GC) await tools.send("HeapProfiler.collectGarbage");
      const procs = processes(app.pid);
      const heap = await tools.send("Runtime.getHeapUsage");
      const sum = (pids) => pids.reduce((s, pid) => s + residentMB(pid), 0);
      mains.push(residentMB(procs.main));
      renderers.push(sum(procs.renderers));
      console.log(String(r).padStart(5) + mains[r - 1].toFixed(1).padStart(9) + renderers[r - 1].toFixed(1).padStart(10) +
        sum(procs.others).toFixed(1).padStart(18) + (heap.usedSize / 1048576).toFixed(1).padStart(11));
      await tools.evaluate("(" + round.toString() + ")(" + [JSON.stringify(base), ITEMS, MEDIA].join(",") + ")");
      await sleep(SETTLE_MS);
    }
    const growth = mains[mains.length - 1] - mains[1];
    console.log("main process growth from round 2 to round " + mains.length + ": " + growth.toFixed(1) +
      " MB (aim: at most 10): " + (growth <= 10 ? "met" : "missed") + "; renderers: " +
      (renderers[renderers.length - 1] - renderers[1]).toFixed(1) + " MB");
  } catch (e) {
    console.error(e.stack || String(e));
    status = 1;
  } finally {
    await stop();
    server.close();
    if (title) fs.rmSync(title, { recursive: true, force: true });
  }
  process.exit(status);
}

main();
