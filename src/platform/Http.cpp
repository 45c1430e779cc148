// The HTTP session's worker: transfers, redirect and speed rules, bodies to memory or file, errors.
#include "platform/Http.h"
#include "platform/Installed.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/Deadline.h"
#include "platform/Url.h"

namespace plat {

namespace {

using Clock = std::chrono::steady_clock;

// Progress callbacks are thinned to at most one per this interval (the last
// byte of a known length and the end of a successful transfer always report).
constexpr auto kProgressInterval = std::chrono::milliseconds(30);
// Longest sleep of the worker when nothing asks for an earlier wake-up.
constexpr int kMaxPollMs = 1000;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers)
    if (equalsIgnoreCase(h.first, name)) return true;
  return false;
}

// The proxy exclusion list: the user's own (no_proxy / NO_PROXY) plus the
// loopback names, which never go through a proxy (the app's own player server
// and the test fakes live there).
std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

HttpError makeError(HttpErrorCode code, std::string message) { return HttpError{code, std::move(message)}; }

// The process-wide connection check (tests only).
std::mutex guardMu;
std::shared_ptr<const ConnectGuard> connectGuard;

std::shared_ptr<const ConnectGuard> currentGuard() {
  std::lock_guard lock(guardMu);
  return connectGuard;
}

std::string numericAddress(const sockaddr* a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
  else if (a->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
  else
    return "family " + std::to_string(a->sa_family);
  return text;
}

// Where a service that must be reached over https may be redirected: https,
// or (for test fakes, when allowed) plain http to a loopback address.
bool redirectAllowed(const std::string& url, bool loopbackHttp) {
  const std::string scheme = urlScheme(url);
  if (scheme == "https") return true;
  if (scheme != "http" || !loopbackHttp) return false;
  auto parts = parseUrl(url);
  return parts && (parts->host() == "127.0.0.1" || parts->host() == "[::1]");
}

// A decimal of at most 19 digits (no overflow), taken off the front of `v`.
std::optional<std::uint64_t> takeNumber(std::string_view& v) {
  std::uint64_t n = 0;
  std::size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9' && i < 19; ++i) n = n * 10 + std::uint64_t(v[i] - '0');
  if (i == 0 || (i < v.size() && v[i] >= '0' && v[i] <= '9')) return std::nullopt;
  v.remove_prefix(i);
  return n;
}

HttpErrorCode codeFor(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorCode::TimedOut;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorCode::UnsupportedScheme;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorCode::TooManyRedirects;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorCode::CannotResolve;
    case CURLE_COULDNT_CONNECT:
      return HttpErrorCode::CannotConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorCode::Tls;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorCode::TooLarge;
    default:
      return HttpErrorCode::Network;
  }
}

}  // namespace

std::string HttpResponse::header(const std::string& name) const {
  for (const auto& h : headers)
    if (equalsIgnoreCase(h.first, name)) return h.second;
  return {};
}

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::optional<ContentRange> parseContentRange(std::string_view v) {
  v = trim(v);
  if (v.substr(0, 6) != "bytes ") return std::nullopt;
  v.remove_prefix(6);
  ContentRange r;
  auto first = takeNumber(v);
  if (!first || v.empty() || v.front() != '-') return std::nullopt;
  v.remove_prefix(1);
  auto last = takeNumber(v);
  if (!last || *last < *first || v.empty() || v.front() != '/') return std::nullopt;
  v.remove_prefix(1);
  r.first = *first;
  r.last = *last;
  if (v == "*") return r;
  r.total = takeNumber(v);
  if (!r.total || !v.empty() || *r.total <= *last) return std::nullopt;
  return r;
}

// ---------------------------------------------------------------------------

struct HttpSession::Impl {
  // One request. Created by start(), owned by the worker from then on.
  struct Task {
    TaskId id = 0;
    HttpRequest request;
    Completion done;
    HttpResponse response;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    int fd = -1;
    // resumeFile: the size the file had, and what of it the answer keeps.
    std::uint64_t resumeFrom = 0;
    std::uint64_t fileBase = 0;
    // The final answer is not 2xx: its body goes to memory, cut at the error cap.
    bool errorBody = false;
    bool errorBodyCut = false;  // the cap was reached and the transfer ended there
    // bodyPieces: the piece gathering, the bytes handed over so far, and
    // whether the consumer holds the transfer.
    std::string piece;
    std::uint64_t handed = 0;
    bool held = false;
    // Set by a callback that aborted the transfer (size cap, file, idle time-out).
    std::optional<HttpError> abortError;
    bool sawFinalBodyStart = false;
    // The request is on the wire (it may wait in the connection queue before).
    bool sent = false;
    std::int64_t expected = -1;
    Clock::time_point lastActivity;
    Clock::time_point lastProgress;
    std::int64_t reportedReceived = -1;
    curl_off_t lastDl = 0, lastUl = 0;
    char errbuf[CURL_ERROR_SIZE] = {};

