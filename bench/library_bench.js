#!/usr/bin/env node
// Library screen benchmark: the application's built-in library screen with 200
// titles downloading, driven over the web engine's DevTools protocol. Not part
// of ctest.
//
// How to run (from the repository root, under a display; Xvfb is fine):
//   cmake --build build --target trovane -j4
//   xvfb-run -a -s "-screen 0 1600x1000x24" node bench/library_bench.js build
//
// Each run starts the real application (its own home folders, the web
// engine's DevTools port open) with a bundle made of bench/library_feed.js in
// front of the library bundle, and over DevTools: waits for the screen, sends
// it the list of 200 titles as the native side does (the whole list, every
// 500 ms, each downloading title a few segments further, some finishing, one
// moving to the front now and then), and records the page's frames
// (requestAnimationFrame) for the length of the scene. Printed per row:
// the gaps between frames (p50, p95, max, median over the rounds of each),
// the gap of the frame each list update falls into (median) and the script
// time of one list update.
//
// Rows: "ours" is the bundle of this tree; "rebuild" is the same screen as it
// was before its rows were kept by id (every row made again on every list,
// taken from git history), the peer in the same run. Rounds are interleaved
// (ours, rebuild, rebuild, ours, ...). Target: ours p95 <= 33 ms.
//
// Settings (environment variables): ROUNDS=5, TITLES=200, SECONDS=10,
// PERIOD_MS=500, PEER_BUNDLE (a file to use as the peer instead of git's).
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { execFileSync } = require("child_process");
const { sleep, startApp, waitInPage } = require("./devtools");

const repo = path.resolve(__dirname, "..");
const build = path.resolve(process.argv[2] || "build");
const exe = path.join(build, "src", "app", "trovane");
const ROUNDS = +(process.env.ROUNDS || 5);
const TITLES = +(process.env.TITLES || 200);
const SECONDS = +(process.env.SECONDS || 10);
const PERIOD_MS = +(process.env.PERIOD_MS || 500);

// ---- the scene, run inside the page --------------------------------------------------
// Returns the frame stamps' gaps, the script time of each list update, and
// whether the rows on screen match the last list (ids, order, texts).
function scene(titles, seconds, period) {
  return new Promise(function (done) {
    var seed = 12345;
    function rnd() { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; }
    var items = [];
    for (var i = 0; i < titles; i++) {
      var total = 300 + Math.floor(rnd() * 600);
      var completed = i % 25 === 0 ? total - 4 : Math.floor(rnd() * total / 2);
      items.push({
        id: "00000000-0000-4000-8000-" + String(100000000000 + i).slice(1),
        title: "Series " + (i % 17) + " episode " + i, pageURL: "https://example.com/watch/" + i,
        status: i % 20 === 7 ? "queued" : "downloading", total: total, completed: completed,
        bytes: completed * 900000, duration: total * 6, progress: completed / total,
        createdAt: 1700000000000 + i, speed: 0,
      });
    }
    var feed = window.__benchFeed;
    window.__benchFeeding = true;
    var costs = [], sent = [];
    function send() {
      var list = JSON.parse(JSON.stringify(items)); // as the bridge hands it over: new objects each time
      var t0 = performance.now();
      feed(list);
      costs.push(performance.now() - t0);
      sent.push(t0);
    }
    var tick = 0;
    function advance() {
      tick++;
      items.forEach(function (it) {
        if (it.status === "queued" && rnd() < 0.1) it.status = "downloading";
        if (it.status !== "downloading") return;
        it.completed = Math.min(it.total, it.completed + 1 + Math.floor(rnd() * 3));
        it.bytes = it.completed * 900000;
        it.progress = it.completed / it.total;
        it.speed = 800000 + Math.floor(rnd() * 4000000);
        it.eta = (it.total - it.completed) * 2 + Math.floor(rnd() * 5);
        if (it.completed >= it.total) { it.status = "done"; it.speed = 0; delete it.eta; }
      });
      if (tick % 6 === 0) items.unshift(items.splice(Math.floor(rnd() * items.length), 1)[0]);
    }
    send(); // the first list builds the rows (not timed)
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        var stamps = [];
        var running = true;
        costs = [];
        sent = [];
        function frame() { stamps.push(performance.now()); if (running) requestAnimationFrame(frame); }
        requestAnimationFrame(frame);
        var timer = setInterval(function () { advance(); send(); }, period);
        setTimeout(function () {
          clearInterval(timer);
          running = false;
          setTimeout(function () {
            var gaps = [], updateGaps = [];
            for (var k = 1; k < stamps.length; k++) gaps.push(stamps[k] - stamps[k - 1]);
            // The gap around each list update (from the last frame before it to
            // the first one after it): what a person sees stall.
            sent.forEach(function (t) {
              for (var k = 1; k < stamps.length; k++)
                if (stamps[k] > t) { updateGaps.push(stamps[k] - stamps[k - 1]); break; }
            });
            var rows = Array.prototype.slice.call(document.querySelectorAll("#library .item"));
            var same = rows.length === items.length && rows.every(function (row, k) {
              var it = items[k];
              return row.getAttribute("data-id") === it.id && row.className === "item status-" + it.status &&
                row.querySelector(".title").textContent === it.title &&
                row.querySelector(".bar > div").style.width === Math.round(it.progress * 100) + "%";
            });
            done({ gaps: gaps, updateGaps: updateGaps, costs: costs, same: same, updates: tick });
          }, 100);
        }, seconds * 1000);
      });
    });
  });
}

