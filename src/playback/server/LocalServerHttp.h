// The loopback server's request handling that needs no sockets: the header
// parser, the range rule, the path and access rules and the answer's head.
// Pure functions, so they can be tested and fuzzed on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace localserver {

// Bytes first..last of a file, both included.
struct ByteRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool operator==(const ByteRange&) const = default;
};

// The range of a "Range" header line as received ("Range: bytes=0-99") on a file
// of `count` bytes. Only the first range of the value counts; "bytes" must be
// in lower case. Nothing when the line holds no usable range (the caller then
// answers the whole file with 200, never 416).
std::optional<ByteRange> parseRange(std::string_view line, std::int64_t count);

// A decimal integer with an optional sign and nothing else; nothing on overflow.
std::optional<std::int64_t> parseDecimal(std::string_view s);

// What the server needs of one request header (the text before CR LF CR LF).
struct Request {
  std::string method;     // first piece of the request line
  std::string target;     // second piece, up to its first "?"
  std::string path;       // target with percent-escapes decoded (the target when that fails)
  std::optional<std::string> rangeLine;  // first line starting with "range:" (any case)
  std::optional<std::string> host;       // value of the first Host line
  std::optional<std::string> token;      // value of the first access-token line
  bool declaresBody = false;             // Content-Length above 0, or Transfer-Encoding
  bool headOnly() const { return method == "HEAD"; }
};

// Nothing when the request line has fewer than two pieces (answer 400).
// `header` is the raw bytes; invalid UTF-8 is replaced before parsing.
std::optional<Request> parseRequest(std::string_view header, std::string_view tokenHeader);

// Percent-decoding; nothing for a malformed escape or a result that is not UTF-8.
std::optional<std::string> percentDecode(std::string_view s);
// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

// True when the Host value names this server: "127.0.0.1:<port>" or
// "localhost:<port>" (case-insensitive).
bool hostAllowed(std::string_view host, std::uint16_t port);
// Compares the access token in constant time.
bool tokenMatches(std::string_view given, std::string_view expected);

// Where a decoded request path leads.
struct PathDecision {
  enum Kind { Forbidden, NotServed, ItemFile } kind = NotServed;
  std::string folder;  // canonical UUID folder name (ItemFile)
  std::string file;    // file name inside it (ItemFile)
};
// 403 for a path that does not start with "/", contains ".." or a NUL byte;
// only "/<UUID>/<name>" may be served, everything else is not (404).
PathDecision decidePath(std::string_view path);

// "application/vnd.apple.mpegurl", "video/mp2t", "video/mp4" or
// "application/octet-stream", by the file name's extension (any case).
const char* contentTypeFor(std::string_view fileName);
// "OK", "Partial Content", "Bad Request", "Forbidden", "Not Found"; "OK" for others.
const char* reasonPhrase(int status);

// The head of an answer: status line, headers, blank line. `contentType` is
// left out when empty; "Content-Range" is sent for a range.
std::string formatHead(int status, std::string_view contentType, std::optional<ByteRange> range,
                       std::int64_t fileSize, std::int64_t contentLength);

}  // namespace localserver
