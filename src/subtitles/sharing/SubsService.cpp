// The shared-subtitles look-up and offer and the diagnostics post, each with a deadline and a cap.
#include "subtitles/sharing/SubsService.h"

#include "platform/HttpWait.h"
#include "platform/Shared.h"
#include "subtitles/records/SubNet.h"

namespace {
// Each of these limits is applied twice per request: as the request's own timeouts and again as
// the deadline given to startWithin.
constexpr plat::Millis kLookupLimit{15000};
constexpr plat::Millis kOfferLimit{30000};
constexpr plat::Millis kDiagLimit{15000};

// Shared by the PUT of offer and the POST of postDiag. The caller passes the same limit here and
// to startWithin, so the two must be changed together.
plat::HttpRequest jsonRequest(const std::string& method, const std::string& url, std::string body, plat::Millis limit) {
  plat::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.timeout = limit;
  req.resourceTimeout = limit;
  req.maxBodyBytes = 64u << 10;  // answers to offers and diagnostics are not read
  plat::keepOnHttps(req);
  return req;
}
}  // namespace

SubsService::SubsService(plat::HttpSession& http, plat::MainExecutor& main) : http_(http), main_(main) {}

std::optional<std::string> SubsService::base() { return subnet::originSetting(subprefs::kServiceBase); }

std::optional<std::string> SubsService::address(const std::string& pageURL) {
  auto b = base();
  if (!b) return std::nullopt;
  return SubBilingual::sharedURL(pageURL, *b);
}

void SubsService::lookup(const std::string& pageURL,
                         std::function<void(std::optional<SubBilingual::SharedFile>)> done) {
  auto url = address(pageURL);
  if (!url) {
    // address gives nothing for two reasons, so base is asked again: only a missing service is
    // logged, while an unsuitable page address ends silently.
    if (!base()) DebugHooks::log("subs shared lookup skipped: no service configured");
    // Posted rather than called, so that the caller's completion does not run inside lookup
    // itself.
    main_.post([done = std::move(done)] { done(std::nullopt); });
    return;
  }
  plat::HttpRequest req;
  req.url = *url;
  req.timeout = kLookupLimit;
  req.resourceTimeout = kLookupLimit;
  req.maxBodyBytes = kMaxBodyBytes;
  plat::keepOnHttps(req);
  plat::startWithin(http_, main_, std::move(req), kLookupLimit, [done = std::move(done)](plat::HttpResponse r) {
    if (r.error || r.status != 200) return done(std::nullopt);
    auto file = SubBilingual::decodeShared(r.body);
    // The null test must come first, as the others dereference the file. A file of exactly 20000
    // lines passes; one of 20001 is dropped whole, not cut short.
    if (!file || file->v != 1 || file->lines.empty() || file->lines.size() > kMaxLines) return done(std::nullopt);
    done(std::move(file));
  });
}

bool SubsService::offer(const std::string& pageURL, const SubBilingual::SharedFile& file,
                        std::function<void(long status)> done) {
  auto url = address(pageURL);
  if (!url) {
    if (!base()) DebugHooks::log("subs shared offer skipped: no service configured");
    return false;
  }
  std::string body;
  try {
    // Encoding comes before the request is started, so a failure here can still be reported as not
    // sent.
    body = SubBilingual::encodeShared(file);
  } catch (const std::exception&) {
    return false;
  }
  plat::startWithin(http_, main_, jsonRequest("PUT", *url, std::move(body), kOfferLimit), kOfferLimit,
                    [done = std::move(done)](plat::HttpResponse r) {
                      // The callback is optional. A 0 stands for a transport error, so a refusal
                      // such as 404 stays distinguishable from no answer.
                      if (done) done(r.error ? 0 : r.status);
                    });
  return true;
}

void SubsService::postDiag(const nlohmann::json& record) {
  auto b = base();
  if (!b) return;  // the caller's debug-log line is all that is kept
  std::string body;
  try {
    // A record that cannot be written as JSON is dropped without a word to the caller.
    body = record.dump();  // throws on invalid UTF-8
  } catch (const std::exception&) {
    return;
  }
  plat::startWithin(http_, main_, jsonRequest("POST", *b + "/diag", std::move(body), kDiagLimit), kDiagLimit,
                    [](plat::HttpResponse) {});
}
