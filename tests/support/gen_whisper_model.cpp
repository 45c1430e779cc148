// Writes a tiny speech model with random weights in the ggml layout the speech
// binding loads: usage `gen_whisper_model out.bin [n_state=64] [n_layer=1]
// [n_vocab=51865]`. Tests use it to drive the real loading and transcription
// path without a real model (its text is nonsense, its times run past the
// audio's end). Keep n_layer at 1 or 3: 2 layers read as a distilled model.
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <cstdlib>

// Builds the model file strictly front to back: header numbers, mel filter bank, vocabulary, then
// encoder and decoder tensors. main works out the sizes from the arguments, and W appends raw
// values in the host's byte order. W also owns the one random generator, so adding or reordering
// random tensors changes the weights that follow. F16 tensors are computed as floats and pass
// through f32_to_f16, which rounds ties to even.
static uint16_t f32_to_f16(float f) {  // round-to-nearest-even, no NaN handling needed for our small values
  uint32_t x; std::memcpy(&x, &f, 4);
  uint32_t sign = (x >> 16) & 0x8000; int32_t exp = ((x >> 23) & 0xff) - 127 + 15; uint32_t mant = x & 0x7fffff;
  // Results below the normal half range become subnormals: the implicit leading bit is made
  // explicit and shifted down. For 2^-15, exp is 0 and shift 14, giving 0x200. Below 2^-25 only
  // the sign is left.
  if (exp <= 0) { if (exp < -10) return sign; mant |= 0x800000; uint32_t shift = 14 - exp; uint32_t h = mant >> shift;
    uint32_t rem = mant & ((1u << shift) - 1), half = 1u << (shift - 1); if (rem > half || (rem == half && (h & 1))) h++; return sign | h; }
  if (exp >= 31) return sign | 0x7c00;
  uint32_t h = sign | (exp << 10) | (mant >> 13); uint32_t rem = mant & 0x1fff;
  // A carry out of the mantissa runs into the exponent, which is the correct result: 0x3bff
  // rounded up becomes 0x3c00, exactly 1.0.
  if (rem > 0x1000 || (rem == 0x1000 && (h & 1))) h++;
  return h;
}

struct W {
  // The fixed seed makes repeated runs with the same arguments and standard library produce the
  // same weights.
  FILE* f; std::mt19937 rng{1234};
  void i32(int32_t v) { fwrite(&v, 4, 1, f); }
  void u32(uint32_t v) { fwrite(&v, 4, 1, f); }
  void bytes(const void* p, size_t n) { fwrite(p, 1, n, f); }
  enum Init { NORMAL, ONES, ZEROS, SINUS };
  // ttype: 0 = F32, 1 = F16 (ggml_type numbering)
  void tensor(const std::string& name, std::vector<int32_t> ne, int ttype, Init init, float std = 0.02f) {
    // Each tensor describes itself: dimension count, name length, type, dimensions, name without
    // terminator, then data. The lengths come first so a reader knows how much to consume.
    i32((int32_t)ne.size()); i32((int32_t)name.size()); i32(ttype);
    size_t n = 1; for (int v : ne) { i32(v); n *= (size_t)v; }
    bytes(name.data(), name.size());
    std::normal_distribution<float> nd(0.f, std);
    std::vector<float> data(n);
    for (size_t i = 0; i < n; ++i) {
      switch (init) {
        case NORMAL: data[i] = nd(rng); break;
        case ONES: data[i] = 1.f; break;
        case ZEROS: data[i] = 0.f; break;
        // ne[0] varies fastest, so c is the column and t the position. With 64 columns, half is
        // 32: column 0 holds sin(t), column 31 sin(t/10000) and column 32 cos(t).
        case SINUS: { size_t c = i % ne[0], t = i / ne[0]; size_t half = ne[0] / 2; double inc = std::log(10000.0) / (half - 1);
          double ang = t * std::exp(-inc * (c % half)); data[i] = (float)(c < half ? std::sin(ang) : std::cos(ang)); break; }
      }
    }
    if (ttype == 0) bytes(data.data(), n * 4);
    else { std::vector<uint16_t> h(n); for (size_t i = 0; i < n; ++i) h[i] = f32_to_f16(data[i]); bytes(h.data(), n * 2); }
  }
};

