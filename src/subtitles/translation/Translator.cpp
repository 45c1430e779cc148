// The web endpoint's packed requests, split answers, retries; English with a fallback; deadlines.
#include "subtitles/translation/Translator.h"

#include <cmath>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/HttpWait.h"
#include "platform/Shared.h"
#include "subtitles/records/SubNet.h"
#include "subtitles/records/SubText.h"

namespace {

constexpr plat::Millis kRequestLimit{30000};
constexpr plat::Millis kSessionRequestLimit{30000};
constexpr std::size_t kBatchLines = 40;
// Counted with subtext::length over the joined text, including the line breaks between lines but
// before percent-encoding.
constexpr std::size_t kBatchChars = 1499;
constexpr std::size_t kSessionBatch = 60;

// Leading and trailing white space and line breaks removed.
std::string trimWhite(const std::string& s) {
  // The work is done on UTF-16 so that white space beyond ASCII is recognised too. Both loops step
  // by whole code points, which keeps a surrogate pair from being cut in half.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  int32_t start = 0, end = u.length();
  while (start < end && u_isUWhiteSpace(u.char32At(start))) start = u.moveIndex32(start, 1);
  while (end > start) {
    int32_t prev = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(prev))) break;
    end = prev;
  }
  // Text with nothing to trim is returned as its original bytes, without a round trip through
  // UTF-16 that would replace invalid sequences.
  if (start == 0 && end == u.length()) return s;
  std::string out;
  u.tempSubStringBetween(start, end).toUTF8String(out);
  return out;
}

// Gives one piece more than there are line breaks: "a\n" gives "a" and "", and an empty text gives
// one empty piece. google relies on this when it compares the number of pieces with the number of
// lines sent.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    std::size_t nl = s.find('\n', from);
    if (nl == std::string::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, nl - from));
    from = nl + 1;
  }
}

// Reads a decimal integer: an optional sign, then digits only, in 64-bit range.
std::optional<long long> parseIndex(const std::string& s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  unsigned long long v = 0;
  // The negative range reaches one further than the positive one, so the bound depends on the
  // sign.
  const unsigned long long limit = neg ? 9223372036854775808ull : 9223372036854775807ull;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    unsigned d = unsigned(s[i] - '0');
    // Tested before multiplying, so v never wraps. With the positive limit and v =
    // 922337203685477580, a next digit 7 still fits, but for 8 the quotient drops to
    // 922337203685477579 and the text is refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negating v directly could not represent the lowest value: 9223372036854775808 does not fit a
  // signed 64-bit integer. Taking one off first and subtracting it again after the negation stays
  // in range; v = 0 is handled apart because v - 1 would wrap.
  if (neg) return v == 0 ? 0 : -static_cast<long long>(v - 1) - 1;
  return static_cast<long long>(v);
}

}  // namespace

// The unsupported case leaves the switch for the final return, which also covers a value outside
// the enumeration.
const char* PlatformTranslation::name(Status s) {
  switch (s) {
    case Status::installed: return "installed";
    case Status::supported: return "supported";
    case Status::unsupported: break;
  }
  return "unsupported";
}

std::string Translator::endpoint() {
  if (auto o = subnet::originSetting(subprefs::kTranslateBase)) return *o;
  return kDefaultEndpoint;
}

Translator::Translator(plat::HttpSession& http, plat::MainExecutor& main, PlatformTranslation& platform)
    : http_(http), main_(main), platform_(platform) {}

// Must finish before the members go, because jobs on the workers call google through `this`.
Translator::~Translator() { workers_.stop(); }

void Translator::spawn(std::function<void(std::stop_token)> fn) {
  // Each job is handed the pool's own stop token, so stopping the pool reaches work that is
  // already running.
  workers_.post([fn = std::move(fn), stop = workers_.stopToken()] { fn(stop); });
}

// ---- web endpoint -------------------------------------------------------------

std::string Translator::attempt(const std::string& text, const std::string& to, std::stop_token stop) const {
  plat::HttpRequest req;
  req.method = "POST";
  req.url = endpoint() + "/translate_a/single?client=gtx&sl=auto&tl=" + to + "&dt=t";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded;charset=utf-8"}};
  // Encoded because a subtitle's own "&" or "+" would otherwise be read as form syntax.
  req.body = "q=" + plat::percentEncode(text);
  req.timeout = kRequestLimit;
  req.resourceTimeout = kRequestLimit;
  req.maxBodyBytes = kMaxAnswerBytes;
  plat::keepOnHttps(req);
  plat::HttpResponse r = plat::fetchWithin(http_, main_, std::move(req), kRequestLimit, stop);
  if (r.error) {
    // Only a cancellation that our own token asked for becomes SubCancelled, which gtx does not
    // retry. A cancelled request without a stop counts as a network error and gets another
    // attempt.
    if (r.error->code == plat::HttpErrorCode::Cancelled && stop.stop_requested()) throw SubCancelled();
    throw SubNetError(r.error->code, r.error->message);
  }
  if (r.status != 200) throw SubError("HTTP " + std::to_string(r.status));
  return parseReply(r.body);
}