    ~Task() {
      if (headerList) curl_slist_free_all(headerList);
      if (easy) curl_easy_cleanup(easy);
      if (fd >= 0) ::close(fd);
    }
  };

  explicit Impl(Config c) : config(std::move(c)) {
    initCurlOnce();
    noProxy = noProxyList();
    multi = curl_multi_init();
    if (config.maxConnectionsPerHost > 0)
      curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, config.maxConnectionsPerHost);
    if (config.maxConnections > 0)
      curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, config.maxConnections);
    worker = std::thread([this] { run(); });
    workerId = worker.get_id();
  }

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    worker.join();
    curl_multi_cleanup(multi);
  }

  TaskId start(HttpRequest request, Completion done) {
    auto task = std::make_unique<Task>();
    task->id = nextId.fetch_add(1);
    task->request = std::move(request);
    task->done = std::move(done);
    const TaskId id = task->id;
    {
      std::lock_guard lock(mu);
      live.insert(id);
      incoming.push_back(std::move(task));
    }
    curl_multi_wakeup(multi);
    return id;
  }

  void cancel(TaskId id) {
    {
      std::lock_guard lock(mu);
      if (!live.count(id)) return;
      cancelled.insert(id);
    }
    curl_multi_wakeup(multi);
  }

  void interrupt(TaskId id) {
    {
      std::lock_guard lock(mu);
      if (!live.count(id)) return;
      cancelled.insert(id);
      handOver.insert(id);
    }
    curl_multi_wakeup(multi);
  }

  void cancelAll() {
    {
      std::lock_guard lock(mu);
      cancelled.insert(live.begin(), live.end());
    }
    curl_multi_wakeup(multi);
  }

  void resume(TaskId id) {
    {
      std::lock_guard lock(mu);
      if (!live.count(id)) return;
      resumed.insert(id);
    }
    curl_multi_wakeup(multi);
  }

  // --- worker thread -------------------------------------------------------

  void run() {
    for (;;) {
      std::deque<std::unique_ptr<Task>> fresh;
      std::unordered_set<TaskId> toCancel;
      std::unordered_set<TaskId> toResume;
      std::unordered_set<TaskId> toHandOver;
      bool stop;
      {
        std::lock_guard lock(mu);
        fresh.swap(incoming);
        toCancel.swap(cancelled);
        toResume.swap(resumed);
        toHandOver.swap(handOver);
        stop = stopping;
      }
      if (stop) {
        shutDown(std::move(fresh));
        return;
      }
      for (auto& t : fresh) {
        if (toCancel.erase(t->id)) {
          finish(std::move(t), cancelledError());
          continue;
        }
        launch(std::move(t));
      }
      for (TaskId id : toCancel) cancelActive(id, toHandOver.count(id) > 0);
      for (TaskId id : toResume) resumeActive(id);

      int running = 0;
      curl_multi_perform(multi, &running);
      collectFinished();
      checkIdle();

      curl_multi_poll(multi, nullptr, 0, pollTimeoutMs(), nullptr);
    }
  }

  // Cancels everything, including requests that completions start meanwhile.
  void shutDown(std::deque<std::unique_ptr<Task>> fresh) {
    for (;;) {
      for (auto& t : fresh) finish(std::move(t), cancelledError());
      fresh.clear();
      std::vector<TaskId> ids;
      for (auto& [id, t] : active) ids.push_back(id);
      for (TaskId id : ids) cancelActive(id);
      std::lock_guard lock(mu);
      if (incoming.empty()) return;
      fresh.swap(incoming);
    }
  }

  static HttpError cancelledError() { return makeError(HttpErrorCode::Cancelled, "cancelled"); }

  // With keepPiece, the consumer of the body's pieces gets what the unfinished
  // piece holds before the end.
  void cancelActive(TaskId id, bool keepPiece = false) {
    auto it = active.find(id);
    if (it == active.end()) return;
    auto task = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, task->easy);
    if (keepPiece && task->request.bodyPieces && !task->errorBody && !task->piece.empty()) handPiece(*task);
    finish(std::move(task), cancelledError());
  }

  void resumeActive(TaskId id) {
    auto it = active.find(id);
    if (it == active.end() || !it->second->held) return;
    Task& t = *it->second;
    t.held = false;
    t.lastActivity = Clock::now();
    // libcurl hands over the bytes it kept when the hold began, maybe at once.
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
  }

  // Runs the completion exactly once, without holding the lock, so that it may
  // start or cancel other requests of this session.
  void finish(std::unique_ptr<Task> task, std::optional<HttpError> error) {
    auto& r = task->response;
    if (task->easy) {
      long status = 0;
      curl_easy_getinfo(task->easy, CURLINFO_RESPONSE_CODE, &status);
      r.status = status;
      char* eff = nullptr;
      if (curl_easy_getinfo(task->easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) r.finalUrl = eff;
    }
    if (r.finalUrl.empty()) r.finalUrl = task->request.url;
    if (task->fd >= 0) {
      const int rc = ::close(task->fd);
      task->fd = -1;
      if (rc != 0 && !error)
        error = makeError(HttpErrorCode::File, std::string("cannot write the body file: ") + std::strerror(errno));
    }
    if (!error && !task->piece.empty() && !handPiece(*task)) error = task->abortError;
    if (!error && task->request.progress && task->reportedReceived != r.bytesReceived &&
        !reportProgress(*task, r.bytesReceived))
      error = progressFailed();
    r.error = std::move(error);
    if (r.error && r.error->code == HttpErrorCode::TooLarge) r.body.clear();
    {
      std::lock_guard lock(mu);
      live.erase(task->id);
      cancelled.erase(task->id);
      handOver.erase(task->id);
    }
    Completion done = std::move(task->done);
    HttpResponse response = std::move(task->response);
    task.reset();
    // A completion that throws must not take the worker, and with it every
    // other request of the session, down.
    if (done) {
      try {
        done(std::move(response));
      } catch (...) {
      }
    }
  }

  static HttpError progressFailed() { return makeError(HttpErrorCode::Network, "the progress callback failed"); }

  // Calls the request's progress callback; false when it threw.
  static bool reportProgress(Task& t, std::int64_t received) {
    try {
      t.request.progress(received, t.expected);
      return true;
    } catch (...) {
      return false;
    }
  }

  void launch(std::unique_ptr<Task> task) {
    const HttpRequest& req = task->request;
    if (!isHttpUrl(req.url)) {
      const std::string scheme = urlScheme(req.url);
      const bool web = scheme == "http" || scheme == "https";
      finish(std::move(task), makeError(HttpErrorCode::UnsupportedScheme,
                                        scheme.empty() || web ? "not a valid URL: " + req.url
                                                              : "only http and https are allowed, not " + scheme));
      return;
    }
    for (const auto& [name, value] : req.headers) {
      const bool badName = name.empty() || name.find_first_of(":\r\n \t") != std::string::npos;
      if (badName || value.find_first_of("\r\n") != std::string::npos) {
        finish(std::move(task), makeError(HttpErrorCode::Network, "invalid request header: " + name));
        return;
      }
    }
    if (!req.toFile.empty()) {
      const int truncate = req.resumeFile ? 0 : O_TRUNC;
      // Never through a link, and never waiting: a FIFO without a reader
      // fails at once (ENXIO) instead of holding the worker.
      task->fd = ::open(req.toFile.c_str(), O_WRONLY | O_CREAT | truncate | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
      const int e = task->fd < 0 ? errno : 0;
      struct stat st {};
      if (task->fd >= 0 && ::fstat(task->fd, &st) != 0) st.st_mode = 0;
      if (task->fd < 0 || !S_ISREG(st.st_mode)) {
        const bool notAFile = task->fd >= 0 || e == ELOOP || e == EISDIR || e == ENXIO;
        finish(std::move(task), makeError(HttpErrorCode::File, notAFile ? req.toFile.string() + " is not a regular file"
                                                                         : "cannot open " + req.toFile.string() + ": " +
                                                                               std::strerror(e)));
        return;
      }
      ::fchmod(task->fd, 0600);
      if (req.resumeFile) task->resumeFrom = static_cast<std::uint64_t>(st.st_size);
    }

    CURL* e = curl_easy_init();
    if (!e) {
      finish(std::move(task), makeError(HttpErrorCode::Network, "cannot create a transfer"));
      return;
    }
    task->easy = e;
    Task* t = task.get();
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A service that must stay on https: libcurl refuses plain http redirects
    // itself, unless loopback fakes are allowed (then onPrereq checks each hop).
    const bool httpsOnly = req.httpsRedirectsOnly && !req.loopbackHttpRedirects;
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, httpsOnly ? "https" : "http,https");
    // Transfer sockets are opened here: close-on-exec from the start (libcurl
    // before 8 opens them without, and a program started meanwhile would
    // inherit them), and seen by the connection check where one is installed.
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, req.maxRedirects);
    if (req.resourceTimeout.count() > 0)
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.resourceTimeout.count()));
    if (req.minSpeed.bytesPerSecond > 0 && req.minSpeed.window.count() > 0) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, req.minSpeed.bytesPerSecond);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.minSpeed.window.count()));
    }

    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::onXferInfo);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t);
    // Until the request goes out, libcurl watches the connection set-up; from
    // then on checkIdle() does.
    if (req.timeout.count() > 0)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.timeout.count()));

    const bool isHead = req.method == "HEAD";
    const bool sendsBody = !req.body.empty() || req.method == "POST" || req.method == "PUT";
    if (isHead) {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (sendsBody) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    if (!config.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, config.userAgent.c_str());
    HttpHeaders headers = req.headers;
    if (t->resumeFrom > 0 && !hasHeader(headers, "Range"))
      headers.emplace_back("Range", "bytes=" + std::to_string(t->resumeFrom) + "-");
    if (config.bypassCache) {
      if (!hasHeader(headers, "Cache-Control")) headers.emplace_back("Cache-Control", "no-cache");
      if (!hasHeader(headers, "Pragma")) headers.emplace_back("Pragma", "no-cache");
    }
    for (const auto& [name, value] : headers) {
      // "Name;" is libcurl's way of sending a header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      t->headerList = curl_slist_append(t->headerList, line.c_str());
    }
    if (t->headerList) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);

    t->lastActivity = Clock::now();
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      finish(std::move(task), makeError(HttpErrorCode::Network, "cannot start the transfer"));
      return;
    }
    active.emplace(t->id, std::move(task));
  }

  void collectFinished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      Task* t = nullptr;
      curl_easy_getinfo(e, CURLINFO_PRIVATE, &t);
      curl_multi_remove_handle(multi, e);
      auto it = active.find(t->id);
      if (it == active.end()) continue;
      auto task = std::move(it->second);
      active.erase(it);
      std::optional<HttpError> error;
      if (task->abortError) {
        error = task->abortError;
      } else if (task->errorBodyCut) {
        // An error answer cut at its cap: its status is the outcome.
      } else if (rc != CURLE_OK) {
        std::string message = task->errbuf[0] ? task->errbuf : curl_easy_strerror(rc);
        if (rc == CURLE_UNSUPPORTED_PROTOCOL && task->request.httpsRedirectsOnly)
          message = "a redirect away from https was refused (" + message + ")";
        if (rc == CURLE_OPERATION_TIMEDOUT && message.rfind("Operation too slow", 0) == 0)
          message = belowMinSpeed(task->request.minSpeed);
        error = makeError(codeFor(rc), std::move(message));
      }
      finish(std::move(task), std::move(error));
    }
  }

  static std::string belowMinSpeed(const MinSpeed& floor) {
    return "fewer than " + std::to_string(floor.bytesPerSecond) + " bytes/s for " +
           std::to_string(floor.window.count()) + " s";
  }

  // Fails every transfer that has moved no byte for longer than its time-out.
  void checkIdle() {
    const auto now = Clock::now();
    std::vector<TaskId> expired;
    for (auto& [id, t] : active) {
      if (t->sent && !t->held && t->request.timeout.count() > 0 && now - t->lastActivity >= t->request.timeout)
        expired.push_back(id);
    }
    for (TaskId id : expired) {
      auto it = active.find(id);
      auto task = std::move(it->second);
      active.erase(it);
      curl_multi_remove_handle(multi, task->easy);
      const auto ms = task->request.timeout.count();
      finish(std::move(task), makeError(HttpErrorCode::TimedOut,
                                        "no data for " + std::to_string(ms) + " ms"));
    }
  }

  int pollTimeoutMs() const {
    auto wait = std::chrono::milliseconds(kMaxPollMs);
    const auto now = Clock::now();
    for (const auto& [id, t] : active) {
      if (!t->sent || t->held || t->request.timeout.count() <= 0) continue;
      const auto left = millisUntil(t->lastActivity + t->request.timeout, now);
      wait = std::min(wait, std::max(left, std::chrono::milliseconds(1)));
    }
    return static_cast<int>(wait.count());
  }

  // --- libcurl callbacks (worker thread, inside curl_multi_perform) ---------

  static int onPrereq(void* user, char*, char*, int, int) {
    auto* t = static_cast<Task*>(user);
    if (t->request.httpsRedirectsOnly) {
      long hops = 0;
      char* url = nullptr;
      curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_COUNT, &hops);
      curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
      if (hops > 0 && !redirectAllowed(url ? url : "", t->request.loopbackHttpRedirects)) {
        t->abortError = makeError(HttpErrorCode::UnsupportedScheme,
                                  std::string("a redirect away from https was refused: ") + (url ? url : ""));
        return CURL_PREREQFUNC_ABORT;
      }
    }
    t->sent = true;
    t->lastActivity = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  static curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* a) {
    auto* t = static_cast<Task*>(user);
    if (auto guard = currentGuard(); guard && *guard) {
      const std::string address = numericAddress(&a->addr);
      if (!(*guard)(address)) {
        t->abortError = makeError(HttpErrorCode::CannotConnect, "connection to " + address + " refused");
        return CURL_SOCKET_BAD;
      }
    }
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Task*>(user);
    const size_t len = size * n;
    t->lastActivity = Clock::now();
    std::string_view line(data, len);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      // A new answer (a redirect hop or an interim 1xx): keep only the last one's headers.
      t->response.headers.clear();
      return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;
    t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
    return len;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Task*>(user);
    // Held by its consumer: libcurl keeps these bytes and reads no more.
    if (t->held) return CURL_WRITEFUNC_PAUSE;
    const size_t len = size * n;
    const auto now = Clock::now();
    t->lastActivity = now;
    if (!t->sawFinalBodyStart) {
      t->sawFinalBodyStart = true;
      curl_off_t cl = -1;
      if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0)
        t->expected = static_cast<std::int64_t>(cl);
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->errorBody = status < 200 || status > 299;
      if (!t->errorBody && !placeBody(*t)) return CURL_WRITEFUNC_ERROR;
    }
    if (t->errorBody) {
      // Kept for the caller up to the cap, then the transfer ends: an error
      // page is never worth more, however fast it comes.
      const std::size_t cap = std::min(t->request.maxErrorBodyBytes, t->request.maxBodyBytes);
      const std::size_t kept = std::min(len, cap - std::min(cap, t->response.body.size()));
      t->response.body.append(data, kept);
      t->response.bytesReceived += static_cast<std::int64_t>(kept);
      if (kept < len) {
        t->errorBodyCut = true;
        return CURL_WRITEFUNC_ERROR;
      }
    } else if (t->fd >= 0) {
      if (t->request.maxFileBytes > 0 &&
          t->fileBase + static_cast<std::uint64_t>(t->response.bytesReceived) + len > t->request.maxFileBytes) {
        t->abortError = makeError(HttpErrorCode::TooLarge, "the body is larger than the limit of " +
                                                               std::to_string(t->request.maxFileBytes) + " bytes");
        return CURL_WRITEFUNC_ERROR;
      }
      const char* p = data;
      size_t left = len;
      while (left > 0) {
        const ssize_t w = ::write(t->fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          t->abortError = makeError(HttpErrorCode::File,
                                    "cannot write " + t->request.toFile.string() + ": " + std::strerror(errno));
          return CURL_WRITEFUNC_ERROR;
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
    } else if (t->request.bodyPieces) {
      if (!gatherPiece(*t, data, len)) return CURL_WRITEFUNC_ERROR;
    } else {
      if (t->response.body.size() + len > t->request.maxBodyBytes) {
        t->abortError = makeError(HttpErrorCode::TooLarge, "the body is larger than the limit of " +
                                                               std::to_string(t->request.maxBodyBytes) + " bytes");
        return CURL_WRITEFUNC_ERROR;
      }
      t->response.body.append(data, len);
    }
    if (!t->errorBody) t->response.bytesReceived += static_cast<std::int64_t>(len);
    if (t->request.onBody && !t->errorBody) {
      try {
        t->request.onBody(std::string_view(data, len));
      } catch (...) {
        t->abortError = makeError(HttpErrorCode::Network, "the body callback failed");
        return CURL_WRITEFUNC_ERROR;
      }
    }
    if (t->request.progress) {
      const bool complete = t->expected >= 0 && t->response.bytesReceived >= t->expected;
      if (complete || t->reportedReceived < 0 || now - t->lastProgress >= kProgressInterval) {
        t->lastProgress = now;
        t->reportedReceived = t->response.bytesReceived;
        // Nothing may unwind through libcurl: a throwing callback fails the transfer.
        if (!reportProgress(*t, t->response.bytesReceived)) {
          t->abortError = progressFailed();
          return CURL_WRITEFUNC_ERROR;
        }
      }
    }
    return len;
  }

  // bodyPieces: the bytes join the task's piece, which goes to the consumer
  // when it is full; a piece is never grown (the next one starts instead), so
  // its bytes are copied once, from libcurl's buffer. False (with the error
  // set) past maxFileBytes or when the consumer threw.
  static bool gatherPiece(Task& t, const char* data, size_t len) {
    if (t.request.maxFileBytes > 0 && t.handed + t.piece.size() + len > t.request.maxFileBytes) {
      t.abortError = makeError(HttpErrorCode::TooLarge, "the body is larger than the limit of " +
                                                             std::to_string(t.request.maxFileBytes) + " bytes");
      return false;
    }
    if (!t.piece.empty() && t.piece.size() + len > t.piece.capacity() && !handPiece(t)) return false;
    if (t.piece.empty()) {
      std::size_t want = std::max<std::size_t>(t.request.pieceBytes, 1);
      if (t.expected >= 0 && static_cast<std::uint64_t>(t.expected) > t.handed)
        want = std::min<std::uint64_t>(want, static_cast<std::uint64_t>(t.expected) - t.handed);
      t.piece.reserve(std::max(want, len));
    }
    t.piece.append(data, len);
    return t.piece.size() < t.piece.capacity() || handPiece(t);
  }

  static bool handPiece(Task& t) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    std::string piece = std::move(t.piece);
    t.piece = std::string();
    t.handed += piece.size();
    try {
      if (!t.request.bodyPieces(status, std::move(piece))) t.held = true;
      return true;
    } catch (...) {
      t.abortError = makeError(HttpErrorCode::Network, "the body consumer failed");
      return false;
    }
  }

  // At the first byte of a 2xx answer's body: where it goes and whether its
  // announced size fits. False (with the error set) when it cannot be taken.
  static bool placeBody(Task& t) {
    if (t.fd >= 0 && t.request.resumeFile && !placeResumedBody(t)) return false;
    if (t.request.bodyPieces && t.request.expectRange && !continuesAsAsked(t)) return false;
    const bool inMemory = t.fd < 0 && !t.request.bodyPieces;
    if (inMemory && t.expected > static_cast<std::int64_t>(t.request.maxBodyBytes)) {
      t.abortError = makeError(HttpErrorCode::TooLarge, "the answer announces " + std::to_string(t.expected) +
                                                            " bytes, more than the limit of " +
                                                            std::to_string(t.request.maxBodyBytes));
      return false;
    }
    if ((t.fd >= 0 || t.request.bodyPieces) && t.request.maxFileBytes > 0 && t.expected >= 0 &&
        t.fileBase + static_cast<std::uint64_t>(t.expected) > t.request.maxFileBytes) {
      t.abortError = makeError(HttpErrorCode::TooLarge, "the answer announces " + std::to_string(t.expected) +
                                                            " bytes, more than the limit of " +
                                                            std::to_string(t.request.maxFileBytes));
      return false;
    }
    if (inMemory && t.expected > 0) t.response.body.reserve(static_cast<std::size_t>(t.expected));
    return true;
  }

  // expectRange, at the first byte of a 2xx answer: a 206 holds what was
  // asked for. False (with the error set) when it does not.
  static bool continuesAsAsked(Task& t) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 206) return true;
    const ContentRange& want = *t.request.expectRange;
    const auto got = parseContentRange(t.response.header("Content-Range"));
    if (got && got->first == want.first && got->last == want.last &&
        (!want.total || !got->total || *got->total == *want.total))
      return true;
    t.abortError = makeError(HttpErrorCode::RangeMismatch, "the answer holds other bytes than bytes " +
                                                               std::to_string(want.first) + "-" +
                                                               std::to_string(want.last));
    return false;
  }

  // resumeFile, at the first byte of a 2xx answer: where its body goes in the
  // file. False (with the error set) when it cannot be placed.
  static bool placeResumedBody(Task& t) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status == 206) {
      auto range = parseContentRange(t.response.header("Content-Range"));
      if (!range || range->first != t.resumeFrom) {
        t.abortError = makeError(HttpErrorCode::RangeMismatch, "the answer does not continue the file at byte " +
                                                                   std::to_string(t.resumeFrom));
        return false;
      }
      t.fileBase = t.resumeFrom;
    } else {
      t.fileBase = 0;
    }
    if (::ftruncate(t.fd, static_cast<off_t>(t.fileBase)) != 0 ||
        ::lseek(t.fd, static_cast<off_t>(t.fileBase), SEEK_SET) < 0) {
      t.abortError = makeError(HttpErrorCode::File, "cannot write " + t.request.toFile.string() + ": " +
                                                        std::strerror(errno));
      return false;
    }
    return true;
  }

  static int onXferInfo(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Task*>(user);
    if (dlnow != t->lastDl || ulnow != t->lastUl) {
      t->lastDl = dlnow;
      t->lastUl = ulnow;
      t->lastActivity = Clock::now();
    }
    return 0;
  }

  Config config;
  std::string noProxy;
  CURLM* multi = nullptr;
  std::thread worker;
  std::thread::id workerId;
  std::atomic<TaskId> nextId{1};

  std::mutex mu;  // guards the members below
  bool stopping = false;
  std::deque<std::unique_ptr<Task>> incoming;
  std::unordered_set<TaskId> cancelled;
  std::unordered_set<TaskId> resumed;
  std::unordered_set<TaskId> handOver;  // cancelled tasks whose last piece goes to the consumer
  std::unordered_set<TaskId> live;

  // Worker thread only.
  std::unordered_map<TaskId, std::unique_ptr<Task>> active;
};

