#!/usr/bin/env node
// Speech recognition worker of the subtitle pipeline. One process transcribes
// one audio file and exits. Usage: node transcribe.js [--parent=<pid>]
//
// stdin, first line: a JSON request
//   {"model": "<ggml model file>", "vad": "<voice-activity model file>" | null,
//    "audio": "<raw 16 kHz mono little-endian float32 samples>",
//    "language": "zh" | "yue" | "en" | "ko" | "ja" | null (detect),
//    "threads": <n>, "heartbeatMs": <n>, "loadOnly": <only load the model>}
// Later lines: {"cmd": "stop"} ends the transcription. The worker exits at
// once when its input ends or its parent process goes away (it is never left
// running for nobody), even while the engine hangs.
//
// stdout: one JSON object per line
//   {"type":"loaded","ms":<load time>}
//   {"type":"vad","regions":<speech regions>,"chunks":<chunks transcribed>}
//   {"type":"progress","value":<0..1 over the whole file>}
//   {"type":"segments","segments":[{"t0":<s>,"t1":<s>,"text":"..."}]}
//   {"type":"alive"}                         every heartbeatMs while working
//   {"type":"done","results":[{"language":"xx","segments":[...]}]}
//   {"type":"error","message":"..."}
// Times are seconds from the start of the audio file. The exit status is 0
// after "done", 1 after "error", 2 when stopped, 3 when the parent went away;
// an end while the engine was busy is by SIGKILL (see quit).
'use strict';

const fs = require('fs');
const readline = require('readline');

const SAMPLE_RATE = 16000;
// Speech regions are grouped into chunks of at most this many seconds, the
// length of the model's window.
const CHUNK_SECONDS = 30;

let stopped = false;
let current = null; // {stop} of the running transcription

// Calls into the engine not yet settled. The engine works on threads of Node's
// pool, and an ordinary exit waits for those threads: one that hangs (the
// binding can lose the wake-up that ends a transcription) would keep the
// process for ever. While a call is open the process ends by SIGKILL instead,
// which waits for nothing.
let engineCalls = 0;
async function engine(promise) {
  engineCalls++;
  try {
    return await promise;
  } finally {
    engineCalls--;
  }
}

function quit(code) {
  if (engineCalls > 0) process.kill(process.pid, 'SIGKILL');
  process.exit(code);
}

// The parent that started this worker ("--parent=<pid>", else the process
// that is the parent now); when it dies the worker is handed to another
// process and exits (status 3). The parent names itself because it may die
// before this program gets to ask.
const parentArg = process.argv.slice(2).find((a) => a.startsWith('--parent='));
const PARENT = parentArg ? Number(parentArg.slice('--parent='.length)) : process.ppid;
const PARENT_CHECK_MS = 500;
function checkParent() {
  if (process.ppid !== PARENT) quit(3);
}
checkParent();
setInterval(checkParent, PARENT_CHECK_MS).unref();

