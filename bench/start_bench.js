#!/usr/bin/env node
// Start benchmark: from launch to a library whose page has answered list(),
// for the application and for a minimal Qt WebEngine program that shows the
// same built-in page with no core behind it (trovane_start_peer, built in
// bench/). Not part of ctest (a smoke run of one round is).
//
// How to run (from the repository root; without a display it starts Xvfb):
//   cmake --build build -j4
//   bash bench/start_bench.sh build
//
// Each run starts the program in a fresh home with the web engine's DevTools
// port open; the bundle is the built-in one with a line in front that calls
// QVNative.list() as soon as the page has set the module up and stamps the
// answer's arrival (the page's clock, Date.now()). The time of a run is that
// stamp minus the moment just before the program was started; DevTools only
// reads the stamp afterwards, so its polling adds nothing. Rounds are
// interleaved (app, peer, peer, app, ...), both rows in one run. Printed:
// each row's median and min, the ratio app / peer of both (goal: <= 1.3x),
// and the shared libraries the application had mapped when its page answered
// (libmpv and FFmpeg's libavcodec should not be among them: they are loaded at
// the first play or subtitle job).
//
// Settings (environment variables): ROUNDS=7.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { execFileSync } = require("child_process");
const { startApp, waitInPage } = require("./devtools");

const repo = path.resolve(__dirname, "..");
const build = path.resolve(process.argv[2] || "build");
const exe = path.join(build, "src", "app", "trovane");
const peer = path.join(build, "bench", "trovane_start_peer");
const describe = path.join(build, "bench", "trovane_bridge_describe");
const ROUNDS = +(process.env.ROUNDS || 7);

const STAMP = "/* start bench */ (function () { var N = window.QVNative; " +
  "if (N) N.list().then(function () { window.__startListed = Date.now(); }); })();\n";

function bundleDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "trovane-startbench-"));
  fs.writeFileSync(path.join(dir, "main.jsbundle"), STAMP + fs.readFileSync(path.join(repo, "bundle", "main.jsbundle"), "utf8"));
  fs.cpSync(path.join(repo, "bundle", "assets"), path.join(dir, "assets"), { recursive: true });
  return dir;
}

// The shared libraries a process has mapped.
function mappedLibraries(pid) {
  const names = new Set();
  for (const line of fs.readFileSync("/proc/" + pid + "/maps", "utf8").split("\n")) {
    const file = line.split(/\s+/)[5];
    if (file && /\.so(\.|$)/.test(file)) names.add(path.basename(file));
  }
  return names;
}

async function runOnce(program, args, bundle) {
  const launched = Date.now();
  const { app, tools, stop, output } = await startApp(program, bundle, [], args);
  try {
    await waitInPage(tools, "window.__startListed > 0", output);
    const listed = await tools.evaluate("window.__startListed");
    return { ms: listed - launched, libs: mappedLibraries(app.pid) };
  } finally {
    await stop();
  }
}

const median = (v) => { const s = v.slice().sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)]; };

async function main() {
  for (const f of [exe, peer, describe])
    if (!fs.existsSync(f)) { console.error("missing " + f + ": build the project (cmake --build " + build + ")"); process.exit(2); }
  if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) { console.error("no display: run bench/start_bench.sh"); process.exit(2); }
  const bundle = bundleDir();
  const description = path.join(bundle, "description.json");
  fs.writeFileSync(description, execFileSync(describe));
  const rows = [
    { name: "app", program: exe, args: [], ms: [] },
    { name: "peer", program: peer, args: [description], ms: [] },
  ];
  let libs = null;
  try {
    for (let round = 0; round < ROUNDS; round++) {
      for (const r of round % 2 ? rows.slice().reverse() : rows) {
        const res = await runOnce(r.program, r.args, bundle);
        r.ms.push(res.ms);
        if (r.name === "app") libs = res.libs;
        console.error("round " + (round + 1) + " " + r.name + ": " + res.ms + " ms");
      }
    }
  } finally {
    fs.rmSync(bundle, { recursive: true, force: true });
  }
  const load = fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
  console.log("start to a library whose page answered list(), " + ROUNDS + " interleaved rounds (load " + load + ")");
  for (const r of rows)
    console.log(r.name.padEnd(6) + " median " + String(median(r.ms)).padStart(6) + " ms, min " + String(Math.min(...r.ms)).padStart(6) + " ms");
  const [a, p] = rows;
  const ratio = median(a.ms) / median(p.ms), ratioMin = Math.min(...a.ms) / Math.min(...p.ms);
  console.log("app / peer: median " + ratio.toFixed(2) + "x, min " + ratioMin.toFixed(2) + "x (goal <= 1.3x: " +
    (ratio <= 1.3 ? "met" : "missed") + ")");
  const engine = [...libs].filter((n) => /^lib(mpv|avcodec|avformat|swresample)\b/.test(n));
  console.log("the application's libraries when its page answered: " + libs.size + "; media engine among them: " +
    (engine.length ? engine.join(", ") : "none"));
}

main().catch((e) => { console.error(e.stack || String(e)); process.exit(1); });