HttpSession::HttpSession() : HttpSession(Config{}) {}
HttpSession::HttpSession(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
HttpSession::~HttpSession() = default;

HttpSession::TaskId HttpSession::start(HttpRequest request, Completion done) {
  return impl_->start(std::move(request), std::move(done));
}

void HttpSession::cancel(TaskId id) { impl_->cancel(id); }
void HttpSession::interrupt(TaskId id) { impl_->interrupt(id); }
void HttpSession::cancelAll() { impl_->cancelAll(); }
void HttpSession::resume(TaskId id) { impl_->resume(id); }

HttpResponse HttpSession::fetch(HttpRequest request) {
  if (std::this_thread::get_id() == impl_->workerId) {
    HttpResponse r;
    r.finalUrl = request.url;
    r.error = makeError(HttpErrorCode::Network, "fetch called on the session's own thread");
    return r;
  }
  std::promise<HttpResponse> promise;
  auto future = promise.get_future();
  start(std::move(request), [&promise](HttpResponse r) { promise.set_value(std::move(r)); });
  return future.get();
}

std::chrono::milliseconds deadlineAtFloor(std::uint64_t bytes, const MinSpeed& floor,
                                          std::chrono::milliseconds setup) {
  if (floor.bytesPerSecond <= 0 || floor.window.count() <= 0) return std::chrono::milliseconds(0);
  const auto bps = static_cast<std::uint64_t>(floor.bytesPerSecond);
  // Whole seconds, rounded up; far below any overflow for sizes a file system holds.
  const auto atFloor = std::chrono::seconds(static_cast<std::int64_t>((bytes + bps - 1) / bps));
  return setup + std::chrono::duration_cast<std::chrono::milliseconds>(floor.window + atFloor);
}

void keepOnHttps(HttpRequest& request) {
  request.httpsRedirectsOnly = true;
  request.loopbackHttpRedirects = urlScheme(request.url) == "http";
}

bool isLoopbackAddress(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("::ffff:127.", 0) == 0;
}

void setConnectGuard(ConnectGuard guard) {
  std::lock_guard lock(guardMu);
  connectGuard = guard ? std::make_shared<const ConnectGuard>(std::move(guard)) : nullptr;
}

HttpSession& HttpSession::shared() { return Installed<HttpSession>::get(); }

}  // namespace plat
