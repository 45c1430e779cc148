#!/usr/bin/env node
// Speech recognition worker of the subtitle pipeline. One process transcribes
// one audio file and exits. Usage: node transcribe.js [--parent=<pid>]
//
// stdin, first line: a JSON request
//   {"model": "<ggml model file>", "vad": "<voice-activity model file>" | null,
//    "audio": "<raw 16 kHz mono native float32 samples>",
//    "language": "zh" | "yue" | "en" | "ko" | "ja" | null (detect),
//    "threads": <n>, "heartbeatMs": <n>, "pieceSeconds": <longest piece>,
//    "loadOnly": <only load the model>}
// Later lines: {"cmd": "stop"} ends the transcription. The worker exits at
// once when its input ends, its output breaks or its parent process goes away
// (it is never left running for nobody), even while the engine hangs.
//
// The audio is read and recognised a piece at a time, never whole, so what the
// worker holds does not grow with the title's length. Without a voice-activity
// model the pieces are windows of at most pieceSeconds, each ending in the
// quietest tenth of a second near its end. With one, the detector runs over
// such windows first; the speech it finds (regions cut at a window's edge
// joined again) is grouped into chunks of at most 30 s, and each chunk is
// recognised on its own. Times stay those of the whole file.
//
// stdout: one JSON object per line
//   {"type":"loaded","ms":<load time>}
//   {"type":"vad","t0":<s>,"t1":<s>,"regions":<n>}   a window the detector read
//   {"type":"vad","error":"..."}        the detector could not be used; the
//                                        rest runs without it
//   {"type":"piece","t0":<s>,"t1":<s>}  a piece goes to recognition
//   {"type":"segments","segments":[{"t0":<s>,"t1":<s>,"text":"..."}]}
//                                        the lines of a piece, as soon as it
//                                        is recognised (none for a piece
//                                        without lines)
//   {"type":"progress","value":<0..1 over the whole file>}
//                                        then how far the file is done: once
//                                        per piece, rising
//   {"type":"alive"}                         every heartbeatMs while working
//   {"type":"done","results":[{"language":"xx","segments":[...]}],
//    "vadError":"..."}                   one result per piece; vadError only
//                                        when the detector could not be used
//   {"type":"error","message":"..."}
// Times are seconds from the start of the audio file. The exit status is 0
// after "done", 1 after "error", 2 when stopped, 3 when the parent went away,
// 4 when the output or the error output broke; an end while the engine was
// busy is by SIGKILL (see quit).
'use strict';

const fs = require('fs');
const readline = require('readline');

const SAMPLE_RATE = 16000;
// Speech regions are grouped into chunks of at most this many seconds (the
// length of the model's window), or of the longest piece when that is shorter.
const CHUNK_SECONDS = 30;
// The longest piece read and recognised at once, unless the request says
// otherwise (tests use small ones). Progress moves once per piece, so this is
// also how much audio passes between two steps a user sees: 30 s, the model's
// own window, is under half a minute of work at the real model's usual speed
// on a desktop processor with four threads (about 0.3 to 1 s per second of
// audio; a window that needs the temperature fallback takes longer).
const PIECE_SECONDS = 30;
const MIN_PIECE_SECONDS = 1;
// A piece ends in the quietest stretch of this many samples (0.1 s) within
// the last third of its window, at most this far from the window's end.
const FRAME = SAMPLE_RATE / 10;
const QUIET_SEARCH_SECONDS = 10;
// Speech regions that end and start this close to the edge between two of
// the detector's windows are one region cut by that edge.
const EDGE_CS = 10;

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

// A write that fails (the reader of the output is gone: EPIPE) ends the
// worker at once: nobody hears it any more, and the error left unhandled
// would start an ordinary exit that waits for a busy engine.
process.stdout.on('error', () => quit(4));
process.stderr.on('error', () => quit(4));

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

function errorText(e) {
  return e && e.message ? e.message : String(e);
}

// Float samples in [-1, 1] to the 16-bit PCM the binding takes, in a buffer of
// exactly their length (the binding takes the whole buffer). Rounded half away
// from zero: storing into the Int16Array drops the fraction, and a NaN becomes 0.
function toPcm16(floats) {
  const out = new Int16Array(floats.length);
  for (let i = 0; i < floats.length; i++) {
    const v = floats[i];
    out[i] = v >= 1 ? 32767 : v <= -1 ? -32768 : v < 0 ? v * 32768 - 0.5 : v * 32767 + 0.5;
  }
  return out;
}

