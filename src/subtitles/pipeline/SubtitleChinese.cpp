// The subtitle manager's translation steps: English lines by sentence groups,
// Chinese lines through the web endpoint, and the background pass that adds
// Chinese lines to a stored file lacking them.
#include <algorithm>
#include <cmath>

#include "platform/Files.h"
#include "subtitles/records/SubBilingual.h"
#include "subtitles/records/SubText.h"
#include "subtitles/pipeline/SubtitleManager.h"
#include "subtitles/translation/Translator.h"

namespace {

// The text placed between the lines of one sentence group before it is translated. Korean gets a
// comma and a space, zh, yue and ja get the full-width comma with no space, and English leaves the
// switch to take the plain space.
const char* sentenceJoiner(SubLang lang) {
  switch (lang.value()) {
    case SubLang::ko:
      return ", ";
    case SubLang::zh:
    case SubLang::yue:
    case SubLang::ja:
      return "，";
    case SubLang::en:
      break;
  }
  return " ";
}

// Tests only the last byte, so just these six ASCII marks count. A word such as `done."` ends in
// the quote and is not seen as a good place to cut.
bool endsInPunctuation(const std::string& word) {
  if (word.empty()) return false;
  const char c = word.back();
  return c == ',' || c == ';' || c == ':' || c == '.' || c == '!' || c == '?';
}

// Joins the half-open range [from, to) with single spaces; an empty range gives an empty string.
// `to` must not exceed the number of words.
std::string joinWords(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

// ---- English by sentence groups ------------------------------------------------------

std::vector<std::string> SubtitleManager::distribute(std::string_view text, const std::vector<long long>& weights) {
  std::vector<std::string> words;
  // Runs of spaces yield no empty words, so pieces rebuilt by joinWords have single spaces
  // whatever the input had.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t sp = text.find(' ', i);
    if (sp == std::string_view::npos) sp = text.size();
    if (sp > i) words.emplace_back(text.substr(i, sp - i));
    i = sp + 1;
  }
  const long long wc = static_cast<long long>(words.size());
  const std::size_t n = weights.size();
  // With nothing to divide, the whole text goes to the first piece and the others stay empty. The
  // result has at least one element even without weights, so translateGrouped can read parts[0]
  // unchecked.
  if (n < 2 || wc < 2) {
    std::vector<std::string> out(n > 0 ? n : 1);
    out[0] = std::string(text);
    return out;
  }
  double total = 0;
  for (long long w : weights) total += double(w);
  std::vector<std::string> out;
  out.reserve(n);
  long long prev = 0;
  double cum = 0;
  // Each cut aims at the words' share of the weight so far. With weights 10 and 30 and 8 words the
  // target is round(10 / 40 * 8) = 2; if the second word has no punctuation but the third has, the
  // cut moves to 3 and the pieces get 3 and 5 words.
  for (std::size_t k = 0; k + 1 < n; ++k) {
    cum += double(weights[k]);
    const long long target = total > 0 ? static_cast<long long>(std::round(cum / total * double(wc))) : 0;
    long long cut = target;
    // Nearest positions come first, and the later one wins at equal distance. The bounds keep a
    // punctuation cut from leaving this piece or the rest without words.
    for (int off : {0, 1, -1, 2, -2}) {
      const long long c = target + off;
      if (prev < c && c < wc && endsInPunctuation(words[std::size_t(c - 1)])) {
        cut = c;
        break;
      }
    }
    // Keeps one word back for each later piece, then forces at least one word into this one; the
    // second rule wins when words are scarce. Two words over three equal weights thus give one
    // word, one word and an empty last piece.
    cut = std::min(cut, wc - static_cast<long long>(n - 1 - k));
    cut = std::max(cut, prev + 1);
    cut = std::min(cut, wc);
    out.push_back(prev < cut ? joinWords(words, std::size_t(prev), std::size_t(cut)) : std::string());
    prev = std::max(prev, cut);
  }
  out.push_back(joinWords(words, std::size_t(std::min(prev, wc)), words.size()));
  return out;
}

// Translates whole sentences instead of single lines: the lines of a group are joined into one
// text, and its English is spread back over them. Each group holds indices into `lines`, and
// `texts` has the same order as `gs`, which is how answers find their lines.
void SubtitleManager::translateGrouped(const std::string& id, std::vector<SubLine> lines, SubLang lang,
                                       std::function<void(plat::Outcome<std::vector<SubLine>>)> done) {
  auto gs = SubBilingual::groups(lines);
  std::vector<std::string> texts;
  texts.reserve(gs.size());
  const char* joiner = sentenceJoiner(lang);
  for (const auto& g : gs) {
    std::string s;
    for (std::size_t k = 0; k < g.size(); ++k) {
      if (k) s += joiner;
      s += lines[g[k]].t;
    }
    texts.push_back(std::move(s));
  }
  if (!translator_) {
    // Without a translation client the lines stay without English (and are
    // dropped by the caller).
    diag(id, std::string("no translation client: ") + lang.rawValue() + " lines left without English");
    // Posted rather than called, so `done` does not run before this method has returned.
    plat::MainExecutor::main().post([done, lines = std::move(lines)]() mutable {
      done(plat::Outcome<std::vector<SubLine>>::success(std::move(lines)));
    });
    return;
  }
  translator_->toEnglish(
      std::move(texts), lang,
      [this, life = std::weak_ptr<int>(epoch_), id](const std::string& m) {
        // The callback can outlive the epoch it was made in, so this check comes before any use of
        // `this`.
        if (life.expired()) return;
        diag(id, m);
      },
      [this, life = std::weak_ptr<int>(epoch_), id](double q) {
        if (life.expired()) return;
        // Continues from the 0.66 that generate sets before translating; a q of 0.5 shows as
        // 0.825.
        setProgress(id, 0.66 + 0.33 * q, "translate");
      },
      [this, life = std::weak_ptr<int>(epoch_), id, lines = std::move(lines), gs = std::move(gs),
       done](plat::Outcome<std::vector<std::string>> r) mutable {
        if (life.expired()) return;
        if (!r.ok()) return done(plat::Outcome<std::vector<SubLine>>::failure(r.error()));
        const auto& english = r.value();
        // Bounded by both sizes: if fewer answers than groups come back, the lines of the
        // remaining groups keep the `en` they had.
        for (std::size_t k = 0; k < gs.size() && k < english.size(); ++k) {
          const auto& g = gs[k];
          std::vector<std::string> parts;
          if (g.size() == 1) {
            parts.push_back(english[k]);
          } else {
            // A line's weight is the length of its recognised text, at least 1 so that an empty
            // line still has a share.
            std::vector<long long> weights;
            for (std::size_t idx : g)
              weights.push_back(std::max<long long>(1, static_cast<long long>(subtext::length(lines[idx].t))));
            parts = distribute(english[k], weights);
          }
          lines[g[0]].en = parts[0];
          std::size_t lastFilled = g[0];
          for (std::size_t j = 1; j < g.size(); ++j) {
            const std::string part = j < parts.size() ? parts[j] : std::string();
            if (!part.empty()) {
              lines[g[j]].en = part;
              lastFilled = g[j];
            } else {
              // A line left without words lends its time to the last line that got some. If a
              // group of 1-2 s and 2-3 s gets only "Yes", the first line runs until 3 s and the
              // second has empty English.
              lines[lastFilled].e = lines[g[j]].e;
              lines[g[j]].en = std::string();
            }
          }
        }
        diag(id, "translated sentences=" + std::to_string(gs.size()) + " lines=" + std::to_string(lines.size()));
        done(plat::Outcome<std::vector<SubLine>>::success(std::move(lines)));
      });
}

// ---- Chinese lines -----------------------------------------------------------------------

void SubtitleManager::addChinese(const std::string& id, std::vector<SubLine> lines, SubLang lang,
                                 std::function<void(std::vector<SubLine>)> done) {
  if (!translator_) {
    diag(id, "zh translation failed: no translator");
    plat::MainExecutor::main().post([done, lines = std::move(lines)] { done(lines); });
    return;
  }
  Translator* tr = translator_;
  // Shared because both callbacks need it: the worker translates from it, and the reply hands it
  // back if that fails.
  auto input = std::make_shared<std::vector<SubLine>>(std::move(lines));
  tr->onWorker<std::vector<SubLine>>(
      [tr, input, lang](std::stop_token stop) {
        // Runs on the worker, so it uses the translator and the input but no manager state. The
        // stop token is passed on to the request.
        return SubBilingual::fillChinese(
            *input, lang, [&](const std::vector<std::string>& texts) { return tr->google(texts, "zh-CN", {}, stop); });
      },
      [this, life = std::weak_ptr<int>(epoch_), id, input, done](plat::Outcome<std::vector<SubLine>> r) {
        if (life.expired()) return;
        if (!r.ok()) {
          diag(id, "zh translation failed: " + r.message());
          // `done` has no way to report an error: it gets the lines as they came in, so a
          // generation job still goes on to write its English subtitles.
          return done(std::move(*input));
        }
        std::vector<std::string> sample;
        for (const SubLine& l : r.value()) {
          if (!l.zh) continue;
          sample.push_back(*l.zh);
          if (sample.size() == 2) break;
        }
        diag(id, "zh ok sample=" + (sample.empty() ? std::string() : sample[0]) +
                     (sample.size() > 1 ? " | " + sample[1] : std::string()));
        done(std::move(r).get());
      });
}

// Starts at most one pass per title: the id stays in zhRunning_ until the pass ends, and repeated
// calls return at once. Titles without lines, or with Chinese already, are left alone.
void SubtitleManager::ensureChinese(const std::string& id) {
  if (hasChinese(id)) return;
  if (zhRunning_.count(id)) return;
  auto ls = lines(id);
  if (!ls || ls->empty()) return;
  zhRunning_.insert(id);
  notify();
  // Each way out of the pass while the epoch lives has to call this; otherwise the id would stay
  // marked as running and block later passes.
  auto finish = [this, id] {
    zhRunning_.erase(id);
    notify();
  };
  plat::MainExecutor::main().post([this, life = std::weak_ptr<int>(epoch_), id, finish] {
    if (life.expired()) return;
    fetchShared(id, [this, id, finish](bool ok) {
      // A successful fetch that leaves the title with Chinese lines makes the translation
      // unnecessary.
      if (ok && hasChinese(id)) return finish();
      auto dir = folder(id);
      // The raw bytes are kept next to the decoded file, to be compared with the disk once the
      // translation is back.
      auto before = dir ? plat::readFile(*dir / kSubFileName) : std::nullopt;
      auto file = before ? decodeSubFile(*before) : std::nullopt;
      if (!file) return finish();
      auto lang = SubLang::fromRaw(file->lang);
      if (!lang) return finish();
      addChinese(id, file->lines, *lang,
                 [this, id, finish, path = *dir / kSubFileName, before = *before,
                  file = *file](std::vector<SubLine> added) mutable {
                   // A job may have written the file while the translation ran:
                   // only a file that is still the one read gets the lines.
                   auto now = plat::readFile(path);
                   // Compares the full content, so a file deleted or rewritten in the meantime
                   // ends the pass without a write.
                   if (!now || *now != before) return finish();
                   file.lines = std::move(added);
                   std::string bytes;
                   try {
                     bytes = encodeSubFile(file);
                   } catch (const std::exception&) {
                     return finish();
                   }
                   if (!plat::writeAtomic(path, bytes)) return finish();
                   // The cached lines predate the write. They are dropped before finish()
                   // notifies, so that listeners reading the title again do not get the old ones.
                   cache_.erase(id);
                   upload(id, file);
                   finish();
                 });
    });
  });
}