// Linear up to 1000 Hz (15 mel), logarithmic above, where 27 mel span a factor of 6.4; 6400 Hz is
// therefore 42 mel. mel_to_hz must stay its exact inverse.
static double hz_to_mel(double f) { // Slaney
  const double f_sp = 200.0 / 3, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp, logstep = std::log(6.4) / 27.0;
  return f < min_log_hz ? f / f_sp : min_log_mel + std::log(f / min_log_hz) / logstep;
}
static double mel_to_hz(double m) {
  const double f_sp = 200.0 / 3, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp, logstep = std::log(6.4) / 27.0;
  return m < min_log_mel ? f_sp * m : min_log_hz * std::exp(logstep * (m - min_log_mel));
}

int main(int argc, char** argv) {
  if (argc < 2) { fprintf(stderr, "usage: %s out.bin [n_state=64] [n_layer=1] [n_vocab=51865]\n", argv[0]); return 2; }
  const int n_state = argc > 2 ? atoi(argv[2]) : 64, n_layer = argc > 3 ? atoi(argv[3]) : 1, n_vocab = argc > 4 ? atoi(argv[4]) : 51865;
  // Heads must divide the width evenly: 64 gives 2 heads of 32, 384 gives 6 of 64.
  const int n_head = n_state >= 128 ? n_state / 64 : 2, n_audio_ctx = 1500, n_text_ctx = 448, n_mels = 80, ftype = 1; // ftype 1 = mostly F16
  W w; w.f = fopen(argv[1], "wb"); if (!w.f) { perror("open"); return 1; }
  w.u32(0x67676d6c);
  // These values carry no labels, so their order is the format. Width, heads and layers appear
  // twice, for encoder and decoder, which share them here.
  for (int v : {n_vocab, n_audio_ctx, n_state, n_head, n_layer, n_text_ctx, n_state, n_head, n_layer, n_mels, ftype}) w.i32(v);
  // mel filters: n_mels x (1 + 400/2) Slaney-normalised triangles for 16 kHz
  const int n_fft = 201; w.i32(n_mels); w.i32(n_fft);
  std::vector<float> fb(n_mels * n_fft, 0.f);
  double mmin = hz_to_mel(0), mmax = hz_to_mel(8000); std::vector<double> pts(n_mels + 2);
  // Neighbouring triangles share points, so 80 filters need 82, evenly spaced in mel.
  for (int i = 0; i < n_mels + 2; ++i) pts[i] = mel_to_hz(mmin + (mmax - mmin) * i / (n_mels + 1));
  for (int m = 0; m < n_mels; ++m) for (int k = 0; k < n_fft; ++k) {
    // Bins lie 40 Hz apart. Filter 0 spans about 0, 37.2 and 74.5 Hz, so bin 1 gets min(1.07,
    // 0.93) * 2 / 74.5, about 0.025.
    double f = k * 8000.0 / (n_fft - 1), lo = (f - pts[m]) / (pts[m + 1] - pts[m]), hi = (pts[m + 2] - f) / (pts[m + 2] - pts[m + 1]);
    fb[m * n_fft + k] = (float)(std::max(0.0, std::min(lo, hi)) * 2.0 / (pts[m + 2] - pts[m]));
  }
  w.bytes(fb.data(), fb.size() * 4);
  // vocab: the file holds the 50257 byte-level BPE tokens; the loader synthesises the special tokens up to n_vocab
  const int n_file_vocab = 50257; w.i32(n_file_vocab);
  const char* syll[] = {"ka","lo","mi","ne","su","ta","ri","vo","ze","pa","do","chu"};
  for (int i = 0; i < n_file_vocab; ++i) {
    std::string t;
    // Later ids spell their base-12 digits as syllables, lowest first: 300 gives " kalomi".
    // Spelling stops after four syllables, so high ids can share a text.
    if (i < 256) t = (i >= 32 && i < 127) ? std::string(1, (char)i) : std::string("?");
    else { t = " "; int x = i; do { t += syll[x % 12]; x /= 12; } while (x > 0 && t.size() < 9); }
    w.u32((uint32_t)t.size()); w.bytes(t.data(), t.size());
  }
  const int F32 = 0, F16 = 1; const int N = n_state;
  // Both stacks use this layout; cross adds the second attention group, which only decoder blocks
  // have.
  auto block = [&](const std::string& p, bool cross) {
    std::vector<std::pair<std::string, std::string>> attn = {{"attn_ln", "attn"}};
    if (cross) attn.push_back({"cross_attn_ln", "cross_attn"});
    for (auto& [ln, a] : attn) {
      w.tensor(p + ln + ".weight", {N}, F32, W::ONES); w.tensor(p + ln + ".bias", {N}, F32, W::ZEROS);
      w.tensor(p + a + ".query.weight", {N, N}, F16, W::NORMAL); w.tensor(p + a + ".query.bias", {N}, F32, W::ZEROS);
      // The key projection has no bias tensor, unlike query, value and out.
      w.tensor(p + a + ".key.weight", {N, N}, F16, W::NORMAL);
      w.tensor(p + a + ".value.weight", {N, N}, F16, W::NORMAL); w.tensor(p + a + ".value.bias", {N}, F32, W::ZEROS);
      w.tensor(p + a + ".out.weight", {N, N}, F16, W::NORMAL); w.tensor(p + a + ".out.bias", {N}, F32, W::ZEROS);
    }
    w.tensor(p + "mlp_ln.weight", {N}, F32, W::ONES); w.tensor(p + "mlp_ln.bias", {N}, F32, W::ZEROS);
    // Dimensions are innermost first, so {N, 4 * N} maps N inputs to 4N outputs, and mlp.2 maps
    // them back.
    w.tensor(p + "mlp.0.weight", {N, 4 * N}, F16, W::NORMAL); w.tensor(p + "mlp.0.bias", {4 * N}, F32, W::ZEROS);
    w.tensor(p + "mlp.2.weight", {4 * N, N}, F16, W::NORMAL); w.tensor(p + "mlp.2.bias", {N}, F32, W::ZEROS);
  };
  w.tensor("encoder.positional_embedding", {N, n_audio_ctx}, F32, W::SINUS);
  // Convolution weights are kernel width, input channels, output channels.
  w.tensor("encoder.conv1.weight", {3, n_mels, N}, F16, W::NORMAL, 0.1f); w.tensor("encoder.conv1.bias", {1, N}, F32, W::ZEROS);
  w.tensor("encoder.conv2.weight", {3, N, N}, F16, W::NORMAL, 0.1f); w.tensor("encoder.conv2.bias", {1, N}, F32, W::ZEROS);
  for (int l = 0; l < n_layer; ++l) block("encoder.blocks." + std::to_string(l) + ".", false);
  w.tensor("encoder.ln_post.weight", {N}, F32, W::ONES); w.tensor("encoder.ln_post.bias", {N}, F32, W::ZEROS);
  w.tensor("decoder.positional_embedding", {N, n_text_ctx}, F32, W::NORMAL, 0.01f);
  // Needs a row for every one of the n_vocab tokens, including those past the 50257 whose text is
  // stored.
  w.tensor("decoder.token_embedding.weight", {N, n_vocab}, F16, W::NORMAL);
  for (int l = 0; l < n_layer; ++l) block("decoder.blocks." + std::to_string(l) + ".", true);
  w.tensor("decoder.ln.weight", {N}, F32, W::ONES); w.tensor("decoder.ln.bias", {N}, F32, W::ZEROS);
  fclose(w.f);
  return 0;
}