std::string Translator::parseReply(std::string_view body) {
  nlohmann::json j;
  try {
    // parse_error derives from the general json exception, so its handler has to stand first to
    // let it through unchanged.
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error&) {
    throw;
  } catch (const nlohmann::json::exception&) {
    throw SubError("bad response");  // a number beyond double's range
  }
  if (!j.is_array() || j.empty() || !j[0].is_array()) throw SubError("bad response");
  std::string out;
  // For [[["Hola ","Hello "],["mundo","world"]]] the result is "Hola mundo". Pieces of another
  // shape are skipped, and an empty first element gives an empty text rather than an error.
  for (const auto& seg : j[0])
    if (seg.is_array() && !seg.empty() && seg[0].is_string()) out += seg[0].get_ref<const std::string&>();
  return out;
}

// Every failure except a cancellation is retried, HTTP errors and bad answers included. If each
// attempt uses its full 30 s, one call takes about 94.5 s with the two waits, which counts against
// the 240 s that toEnglish allows for all batches together.
std::string Translator::gtx(const std::string& text, const std::string& to, std::stop_token stop) const {
  static constexpr plat::Millis kWaits[] = {plat::Millis(1500), plat::Millis(3000)};
  for (int i = 0;; ++i) {
    if (stop.stop_requested()) throw SubCancelled();
    try {
      return attempt(text, to, stop);
    } catch (const SubCancelled&) {
      throw;
    } catch (...) {
      // The third failure leaves with its own exception. This also keeps the index into kWaits at
      // 0 or 1.
      if (i == 2) throw;
    }
    if (!plat::waitOnClock(main_, kWaits[i], stop)) throw SubCancelled();
  }
}

// Packs as many consecutive lines as the two batch limits allow, sends them joined by line breaks
// and splits the answer at the same breaks. A failure in one batch throws away the whole call; no
// partial result is returned. With no lines it returns at once, without a request or a progress
// report.
Translator::Lines Translator::google(const Lines& lines, const std::string& to, const Progress& progress,
                                     std::stop_token stop) const {
  const std::size_t n = lines.size();
  Lines out(n);
  std::size_t start = 0;
  while (start < n) {
    if (stop.stop_requested()) throw SubCancelled();
    std::size_t end = start, running = 0;
    while (end < n && end - start < kBatchLines) {
      const std::size_t len = subtext::length(lines[end]);
      // running already holds one line break for each line taken. After two lines of 700 it is
      // 1402, so a third line of 97 just fits at 1499, while one of 98 starts the next batch.
      if (running + len > kBatchChars) {
        // Without this step an over-long first line would leave end at start and the outer loop
        // would never advance.
        if (end == start) ++end;  // an over-long line goes alone
        break;
      }
      running += len + 1;
      ++end;
    }
    Lines batch;
    std::string joined;
    for (std::size_t i = start; i < end; ++i) {
      std::string line = lines[i];
      // A break inside a subtitle line would add a piece to the answer and upset the count
      // compared below, so it becomes a space.
      std::replace(line.begin(), line.end(), '\n', ' ');
      if (i > start) joined += '\n';
      joined += line;
      batch.push_back(std::move(line));
    }
    std::vector<std::string> pieces = splitLines(gtx(joined, to, stop));
    if (pieces.size() != batch.size()) {
      // The endpoint merged or split lines: ask for each line on its own.
      pieces.clear();
      for (const std::string& line : batch) pieces.push_back(gtx(line, to, stop));
    }
    // The pieces now match the batch one to one, so each goes back to the position of its source
    // line.
    for (std::size_t k = 0; k < pieces.size(); ++k) out[start + k] = trimWhite(pieces[k]);
    start = end;
    // No report is posted once a stop is asked for, so an abandoned run does not move the caller's
    // progress.
    if (progress && !stop.stop_requested()) {
      const double f = double(start) / double(n);
      main_.post([progress, f] { progress(f); });
    }
  }
  return out;
}

// ---- main thread ----------------------------------------------------------------

void Translator::googleAsync(Lines lines, std::string to, Progress progress, Done<Lines> done) {
  onWorker<Lines>(
      [this, lines = std::move(lines), to = std::move(to), progress = std::move(progress)](std::stop_token stop) {
        return google(lines, to, progress, stop);
      },
      std::move(done));
}

