// Loaded ahead of the speech worker (node -r <this file> transcribe.js) by the
// speech tests: it watches what the worker reads and hands the engine, and can
// stand in for the engine. Set by the environment:
//
//   SPEECH_WATCH=<file>  one JSON line per observation is appended there:
//     {"engine":"transcribe"|"vad","samples":<n>}  audio handed to the engine
//       (a transcription also says "callbacks": whether it was given progress
//       or new-segment callbacks)
//     {"wholeRead":"<path>"}                       a whole samples file read at once
//     {"vadLoad":"<path>","ok":<bool>}             a voice-activity file loaded
//   SPEECH_STANDIN=bursts  recognition by a stand-in that finds the bursts of
//     sound in what it is given (runs louder than 1% apart by at least 0.2 s)
//     and says each as a line "tone <Hz>" timed to the millisecond, so its
//     output depends only on the audio and not on where a piece began.
//   SPEECH_STANDIN=hang    recognition that never ends: it holds a thread of
//     Node's pool on a read of the FIFO named by NEVER, which gets no data.
//
// A voice-activity file whose text starts with "stand-in voice activity" is
// loaded by a stand-in detector that reports the bursts (padded by 30 ms, in
// hundredths of a second); "stand-in voice activity failing after <n>" fails
// every call after the first n. Any other file goes to the real binding.
'use strict';
const fs = require('fs');
const Module = require('module');

const watchFile = process.env.SPEECH_WATCH;
function note(obj) {
  if (watchFile) fs.appendFileSync(watchFile, JSON.stringify(obj) + '\n');
}

// Whole reads of a samples file.
const readFileSync = fs.readFileSync;
fs.readFileSync = function (path, ...rest) {
  if (String(path).endsWith('.f32')) note({ wholeRead: String(path) });
  return readFileSync.call(this, path, ...rest);
};
const readFile = fs.promises.readFile;
fs.promises.readFile = function (path, ...rest) {
  if (String(path).endsWith('.f32')) note({ wholeRead: String(path) });
  return readFile.call(this, path, ...rest);
};

const SR = 16000;
const LOUD = 328; // 1% of full scale
const GAP = SR / 5;
function bursts(pcm) {
  const out = [];
  let start = -1;
  let last = -1;
  let crossings = 0;
  const close = () => {
    const seconds = (last + 1 - start) / SR;
    out.push({ start, end: last + 1, hz: Math.round(crossings / 2 / seconds / 10) * 10 });
  };
  for (let i = 0; i < pcm.length; i++) {
    if (Math.abs(pcm[i]) <= LOUD) continue;
    if (start >= 0 && i - last > GAP) {
      close();
      start = -1;
    }
    if (start < 0) {
      start = i;
      crossings = 0;
    } else if (pcm[i] > 0 !== pcm[last] > 0) {
      crossings++;
    }
    last = i;
  }
  if (start >= 0) close();
  return out;
}

const withCallbacks = (options) => Boolean(options && (options.onProgress || options.onNewSegments));

const hanging = {
  release: async () => {},
  transcribeData: () => {
    fs.read(fs.openSync(process.env.NEVER, 'r+'), Buffer.alloc(1), 0, 1, null, () => {});
    process.stdout.write('{"type":"hung"}\n');
    return { stop: async () => {}, promise: new Promise(() => {}) };
  },
};

const listening = {
  release: async () => {},
  transcribeData: (buffer, options) => {
    const pcm = new Int16Array(buffer);
    note({ engine: 'transcribe', samples: pcm.length, callbacks: withCallbacks(options) });
    const segments = bursts(pcm).map((b) => ({
      t0: Math.round((b.start * 1000) / SR),
      t1: Math.round((b.end * 1000) / SR),
      text: ' tone ' + b.hz,
    }));
    if (segments.length && options.onNewSegments) options.onNewSegments({ segments });
    if (options.onProgress) options.onProgress(100);
    const language = options.language === 'auto' ? 'en' : options.language;
    return { stop: async () => {}, promise: Promise.resolve({ language, result: '', segments, isAborted: false }) };
  },
};

const detector = (failAfter) => ({
  calls: 0,
  release: async () => {},
  async detectSpeechData(buffer) {
    if (++this.calls > failAfter) throw new Error('the stand-in detector failed');
    const pcm = new Int16Array(buffer);
    note({ engine: 'vad', samples: pcm.length });
    const lengthCs = pcm.length / 160;
    return bursts(pcm).map((b) => ({
      t0: Math.max(0, Math.floor(b.start / 160) - 3),
      t1: Math.min(lengthCs, Math.ceil(b.end / 160) + 3),
    }));
  },
});

function wrap(real) {
  const out = Object.assign({}, real);
  if (process.env.SPEECH_STANDIN === 'bursts') out.initWhisper = async () => listening;
  else if (process.env.SPEECH_STANDIN === 'hang') out.initWhisper = async () => hanging;
  else {
    out.initWhisper = async (opts) => {
      const ctx = await real.initWhisper(opts);
      return {
        release: () => ctx.release(),
        transcribeData: (buffer, options) => {
          note({ engine: 'transcribe', samples: buffer.byteLength / 2, callbacks: withCallbacks(options) });
          return ctx.transcribeData(buffer, options);
        },
      };
    };
  }
  out.initWhisperVad = async (opts) => {
    let head = '';
    try {
      head = readFileSync(opts.filePath, 'latin1').slice(0, 64);
    } catch (e) {}
    try {
      const failing = /^stand-in voice activity failing after (\d+)/.exec(head);
      const ctx = head.startsWith('stand-in voice activity')
        ? detector(failing ? Number(failing[1]) : Infinity)
        : await real.initWhisperVad(opts);
      note({ vadLoad: opts.filePath, ok: true });
      return ctx;
    } catch (e) {
      note({ vadLoad: opts.filePath, ok: false });
      throw e;
    }
  };
  return out;
}

const load = Module._load;
let wrapped = null;
Module._load = function (request, ...rest) {
  if (request !== '@fugood/whisper.node') return load.call(this, request, ...rest);
  if (!wrapped) {
    // The hanging stand-in needs no binding at all.
    let real = {};
    if (process.env.SPEECH_STANDIN !== 'hang') real = load.call(this, request, ...rest);
    wrapped = wrap(real);
  }
  return wrapped;
};
