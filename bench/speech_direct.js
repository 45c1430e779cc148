// The speech binding called directly, as the baseline of the speech benchmark:
// loads the model, transcribes raw 16 kHz mono float32 samples with the same
// options the worker uses, frees the model and prints the segment count.
// Usage: node speech_direct.js <speech folder> <model> <samples.f32> <language> <threads>
'use strict';
const fs = require('fs');
const path = require('path');
const [speechDir, model, samples, language, threads] = process.argv.slice(2);
const whisper = require(path.join(speechDir, 'node_modules/@fugood/whisper.node'));

(async () => {
  const raw = fs.readFileSync(samples);
  const floats = new Float32Array(raw.buffer, raw.byteOffset, Math.floor(raw.length / 4));
  const pcm = new Int16Array(floats.length);
  for (let i = 0; i < floats.length; i++) {
    const v = Math.max(-1, Math.min(1, floats[i] || 0));
    pcm[i] = v < 0 ? Math.round(v * 32768) : Math.round(v * 32767);
  }
  const ctx = await whisper.initWhisper({ filePath: model, useGpu: false });
  const { promise } = ctx.transcribeData(pcm.buffer, {
    language, translate: false, temperature: 0, temperatureInc: 0.2, bestOf: 5, maxContext: 0,
    tokenTimestamps: true, nProcessors: 1, maxThreads: Number(threads),
  });
  const r = await promise;
  await ctx.release();
  console.log(JSON.stringify({ segments: r.segments.length }));
})().catch((e) => { console.error(e); process.exit(1); });