// ---- bundles -----------------------------------------------------------------------------
function peerBundle() {
  if (process.env.PEER_BUNDLE) return { text: fs.readFileSync(process.env.PEER_BUNDLE, "utf8") };
  // The last version of the bundle that made every row again on each list.
  const git = (args) => execFileSync("git", ["-C", repo].concat(args), { encoding: "utf8" });
  const change = git(["log", "-1", "--format=%H", "-S", "list.replaceChildren(listSection())", "--", "bundle/main.jsbundle"]).trim();
  if (!change) throw new Error("no earlier bundle in git history: set PEER_BUNDLE");
  const text = git(["show", change + "^:bundle/main.jsbundle"]);
  if (text.indexOf("list.replaceChildren(listSection())") < 0) throw new Error("git history: unexpected bundle");
  return { text, css: git(["show", change + "^:bundle/assets/styles.css"]) };
}

// A bundle folder: the feed in front of the bundle, and the assets (with the
// given style sheet in place of this tree's, for the peer).
function bundleDir(name, bundle) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "trovane-libbench-" + name + "-"));
  const feed = fs.readFileSync(path.join(__dirname, "library_feed.js"), "utf8");
  fs.writeFileSync(path.join(dir, "main.jsbundle"), feed + "\n" + bundle.text);
  fs.cpSync(path.join(repo, "bundle", "assets"), path.join(dir, "assets"), { recursive: true });
  if (bundle.css) fs.writeFileSync(path.join(dir, "assets", "styles.css"), bundle.css);
  return dir;
}

// ---- one run -------------------------------------------------------------------------------
async function runOnce(bundle) {
  const { tools, stop, output } = await startApp(exe, bundle);
  try {
    await waitInPage(tools, "typeof window.__benchFeed === 'function' && !!document.getElementById('list')", output);
    await sleep(500);
    return await tools.evaluate("(" + scene.toString() + ")(" + [TITLES, SECONDS, PERIOD_MS].join(",") + ")");
  } finally {
    await stop();
  }
}

function pct(v, p) {
  const s = v.slice().sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.ceil(p / 100 * s.length) - 1)] : 0;
}
const median = (v) => pct(v, 50);

async function main() {
  if (!fs.existsSync(exe)) { console.error("missing " + exe + ": build the target trovane"); process.exit(2); }
  if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) { console.error("no display: run under xvfb-run"); process.exit(2); }
  const rows = [
    { name: "ours", dir: bundleDir("ours", { text: fs.readFileSync(path.join(repo, "bundle", "main.jsbundle"), "utf8") }) },
    { name: "rebuild", dir: bundleDir("rebuild", peerBundle()) },
  ];
  rows.forEach((r) => { r.p50 = []; r.p95 = []; r.max = []; r.upd = []; r.cost = []; r.bad = 0; });
  for (let round = 0; round < ROUNDS; round++) {
    const order = round % 2 ? rows.slice().reverse() : rows;
    for (const r of order) {
      const res = await runOnce(r.dir);
      r.p50.push(pct(res.gaps, 50));
      r.p95.push(pct(res.gaps, 95));
      r.max.push(Math.max.apply(null, res.gaps));
      r.cost.push(median(res.costs));
      r.upd.push(median(res.updateGaps));
      if (!res.same) r.bad++;
      console.error("round " + (round + 1) + " " + r.name + ": p95 " + pct(res.gaps, 95).toFixed(1) + " ms, max " +
        Math.max.apply(null, res.gaps).toFixed(1) + " ms, " + res.gaps.length + " frames, " + res.updates + " lists" +
        (res.same ? "" : ", ROWS DO NOT MATCH THE LIST"));
    }
  }
  const f = (x) => x.toFixed(1).padStart(8);
  console.log("library screen, " + TITLES + " titles downloading, a list every " + PERIOD_MS + " ms for " + SECONDS +
    " s, " + ROUNDS + " interleaved rounds (ms; median over the rounds, min in brackets)");
  console.log("row       gap p50  gap p95          gap max  update gap  update script");
  for (const r of rows)
    console.log(r.name.padEnd(8) + f(median(r.p50)) + f(median(r.p95)) + " (" + Math.min.apply(null, r.p95).toFixed(1) + ")" +
      f(median(r.max)) + f(median(r.upd)).padStart(12) + f(median(r.cost)).padStart(15) +
      (r.bad ? "   rows wrong in " + r.bad + " rounds" : ""));
  const ours = rows[0], peer = rows[1];
  console.log("rebuild / ours, gap p95: " + (median(peer.p95) / median(ours.p95)).toFixed(2) + "x; update gap: " +
    (median(peer.upd) / median(ours.upd)).toFixed(2) + "x; update script: " +
    (median(peer.cost) / Math.max(0.01, median(ours.cost))).toFixed(1) + "x");
  console.log("target: ours gap p95 <= 33 ms: " + (median(ours.p95) <= 33 ? "met" : "missed") + " (" + median(ours.p95).toFixed(1) + " ms)");
  rows.forEach((r) => fs.rmSync(r.dir, { recursive: true, force: true }));
  process.exit(ours.bad ? 1 : 0);
}

main().catch((e) => { console.error(e.stack || String(e)); process.exit(1); });
