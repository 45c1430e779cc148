// Soak of the speech worker: many small engine calls, counting the ones that
// never finish. Runs the worker (speech/transcribe.js on the installed,
// pinned binding) again and again on generated audio cut into small pieces,
// each piece one engine call, a few workers at a time, until at least CALLS
// calls have finished or hung. A call hangs when its piece is not reported done within
// HANG_SECONDS of its start; that worker is killed and the soak goes on.
// Prints one line per minute and a summary: calls, hangs, failed workers,
// duration, call times, the machine's load. Exits 1 when a call hung or a
// worker failed. speech_soak.sh runs it beside busy loops on every core.
// Usage: node speech_soak.js <worker.js> <model> <work folder> [calls]
//   env: PARALLEL (workers at once, 6), PIECES (pieces per worker, 8),
//        PIECE_SECONDS (longest piece, 1.5), THREADS (per worker, 2),
//        HANG_SECONDS (120)
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

const [worker, model, work, callsArg] = process.argv.slice(2);
if (!worker || !model || !work) {
  console.error('usage: node speech_soak.js <worker.js> <model> <work folder> [calls]');
  process.exit(2);
}
const CALLS = Number(callsArg || 2000);
const PARALLEL = Number(process.env.PARALLEL || 6);
const PIECES = Number(process.env.PIECES || 8);
const PIECE_SECONDS = Number(process.env.PIECE_SECONDS || 1.5);
const THREADS = Number(process.env.THREADS || 2);
const HANG_MS = Number(process.env.HANG_SECONDS || 120) * 1000;
const RATE = 16000;

// Audio for one worker: PIECES pieces' worth of tone bursts of changing pitch
// over a little noise (a fixed pseudo-random sequence), so the engine decodes
// something different in every piece.
function writeAudio(file) {
  const seconds = PIECES * PIECE_SECONDS;
  const x = new Float32Array(Math.round(seconds * RATE));
  let seed = 12345;
  const noise = () => {
    seed = (seed * 1103515245 + 12345) >>> 0;
    return (seed / 4294967296 - 0.5) * 0.02;
  };
  for (let i = 0; i < x.length; i++) {
    const t = i / RATE;
    const burst = Math.floor(t / 0.4);
    const on = burst % 3 !== 2;
    const hz = 200 + 70 * (burst % 9);
    x[i] = noise() + (on ? 0.25 * Math.sin(2 * Math.PI * hz * t) : 0);
  }
  fs.writeFileSync(file, Buffer.from(x.buffer));
}

const load = () => os.loadavg()[0];
const loadSamples = [];
const stats = { calls: 0, hangs: 0, failed: 0, workers: 0, times: [] };
const started = Date.now();

function runWorker(audio) {
  return new Promise((resolve) => {
    stats.workers++;
    const child = spawn('node', [worker, '--parent=' + process.pid], { stdio: ['pipe', 'pipe', 'pipe'] });
    let errTail = '';
    child.stderr.on('data', (d) => {
      errTail = (errTail + d).slice(-2000);
    });
    let buffer = '';
    let pieceStart = 0;
    let timer = null;
    let finished = false;
    const end = (how) => {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      if (how === 'hang') {
        stats.hangs++;
        console.log(`hang: a piece unfinished after ${HANG_MS / 1000} s (worker ${child.pid}); killed`);
      } else if (how !== 'done') {
        stats.failed++;
        console.log(`worker ${child.pid} failed: ${how} ${errTail.split('\n').filter(Boolean).pop() || ''}`);
      }
      child.kill('SIGKILL');
      resolve();
    };
    child.stdout.on('data', (d) => {
      buffer += d;
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        let msg;
        try {
          msg = JSON.parse(line);
        } catch (e) {
          continue;
        }
        if (msg.type === 'piece') {
          pieceStart = Date.now();
          clearTimeout(timer);
          timer = setTimeout(() => end('hang'), HANG_MS);
        } else if (msg.type === 'progress') {
          clearTimeout(timer);
          stats.calls++;
          stats.times.push((Date.now() - pieceStart) / 1000);
        } else if (msg.type === 'done') {
          end('done');
        } else if (msg.type === 'error') {
          end('error: ' + msg.message);
        }
      }
    });
    child.on('exit', (code, signal) => end(`exit ${code === null ? signal : code}`));
    child.stdin.on('error', () => {});
    child.stdin.write(
      JSON.stringify({
        model,
        vad: null,
        audio,
        language: 'en',
        threads: THREADS,
        heartbeatMs: 60000,
        pieceSeconds: PIECE_SECONDS,
      }) + '\n'
    );
  });
}

function quantile(sorted, q) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : NaN;
}

// Starts workers one after another until the soak has made CALLS calls (a
// failed worker counts as one), so it makes at least that many.
async function lane(audio) {
  while (stats.calls + stats.hangs + stats.failed < CALLS) await runWorker(audio);
}

(async () => {
  fs.mkdirSync(work, { recursive: true });
  const audio = path.join(work, 'soak.f32');
  writeAudio(audio);
  console.log(
    `soak: ${CALLS} calls, ${PARALLEL} workers at once, ${PIECES} pieces of up to ${PIECE_SECONDS} s each, ` +
      `${THREADS} threads, hang after ${HANG_MS / 1000} s; ${os.cpus().length} cores, load ${load().toFixed(2)}`
  );
  const tick = setInterval(() => {
    loadSamples.push(load());
    console.log(
      `${((Date.now() - started) / 60000).toFixed(1)} min: ${stats.calls} calls, ${stats.hangs} hangs, ` +
        `${stats.failed} failed workers, load ${load().toFixed(2)}`
    );
  }, 60000);
  loadSamples.push(load());
  await Promise.all(Array.from({ length: PARALLEL }, () => lane(audio)));
  clearInterval(tick);
  loadSamples.push(load());
  const seconds = (Date.now() - started) / 1000;
  const t = stats.times.slice().sort((a, b) => a - b);
  const mean = loadSamples.reduce((a, b) => a + b, 0) / loadSamples.length;
  console.log(
    JSON.stringify({
      calls: stats.calls,
      hangs: stats.hangs,
      failedWorkers: stats.failed,
      workers: stats.workers,
      seconds: Math.round(seconds),
      callSeconds: { p50: quantile(t, 0.5), p99: quantile(t, 0.99), max: t[t.length - 1] },
      load: { mean: Number(mean.toFixed(2)), min: Math.min(...loadSamples), max: Math.max(...loadSamples) },
      cores: os.cpus().length,
    })
  );
  process.exit(stats.hangs || stats.failed ? 1 : 0);
})();