// Tries the roads in turn: the web endpoint, an installed platform session, then a session shown
// to the user. A road starts only after the previous one has failed, and the shared State, kept
// alive by the pending completions, carries the lines and the web error from one to the next.
void Translator::toEnglish(Lines lines, SubLang lang, Log log, Progress progress, Done<Lines> done) {
  struct State {
    Lines lines;
    SubLang lang = SubLang::en;
    Log log;
    Progress progress;
    Done<Lines> done;
    int highestQuarter = 0;
    submsg::Message webError;
    std::unique_ptr<PlatformTranslation::Session> session;
  };
  auto st = std::make_shared<State>();
  st->lines = std::move(lines);
  st->lang = lang;
  // An empty log is replaced by one that does nothing, so the stages below can call it unchecked;
  // an empty progress is tested in the wrapper instead.
  st->log = log ? std::move(log) : [](const std::string&) {};
  st->progress = std::move(progress);
  st->done = std::move(done);

  // Every stage reports through this: the caller's progress always, and a log
  // line when a new quarter is reached (once per quarter for the whole call).
  std::weak_ptr<State> weak = st;
  // Holds the state weakly, so a progress report that arrives after the call is over does nothing.
  Progress wrapper = [weak](double f) {
    auto s = weak.lock();
    if (!s) return;
    if (s->progress) s->progress(f);
    const int q = static_cast<int>(std::floor(4 * f));
    // With 100 short lines the web road reports 0.4, 0.8 and 1, giving log lines for 40%, 80% and
    // 100%. A fallback starts again from low values but logs only when it passes the highest
    // quarter already reached.
    if (q <= s->highestQuarter) return;
    s->highestQuarter = q;
    s->log("translate " + std::to_string(static_cast<long long>(std::floor(100 * f))) + "%");
  };

  // Reports why the web road failed, even though the platform was asked afterwards. It is used
  // when the platform cannot take the pair; a shown session that fails reports its own error
  // instead.
  auto finalError = [st] {
    using submsg::Text;
    const submsg::Message& why = st->webError;
    st->done(plat::Outcome<Lines>::failure(
        SubError(why.text == Text::timedOut ? submsg::Message{Text::translationTimedOut, {}}
                                            : submsg::Message{Text::translationFailed, {submsg::inEnglish(why)}})));
  };
  auto present = [this, st, wrapper](const std::string& source) {
    presentAndTranslate(source, st->lines, wrapper, [st](plat::Outcome<Lines> o) { st->done(std::move(o)); });
  };

  withTimeout<Lines>(
      main_, webDeadline(),
      [this, st, wrapper](std::stop_token stop, Done<Lines> webDone) {
        // The worker gets its own copy, since it may still be running after the deadline while the
        // fallback uses the state on the main thread.
        Lines copy = st->lines;
        onWorker<Lines>(
            [this, copy = std::move(copy), wrapper, stop](std::stop_token own) {
              // The deadline's stop and the translator's own shutdown both end it.
              std::stop_source both;
              // A stop callback runs at once if its token was already stopped, so a stop requested
              // before this job began is not missed.
              std::stop_callback a(stop, [&] { both.request_stop(); });
              std::stop_callback b(own, [&] { both.request_stop(); });
              return google(copy, "en", wrapper, both.get_token());
            },
            std::move(webDone));
      },
      [this, st, wrapper, finalError, present](plat::Outcome<Lines> web) {
        if (web.ok()) {
          st->log("google translation ok");
          st->done(std::move(web));
          return;
        }
        // Stored before any path that can reach finalError, which reads it.
        st->webError = submsg::of(web.error());
        st->log("google translation failed: " + web.message());
        const auto source = st->lang.translateFrom();
        if (!source) return finalError();
        platform_.status(*source, "en", [this, st, wrapper, source, finalError, present](PlatformTranslation::Status s) {
          st->log(std::string("apple translation status=") + PlatformTranslation::name(s));
          if (s == PlatformTranslation::Status::unsupported) return finalError();
          if (s == PlatformTranslation::Status::installed) {
            // The state owns the session because run keeps only a pointer to it; the completion
            // below captures the state and so keeps both alive. A null session falls through to
            // the shown one.
            st->session = platform_.installedSession(*source, "en");
            if (st->session) {
              run(*st->session, st->lines, wrapper, [st, source, present](plat::Outcome<Lines> r) {
                if (r.ok()) return st->done(std::move(r));
                st->log("apple translation failed: " + r.message());
                present(*source);
              });
              return;
            }
          }
          present(*source);
        });
      });
}

