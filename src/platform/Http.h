// HTTP client over libcurl's multi interface. Each session runs its transfers on
// one worker thread of its own; completion and progress callbacks run on that
// thread (hop to the main executor before touching main-thread state). Only
// http and https are fetched, for requests and redirects; TLS is verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat {

// Stable failure codes; `message` is for logs and the user.
enum class HttpErrorCode {
  Cancelled = 1,
  TimedOut,
  UnsupportedScheme,   // not http/https (also for a redirect to one)
  TooLarge,            // memory body over maxBodyBytes, file body or pieces over maxFileBytes
  TooManyRedirects,
  CannotResolve,
  CannotConnect,
  Tls,
  Network,             // connection lost, bad answer, anything else on the wire
  File,                // the body file could not be opened (not a regular file) or written
  RangeMismatch,       // resumeFile: a 206 answer that does not start where the file ends
};

struct HttpError {
  HttpErrorCode code;
  std::string message;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The bytes of a resource that an answer holds, as "Content-Range: bytes
// <first>-<last>/<total>" names them (no total for "*").
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};
// The header's value read so; nothing when it does not read so.
std::optional<ContentRange> parseContentRange(std::string_view value);

// A floor under the transfer rate: fewer than `bytesPerSecond` moving over
// `window` fails the request with TimedOut, so a server that drips a byte now
// and then cannot hold a transfer until its deadline. Each client sets its own;
// 0 bytes per second turns the floor off.
struct MinSpeed {
  long bytesPerSecond = 1024;
  std::chrono::seconds window{30};
};

struct HttpRequest {
  std::string url;
  std::string method = "GET";  // "HEAD" sends no body back
  HttpHeaders headers;
  std::string body;            // sent when non-empty (or method is POST/PUT)
  // No bytes moving for this long fails the request with TimedOut.
  std::chrono::milliseconds timeout{60000};
  // The whole request may take at most this long; 0 means no limit. A request
  // that can run long sizes it with deadlineAtFloor().
  std::chrono::milliseconds resourceTimeout{0};
  // Too few bytes per second for too long fails the request with TimedOut.
  MinSpeed minSpeed;
  bool followRedirects = true;
  long maxRedirects = 10;
  // For a service that must be reached over https: a redirect to anything but
  // https fails with UnsupportedScheme before a request is sent to it. With
  // loopbackHttpRedirects, plain http to 127.0.0.1 or [::1] still passes (a
  // test fake standing in for the service).
  bool httpsRedirectsOnly = false;
  bool loopbackHttpRedirects = false;
  // A memory body larger than this fails with TooLarge.
  std::size_t maxBodyBytes = 64u << 20;
  // The body of an answer that is not 2xx (an error page, a redirect not
  // followed) goes to memory, never to toFile, and only its first bytes up to
  // this many (or maxBodyBytes, when smaller): there the transfer ends, and the
  // response carries the status and the body so far, without an error. An
  // error page without end, however fast, cannot hold a request.
  std::size_t maxErrorBodyBytes = 64u << 10;
  // When set, the body streams into this file (created or truncated, mode 0600)
  // instead of memory. Only a regular file is written: a link is never
  // followed, and a folder, FIFO or device in its place fails with File (its
  // open never blocks). The file is left as written on failure; callers decide.
  std::filesystem::path toFile;
  // A body larger than this (announced or received) fails with TooLarge, in
  // a file or in pieces (the bytes past it never reach the consumer); 0 means
  // no limit.
  std::uint64_t maxFileBytes = 0;
  // With toFile: the file keeps what it holds and the request asks for the
  // rest (a Range from its size). Bytes land in the file as they arrive. A 206
  // answer that starts where the file ends continues it, one that starts
  // elsewhere fails with RangeMismatch (the file untouched); a 200 answer
  // replaces it; the body of any other answer is not written. maxFileBytes
  // then bounds the whole file.
  bool resumeFile = false;
  // When set (and toFile is empty), the body of a 2xx answer is kept neither
  // in memory nor in a file: it is handed to this consumer in pieces it owns,
  // in order, on the worker thread, each with the answer's status (200 and 206
  // differ for a range). A piece goes over when it is full (pieceBytes, or what
  // is left of an announced length when that is less; never less than what
  // libcurl hands over at once) and at the end of the body, before the
  // completion; the unfinished piece of a failed transfer is dropped. So the
  // worker never waits for what the consumer does with the bytes (say, writing
  // them to disk on a thread of its own). The body of any other answer goes to
  // the response, under the error cap. Returning false holds the transfer: no
  // more of its body is read, and its idle time-out stands still, until
  // resume(). If it throws, the request fails with Network.
  std::function<bool(long status, std::string piece)> bodyPieces;
  std::size_t pieceBytes = 1u << 20;
  // With bodyPieces, for a request that asks for the rest of a body (its Range
  // header is the caller's): what a 206 answer must hold. One whose
  // Content-Range does not start at `first` and end at `last`, or names another
  // total where `total` is known, fails with RangeMismatch before a byte of its
  // body is handed over. A 200 answer (the whole resource) is handed over as
  // any body, with its status: the consumer starts again.
  std::optional<ContentRange> expectRange;
  // Each piece of the body as it is stored, on the worker thread (e.g. to hash
  // it while it streams). If it throws, the request fails with Network.
  std::function<void(std::string_view piece)> onBody;
  // Bytes received so far and expected in all (-1 when unknown); on the worker
  // thread. If it throws, the request fails with Network.
  std::function<void(std::int64_t received, std::int64_t expected)> progress;
};