// The samples file, read at any position into one buffer the size of the
// longest piece: reading the next piece replaces the last.
class Samples {
  constructor(path, maxPiece) {
    this.fd = fs.openSync(path, 'r');
    this.count = Math.floor(fs.fstatSync(this.fd).size / 4);
    this.bytes = Buffer.from(new ArrayBuffer(maxPiece * 4));
  }
  // Samples [from, to) as floats (a view of the shared buffer).
  read(from, to) {
    const want = (to - from) * 4;
    let have = 0;
    while (have < want) {
      const n = fs.readSync(this.fd, this.bytes, have, want - have, from * 4 + have);
      if (n === 0) throw new Error('the audio samples file ended early');
      have += n;
    }
    return new Float32Array(this.bytes.buffer, 0, to - from);
  }
  close() {
    fs.closeSync(this.fd);
  }
}

// Cuts [from, to) (sample indices) into pieces of at most `window` samples and
// hands each to `use` in order, until `use` answers false. A piece that does
// not reach `to` ends in the middle of its quietest 0.1 s among the last third
// of the window (at most QUIET_SEARCH_SECONDS back); the stretches are counted
// from the start of the file, and the latest of equally quiet ones wins.
async function eachPiece(samples, from, to, window, use) {
  const search = Math.min(QUIET_SEARCH_SECONDS * SAMPLE_RATE, Math.floor(window / 3));
  while (from < to && !stopped) {
    let end = Math.min(to, from + window);
    let data = samples.read(from, end);
    if (end < to) {
      let best = -1;
      let bestEnergy = Infinity;
      for (let f = Math.ceil((end - search) / FRAME) * FRAME; f + FRAME <= end; f += FRAME) {
        let energy = 0;
        for (let i = f - from; i < f - from + FRAME; i++) energy += data[i] * data[i];
        if (energy <= bestEnergy) {
          bestEnergy = energy;
          best = f;
        }
      }
      if (best > from) {
        end = best + FRAME / 2;
        data = data.subarray(0, end - from);
      }
    }
    if ((await use(from, end, data)) === false) return;
    from = end;
  }
}

// Groups speech regions (centiseconds, in order) into chunks no longer than
// `limitCs` where possible; a longer region is a chunk of its own (and is
// recognised in pieces).
class Chunker {
  constructor(limitCs, ready) {
    this.limitCs = limitCs;
    this.ready = ready; // receives each finished chunk
    this.open = null;
  }
  add(r) {
    if (this.open && r.t1 - this.open.t0 <= this.limitCs) {
      this.open.t1 = Math.max(this.open.t1, r.t1);
    } else {
      if (this.open) this.ready(this.open);
      this.open = { t0: r.t0, t1: r.t1 };
    }
  }
  finish() {
    if (this.open) this.ready(this.open);
    this.open = null;
  }
}