// Sends the batches strictly one after another, each completion starting the next. The caller must
// keep the session alive until `done` has run.
void Translator::run(PlatformTranslation::Session& session, Lines lines, Progress progress, Done<Lines> done) {
  struct State {
    PlatformTranslation::Session* session;
    Lines lines;
    Lines out;
    Progress progress;
    Done<Lines> done;
    std::size_t start = 0;
    std::function<void()> next;
  };
  auto st = std::make_shared<State>();
  st->session = &session;
  st->lines = std::move(lines);
  st->out.assign(st->lines.size(), std::string());
  st->progress = std::move(progress);
  st->done = std::move(done);
  // Answers at once, so that the session is never asked to translate an empty batch.
  if (st->lines.empty()) return st->done(plat::Outcome<Lines>::success({}));
  plat::MainExecutor* exec = &main_;
  // `next` is stored inside the state it uses, so a strong reference here would be a cycle and the
  // state would never be freed. The completion of the batch under way holds the strong one.
  std::weak_ptr<State> weak = st;
  // Each batch is one request within its own deadline; the next starts when
  // the previous one has answered.
  st->next = [weak, exec] {
    auto s = weak.lock();
    if (!s) return;
    const std::size_t n = s->lines.size();
    // For 130 lines the batches are 0 to 59, 60 to 119 and 120 to 129.
    const std::size_t end = std::min(s->start + kSessionBatch, n);
    std::vector<PlatformTranslation::Request> batch;
    // The identifier is the line's index in the whole list, not in the batch, so an answer can be
    // placed without knowing its batch.
    for (std::size_t i = s->start; i < end; ++i) batch.push_back({s->lines[i], std::to_string(i)});
    withTimeout<PlatformTranslation::Responses>(
        *exec, kSessionRequestLimit,
        [s, batch = std::move(batch)](std::stop_token, Done<PlatformTranslation::Responses> d) mutable {
          s->session->translations(std::move(batch), std::move(d));
        },
        [s, end, n](plat::Outcome<PlatformTranslation::Responses> r) {
          // One failed or late batch ends the whole call, and the texts gathered so far are
          // dropped.
          if (!r.ok()) return s->done(plat::Outcome<Lines>::failure(r.error()));
          for (const auto& resp : r.value()) {
            if (!resp.clientIdentifier) continue;
            auto idx = parseIndex(*resp.clientIdentifier);
            // The sign is tested before the cast, which would turn a negative index into a huge
            // one. Answers outside the list are ignored, and if an identifier comes twice the
            // later text stays.
            if (!idx || *idx < 0 || static_cast<unsigned long long>(*idx) >= n) continue;
            s->out[std::size_t(*idx)] = resp.targetText;
          }
          if (s->progress) s->progress(double(end) / double(n));
          if (end >= n) return s->done(plat::Outcome<Lines>::success(std::move(s->out)));
          // Must be moved on before `next` runs, or the same batch would be sent again.
          s->start = end;
          s->next();
        });
  };
  st->next();
}

// Waits for the language pack, then hands over to run. The wait itself has no deadline here,
// unlike the batches that follow.
void Translator::presentAndTranslate(const std::string& source, Lines lines, Progress progress, Done<Lines> done) {
  std::shared_ptr<PlatformTranslation::Session> session = platform_.presentedSession(source, "en");
  if (!session) {
    done(plat::Outcome<Lines>::failure(SubError(submsg::Message{submsg::Text::translationDialog, {}})));
    return;
  }
  // Used for a failed preparation and for a failed translation alike, so both reach the caller as
  // a language-pack error with the reason in English.
  auto packError = [](const std::exception_ptr& error) {
    using submsg::Text;
    const submsg::Message reason = submsg::of(error);
    return plat::Outcome<Lines>::failure(
        SubError(reason.text == Text::timedOut ? submsg::Message{Text::translationPackTimedOut, {}}
                                               : submsg::Message{Text::translationPack, {submsg::inEnglish(reason)}}));
  };
  // The platform may report the pair ready again later (say, when it shows
  // the session anew): only its first report translates and answers.
  auto started = std::make_shared<bool>(false);
  // The callback shares ownership of the session, which keeps it alive while the pack is being
  // obtained. The flag is shared as well, so copies of the callback see the same value; a second
  // pass would find the lines already moved away.
  session->prepareTranslation([this, session, started, lines = std::move(lines), progress = std::move(progress),
                               done = std::move(done), packError](std::exception_ptr e) mutable {
    if (*started) return;
    *started = true;
    if (e) return done(packError(e));
    // run takes the session by reference, so its completion captures the shared pointer to hold
    // the session until the last batch is answered.
    run(*session, std::move(lines), std::move(progress), [session, done, packError](plat::Outcome<Lines> r) {
      // The session (and what it shows) goes once this completion returns.
      if (!r.ok()) return done(packError(r.error()));
      done(std::move(r));
    });
  });
}

void NoPlatformTranslation::status(const std::string&, const std::string&, std::function<void(Status)> done) {
  // Answers before status returns; toEnglish then ends with the web endpoint's error.
  done(Status::unsupported);
}
