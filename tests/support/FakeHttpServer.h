// A scripted HTTP server on 127.0.0.1 for tests: each path answers with a
// fixed response, a sequence of responses (the last one repeats), or a
// handler; every request is logged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct FakeRequest {
  std::string method;
  std::string path;     // without the query
  std::string query;    // raw, without '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // case-insensitive, "" when absent
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before answering
  bool drop = false;                   // close the connection without an answer
  // When > 0: send only this many body bytes, then close (a cut-off transfer).
  std::size_t truncateAt = 0;
  // When > 0: the body is sent in chunks with this pause between them.
  std::chrono::milliseconds chunkPause{0};
  // Body bytes per paced chunk (0: 1024); 1 makes a server that drips.
  std::size_t chunkBytes = 0;
  // For a body sent in chunks: runs on the server thread before each chunk
  // after the first, with the bytes sent so far; the rest of the body waits
  // until it returns (so a test can hold a transfer at a known point).
  std::function<void(std::size_t sent)> beforeChunk;
  // The body is sent again and again without end (chunked, as fast as the
  // client reads), until the client goes or the server stops.
  bool endless = false;
  // When > 1: the body is sent this many times over as one answer of that
  // length, from its one copy (large answers without their size in memory).
  std::size_t repeat = 1;
};

class FakeHttpServer {
 public:
  FakeHttpServer();   // listens on 127.0.0.1, a free port
  ~FakeHttpServer();  // stops and joins
  int port() const;
  std::string url(const std::string& pathAndQuery) const;  // "http://127.0.0.1:<port>" + path

  void on(const std::string& path, FakeResponse response);
  void onSequence(const std::string& path, std::vector<FakeResponse> responses);
  void onHandler(const std::string& path, std::function<FakeResponse(const FakeRequest&)> handler);
  // Unknown paths answer 404.

  std::vector<FakeRequest> requests() const;
  int count(const std::string& path) const;
  // Waits until `path` was asked for at least `n` times (false when `bound`
  // passed first): the test goes on once the server has the request.
  bool waitForCount(const std::string& path, int n, std::chrono::milliseconds bound) const;
  void clearLog();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