async function run(req) {
  if (!req || typeof req.model !== 'string' || (!req.loadOnly && typeof req.audio !== 'string')) {
    fail('bad request');
  }
  const heartbeat = setInterval(() => send({ type: 'alive' }), Math.max(100, req.heartbeatMs || 2000));

  let whisper;
  try {
    whisper = require('@fugood/whisper.node');
  } catch (e) {
    fail('the speech binding is not installed (run scripts/setup.sh): ' + errorText(e).split('\n')[0]);
  }
  if (req.loadOnly) {
    // Loads the model once and frees it: shows the file is a usable model.
    const ctx = await engine(whisper.initWhisper({ filePath: req.model, useGpu: false }));
    await engine(ctx.release());
    clearInterval(heartbeat);
    send({ type: 'done', results: [] });
    process.exit(0);
  }

  const pieceSeconds = Math.max(MIN_PIECE_SECONDS, Number(req.pieceSeconds) || PIECE_SECONDS);
  const window = Math.round(pieceSeconds * SAMPLE_RATE);
  const samples = new Samples(req.audio, window);
  const total = samples.count;

  const started = Date.now();
  const ctx = await engine(whisper.initWhisper({ filePath: req.model, useGpu: false }));
  send({ type: 'loaded', ms: Date.now() - started });

  let vad = null;
  let vadError;
  if (req.vad) {
    try {
      vad = await engine(whisper.initWhisperVad({ filePath: req.vad, useGpu: false, nThreads: req.threads || 4 }));
    } catch (e) {
      vadError = errorText(e);
      send({ type: 'vad', error: vadError });
    }
  }

  let lastProgress = 0;
  const results = [];
  // Recognises samples [from, to) (already read as `data`).
  async function recognise(from, to, data) {
    send({ type: 'piece', t0: from / SAMPLE_RATE, t1: to / SAMPLE_RATE });
    // Times come back in milliseconds from the piece's start; they are placed
    // in the file and kept within the piece (the engine pads short audio).
    const fromMs = (from * 1000) / SAMPLE_RATE;
    const toSeconds = to / SAMPLE_RATE;
    const place = (s) => ({
      t0: Math.min((fromMs + s.t0) / 1000, toSeconds),
      t1: Math.min((fromMs + s.t1) / 1000, toSeconds),
      text: wellFormed(s.text),
    });
    // The decoding options. Task transcribe; the given language (which also
    // fills the start of the prompt) or detection; temperature 0 with steps of
    // 0.2 as fallback (five more tries); five sampled candidates at each step
    // above 0 (the engine's nearest to top-K 5); timestamps and token
    // timestamps on; no text of earlier windows as prompt (maxContext 0: no
    // prompt tokens); one worker. What the binding does not let us set is left
    // at the engine's defaults, which match: sample length (224 tokens, built
    // in), special tokens left out of the text, blank suppressed at the start,
    // no prefix tokens, entropy threshold 2.4 (the engine's measure in place of
    // the compression ratio), log-probability threshold -1.0, no-speech
    // threshold 0.6 (a window above it with a log-probability below -1.0 gives
    // no text). The binding has no setting for the maximum initial timestamp
    // (the engine keeps 1.0 s), the first-token log-probability threshold, the
    // window clip or clip timestamps.
    //
    // No progress or new-segment callbacks: the binding, when it has any,
    // waits at the end of each call for its callbacks to have run, and can
    // miss the wake-up that ends that wait (it signals without taking the
    // waiter's lock), leaving the call unfinished for ever. Without callbacks
    // its wait returns at once; the piece's result gives both the lines and
    // the progress.
    const options = {
      language: req.language || 'auto',
      translate: false,
      temperature: 0.0,
      temperatureInc: 0.2,
      bestOf: 5,
      tokenTimestamps: true,
      maxContext: 0,
      nProcessors: 1,
    };
    if (req.threads > 0) options.maxThreads = req.threads;
    current = ctx.transcribeData(toPcm16(data).buffer, options);
    const result = await engine(current.promise);
    current = null;
    if (result.isAborted || stopped) return;
    // The piece's lines and how far the file has come, at once: a user sees
    // the work move once per piece, and nothing waits for the next piece.
    const segments = result.segments.map(place);
    if (segments.length) send({ type: 'segments', segments });
    const v = Math.min(1, to / total);
    if (v > lastProgress) {
      lastProgress = v;
      send({ type: 'progress', value: v });
    }
    results.push({ language: result.language || '', segments });
  }
  const recogniseSpan = (from, to) => eachPiece(samples, from, to, window, recognise);

  try {
    if (!vad) {
      await recogniseSpan(0, total);
    } else {
      const ready = [];
      const chunker = new Chunker(Math.min(CHUNK_SECONDS * SAMPLE_RATE, window) / 160, (c) => ready.push(c));
      const flush = async () => {
        while (ready.length && !stopped) {
          const c = ready.shift();
          await recogniseSpan(Math.max(0, Math.round(c.t0 * 160)), Math.min(total, Math.round(c.t1 * 160)));
        }
      };
      // The last region of a window waits for the next window: it may go on there.
      let pending = null;
      let rest = -1; // where the detector failed: recognition goes on from there without it
      await eachPiece(samples, 0, total, window, async (from, to, data) => {
        let regions;
        try {
          // Region times come back in hundredths of a second from the window's start.
          regions = await engine(vad.detectSpeechData(toPcm16(data).buffer, {}));
        } catch (e) {
          vadError = errorText(e);
          send({ type: 'vad', error: vadError });
          rest = from;
          return false;
        }
        const fromCs = from / 160;
        const toCs = to / 160;
        for (const r of regions) {
          const t0 = Math.max(fromCs, Math.min(toCs, fromCs + r.t0));
          const t1 = Math.max(t0, Math.min(toCs, fromCs + r.t1));
          if (t1 <= t0) continue;
          if (pending && pending.t1 >= fromCs - EDGE_CS && t0 <= fromCs + EDGE_CS) {
            pending.t1 = t1; // one region cut by the edge
            continue;
          }
          if (pending) chunker.add(pending);
          pending = { t0, t1 };
        }
        send({ type: 'vad', t0: from / SAMPLE_RATE, t1: to / SAMPLE_RATE, regions: regions.length });
        await flush();
      });
      if (pending) chunker.add(pending);
      chunker.finish();
      await flush();
      if (rest >= 0) await recogniseSpan(rest, total);
    }
  } finally {
    clearInterval(heartbeat);
    samples.close();
    if (vad) await engine(vad.release());
    await engine(ctx.release());
  }
  if (stopped) quit(2);
  const done = { type: 'done', results };
  if (vadError !== undefined) done.vadError = vadError;
  send(done);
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
    run(req).catch((e) => fail(errorText(e)));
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