struct HttpResponse {
  long status = 0;              // 0 when no answer came
  HttpHeaders headers;          // of the final answer, names as sent
  std::string body;             // empty when streamed to a file
  std::string finalUrl;         // after redirects
  std::int64_t bytesReceived = 0;
  std::optional<HttpError> error;

  bool ok() const { return !error && status >= 200 && status < 300; }
  // First header of that name, case-insensitive; empty when absent.
  std::string header(const std::string& name) const;
};

class HttpSession {
 public:
  using TaskId = std::uint64_t;
  using Completion = std::function<void(HttpResponse)>;

  struct Config {
    long maxConnectionsPerHost = 6;
    long maxConnections = 0;          // 0: no overall limit
    bool bypassCache = false;         // sends Cache-Control: no-cache, Pragma: no-cache
    std::string userAgent;            // default User-Agent unless a request sets one
    // Extra CA bundle / insecure flags are deliberately not offered.
  };

  HttpSession();
  explicit HttpSession(Config config);
  ~HttpSession();  // cancels what is running; completions of cancelled tasks still run
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Starts the request; `done` runs exactly once on the worker thread (an
  // exception it throws is dropped).
  TaskId start(HttpRequest request, Completion done);
  // Cancels the task; its completion runs with Cancelled (unless it already ran).
  void cancel(TaskId id);
  // Ends the task as cancel() does, but first hands its body consumer
  // (bodyPieces) the piece gathered so far, so that nothing of what came is
  // lost to a caller that goes on from there later.
  void interrupt(TaskId id);
  void cancelAll();
  // Lets a transfer that its body consumer held read on (nothing when it is
  // not held, or over).
  void resume(TaskId id);
  // Blocking form; never call it on this session's worker thread.
  HttpResponse fetch(HttpRequest request);

  // The general-purpose session its owner installed (the composition root's).
  static HttpSession& shared();
  static constexpr const char* kServiceName = "the shared HTTP session";

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An overall deadline for a transfer of `bytes` that moves at least at the
// floor: the time the floor allows for those bytes, plus `setup` (connection
// and first answer) and one window of the floor. 0 (no limit) when the floor
// is off.
std::chrono::milliseconds deadlineAtFloor(std::uint64_t bytes, const MinSpeed& floor,
                                          std::chrono::milliseconds setup);

// The redirect rule of a service that must be reached over https: its
// redirects stay on https. A request that is itself plain http (only a
// loopback test fake is reached so) may also go on to plain http on a loopback
// address.
void keepOnHttps(HttpRequest& request);

// Tests: a check every connection of every session passes before it is
// opened, given the numeric address it goes to ("127.0.0.1", "::1"); false
// refuses the connection (CannotConnect). Empty (the default): no check.
using ConnectGuard = std::function<bool(const std::string& address)>;
void setConnectGuard(ConnectGuard guard);
// A numeric address of this machine's loopback (127.0.0.0/8, ::1, or the
// former mapped into IPv6).
bool isLoopbackAddress(const std::string& address);

// Percent-encodes every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~).
std::string percentEncode(std::string_view s);

}  // namespace plat