function send(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

// Lone surrogates cannot be written as UTF-8; they become U+FFFD.
function wellFormed(text) {
  return typeof text.toWellFormed === 'function' ? text.toWellFormed() : text;
}

function fail(message) {
  send({ type: 'error', message: String(message) });
  quit(1);
}

// Float samples in [-1, 1] to the 16-bit PCM the binding takes.
function toPcm16(floats) {
  const out = new Int16Array(floats.length);
  for (let i = 0; i < floats.length; i++) {
    let v = floats[i];
    if (!(v === v)) v = 0; // NaN
    v = Math.max(-1, Math.min(1, v));
    out[i] = v < 0 ? Math.round(v * 32768) : Math.round(v * 32767);
  }
  return out;
}

// Groups speech regions (seconds) into chunks no longer than CHUNK_SECONDS
// where possible; a longer region is a chunk of its own.
function chunksFromRegions(regions, totalSeconds) {
  const chunks = [];
  for (const r of regions) {
    const t0 = Math.max(0, Math.min(totalSeconds, r.t0));
    const t1 = Math.max(t0, Math.min(totalSeconds, r.t1));
    if (t1 <= t0) continue;
    const last = chunks[chunks.length - 1];
    if (last && t1 - last.t0 <= CHUNK_SECONDS) last.t1 = Math.max(last.t1, t1);
    else chunks.push({ t0, t1 });
  }
  return chunks;
}

async function run(req) {
  if (!req || typeof req.model !== 'string' || typeof req.audio !== 'string') {
    fail('bad request');
  }
  const heartbeat = setInterval(() => send({ type: 'alive' }), Math.max(100, req.heartbeatMs || 2000));

  let whisper;
  try {
    whisper = require('@fugood/whisper.node');
  } catch (e) {
    fail('the speech binding is not installed (run scripts/setup.sh): ' + (e && e.message ? e.message.split('\n')[0] : e));
  }
  if (req.loadOnly) {
    // Loads the model once and frees it: shows the file is a usable model.
    const ctx = await engine(whisper.initWhisper({ filePath: req.model, useGpu: false }));
    await engine(ctx.release());
    clearInterval(heartbeat);
    send({ type: 'done', results: [] });
    process.exit(0);
  }

  const raw = fs.readFileSync(req.audio);
  const floats = new Float32Array(raw.buffer, raw.byteOffset, Math.floor(raw.length / 4));
  const pcm = toPcm16(floats);
  const totalSeconds = pcm.length / SAMPLE_RATE;

  const started = Date.now();
  const ctx = await engine(whisper.initWhisper({ filePath: req.model, useGpu: false }));
  send({ type: 'loaded', ms: Date.now() - started });

  let chunks = [{ t0: 0, t1: totalSeconds }];
  if (req.vad) {
    const vad = await engine(whisper.initWhisperVad({ filePath: req.vad, useGpu: false, nThreads: req.threads || 4 }));
    try {
      // Region times come back in hundredths of a second.
      const regions = await engine(vad.detectSpeechData(pcm.buffer.slice(0), {}));
      chunks = chunksFromRegions(regions.map((r) => ({ t0: r.t0 / 100, t1: r.t1 / 100 })), totalSeconds);
      send({ type: 'vad', regions: regions.length, chunks: chunks.length });
    } finally {
      await engine(vad.release());
    }
  }

  const totalChunkSeconds = chunks.reduce((a, c) => a + (c.t1 - c.t0), 0) || 1;
  let doneSeconds = 0;
  let lastProgress = 0;
  const results = [];
  try {
    for (const chunk of chunks) {
      if (stopped) break;
      const from = Math.floor(chunk.t0 * SAMPLE_RATE);
      const to = Math.min(pcm.length, Math.ceil(chunk.t1 * SAMPLE_RATE));
      const slice = pcm.slice(from, to);
      const offset = from / SAMPLE_RATE;
      const span = (to - from) / SAMPLE_RATE;
      const place = (s) => ({ t0: offset + s.t0 / 1000, t1: offset + s.t1 / 1000, text: wellFormed(s.text) });
      // The decoding options. Task transcribe; the given language (which also
      // fills the start of the prompt) or detection; temperature 0 with steps of
      // 0.2 as fallback (five more tries); five sampled candidates at each step
      // above 0 (the engine's nearest to top-K 5); timestamps and token
      // timestamps on; one worker. What the binding does not let us set is left
      // at the engine's defaults, which match: sample length (224 tokens, built
      // in), special tokens left out of the text, blank suppressed at the start,
      // no prompt or prefix tokens (no context), entropy threshold 2.4 (the
      // engine's measure in place of the compression ratio), log-probability
      // threshold -1.0, no-speech threshold 0.6. The binding has no setting for
      // the maximum initial timestamp (the engine keeps 1.0 s), the first-token
      // log-probability threshold, the window clip or clip timestamps.
      const options = {
        language: req.language || 'auto',
        translate: false,
        temperature: 0.0,
        temperatureInc: 0.2,
        bestOf: 5,
        tokenTimestamps: true,
        nProcessors: 1,
        onProgress: (p) => {
          const v = Math.min(1, (doneSeconds + (span * p) / 100) / totalChunkSeconds);
          if (v > lastProgress) {
            lastProgress = v;
            send({ type: 'progress', value: v });
          }
        },
        onNewSegments: (r) => send({ type: 'segments', segments: r.segments.map(place) }),
      };
      if (req.threads > 0) options.maxThreads = req.threads;
      current = ctx.transcribeData(slice.buffer, options);
      const result = await engine(current.promise);
      current = null;
      if (result.isAborted || stopped) break;
      results.push({ language: result.language || '', segments: result.segments.map(place) });
      doneSeconds += span;
    }
  } finally {
    clearInterval(heartbeat);
    await engine(ctx.release());
  }
  if (stopped) quit(2);
  send({ type: 'done', results });
  process.exit(0);
}

const lines = readline.createInterface({ input: process.stdin });
let started = false;
lines.on('line', (line) => {
  if (!started) {
    started = true;
    let req;
    try {
      req = JSON.parse(line);
    } catch (e) {
      fail('bad request');
    }
    run(req).catch((e) => fail(e && e.message ? e.message : e));
    return;
  }
  let cmd = null;
  try {
    cmd = JSON.parse(line);
  } catch (e) {
    return;
  }
  if (cmd && cmd.cmd === 'stop') stop();
});
// End of input: the parent closed it or went away.
lines.on('close', () => {
  stop();
  quit(2);
});

function stop() {
  if (stopped) return;
  stopped = true;
  if (current) current.stop().catch(() => {});
  else if (!started) quit(2);
  // A transcription that does not answer the stop is ended by the parent.
}
