// The request-head parser, range and percent decoding, host, token and path checks, answer heads.
#include "playback/server/LocalServerHttp.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/Files.h"
#include "store/LibraryStore.h"

namespace localserver {
namespace {

// Turns the raw bytes of a request head into a Request, judges what it asks for and writes the
// head of the answer, without touching a socket or a file. parseRequest makes the bytes valid
// UTF-8, splits them into lines and copies out the values that matter. hostAllowed, tokenMatches
// and decidePath each judge one of those values, and parseRange reads the kept range line against
// a file size. The functions share no state and pass results by value.
bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsNoCase(s.substr(0, prefix.size()), prefix);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. The narrowed
  // second byte guards the longer forms: E0 80 80 fails since 0x80 is below 0xA0, and F4 90 80 80
  // would lie above U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) n = 3, hi = 0x9F;  // no surrogates
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return 0;
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

// Splits on `sep`, keeping empty pieces.
std::vector<std::string_view> splitKeep(std::string_view s, std::string_view sep) {
  // "a,,b" split at "," gives "a", "" and "b", and empty text gives one empty piece. The pieces
  // are views into `s`. `sep` must not be empty, or `start` would not advance.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

}  // namespace

std::optional<std::int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate towards the negative side so INT64_MIN parses too.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tested before multiplying, since signed overflow is undefined. With -922337203685477580 so
    // far, a digit 8 still fits and gives INT64_MIN; for 9 the bound is -922337203685477579, so
    // the number is refused.
    if (value < (kMin + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<ByteRange> parseRange(std::string_view line, std::int64_t count) {
  if (count <= 0) return std::nullopt;
  const size_t at = line.find("bytes=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view spec;
  for (std::string_view piece : splitKeep(line.substr(at + 6), ",")) {
    if (!piece.empty()) {
      spec = trim(piece);
      break;
    }
  }
  const auto parts = splitKeep(spec, "-");
  // Exactly one dash is allowed: an empty spec gives one part and "5--3" gives three.
  if (parts.size() != 2) return std::nullopt;
  if (!parts[0].empty()) {
    const auto first = parseDecimal(parts[0]);
    if (!first || *first < 0) return std::nullopt;
    // An end that is absent or does not parse means the last byte, and one past the file is cut
    // back: of 1000 bytes, "900-" and "900-5000" both give 900..999. A start of 1000 is above the
    // last byte, so there is no range.
    const std::int64_t end = parseDecimal(parts[1]).value_or(count - 1);
    const std::int64_t last = std::min(end, count - 1);
    if (last < *first) return std::nullopt;
    return ByteRange{*first, last};
  }
  const auto n = parseDecimal(parts[1]);
  if (!n || *n < 1) return std::nullopt;
  // Counts from the end: of 1000 bytes, "-200" gives 800..999, and "-5000" is held at 0.
  return ByteRange{std::max<std::int64_t>(count - *n, 0), count - 1};
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      // Each replacement skips one byte and the next is tried afresh, so a three-byte character
      // cut after two bytes gives two U+FFFD and the character after it survives.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked after decoding, because one character can span several escapes: "%C3%A9" is valid,
  // "%C3" alone is not.
  for (size_t i = 0; i < out.size();) {
    const size_t n = utf8SequenceLength(out, i);
    if (n == 0) return std::nullopt;
    i += n;
  }
  return out;
}

std::optional<Request> parseRequest(std::string_view raw, std::string_view tokenHeader) {
  // The lines and pieces below are views into this local text, so Request has to store copies.
  const std::string text = toValidUtf8(raw);
  const auto lines = splitKeep(text, "\r\n");

  std::vector<std::string_view> pieces;
  const std::string_view requestLine = lines.empty() ? std::string_view() : lines.front();
  for (std::string_view p : splitKeep(requestLine, " "))
    if (!p.empty()) pieces.push_back(p);
  if (pieces.size() < 2) return std::nullopt;

  Request req;
  req.method = pieces[0];
  // The query is cut off before decoding, so an escaped "%3F" stays in the path instead of
  // starting a query.
  req.target = pieces[1].substr(0, pieces[1].find('?'));
  req.path = percentDecode(req.target).value_or(req.target);

  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (!req.rangeLine && startsWithNoCase(line, "range:")) req.rangeLine = std::string(line);
    if (i == 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (!req.host && equalsNoCase(name, "host")) req.host = std::string(value);
    if (!req.token && equalsNoCase(name, tokenHeader)) req.token = std::string(value);
    if ((equalsNoCase(name, "content-length") && value != "0") ||
        equalsNoCase(name, "transfer-encoding"))
      req.declaresBody = true;
  }
  return req;
}

bool hostAllowed(std::string_view host, std::uint16_t port) {
  if (port == 0) return false;
  // The port is required and compared as text: for 8080, "localhost:8080" passes, "localhost" and
  // "localhost:08080" do not.
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = host.substr(0, colon);
  if (!equalsNoCase(name, "127.0.0.1") && !equalsNoCase(name, "localhost")) return false;
  return host.substr(colon + 1) == std::to_string(port);
}

bool tokenMatches(std::string_view given, std::string_view expected) {
  // An empty expected token matches nothing, not even an empty given one. Equal lengths keep the
  // loop inside both strings.
  if (expected.empty() || given.size() != expected.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered without leaving early, so the time does not tell how many leading
  // bytes were right.
  for (size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

PathDecision decidePath(std::string_view path) {
  PathDecision d;
  // Needs the decoded path, so that an escaped ".." or NUL is caught too. The search covers the
  // whole text, so "a..b" is also refused.
  if (path.empty() || path.front() != '/' || path.find("..") != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    d.kind = PathDecision::Forbidden;
    return d;
  }
  const auto parts = splitKeep(path.substr(1), "/");
  // Exactly two pieces must remain after the leading slash: "/<UUID>/" has an empty name and
  // "/<UUID>/a/b" has three pieces, so neither is served.
  if (parts.size() != 2 || !store::isItemId(parts[0]) || parts[1].empty() ||
      parts[1] == ".") {
    d.kind = PathDecision::NotServed;
    return d;
  }
  d.kind = PathDecision::ItemFile;
  d.folder = parts[0];
  d.file = parts[1];
  return d;
}

const char* contentTypeFor(std::string_view fileName) {
  // The last dot counts, and a leading one starts no extension: "a.b.ts" gives "ts", ".ts" gives
  // none.
  const size_t dot = fileName.rfind('.');
  const std::string_view ext =
      (dot == std::string_view::npos || dot == 0) ? std::string_view() : fileName.substr(dot + 1);
  if (equalsNoCase(ext, "m3u8")) return "application/vnd.apple.mpegurl";
  if (equalsNoCase(ext, "ts")) return "video/mp2t";
  if (equalsNoCase(ext, "m4s") || equalsNoCase(ext, "mp4")) return "video/mp4";
  return "application/octet-stream";
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    default: return "OK";
  }
}

std::string formatHead(int status, std::string_view contentType, std::optional<ByteRange> range,
                       std::int64_t fileSize, std::int64_t contentLength) {
  std::string h;
  h.reserve(192);
  h += "HTTP/1.1 ";
  h += std::to_string(status);
  h += ' ';
  h += reasonPhrase(status);
  h += "\r\n";
  if (!contentType.empty()) {
    h += "Content-Type: ";
    h += contentType;
    h += "\r\n";
  }
  // Both ends are inclusive: bytes 0..99 of 1000 read "bytes 0-99/1000" and need a `contentLength`
  // of 100, which the caller works out.
  if (range) {
    h += "Content-Range: bytes ";
    h += std::to_string(range->first);
    h += '-';
    h += std::to_string(range->last);
    h += '/';
    h += std::to_string(fileSize);
    h += "\r\n";
  }
  h += "Content-Length: ";
  h += std::to_string(contentLength);
  h += "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n";
  return h;
}

}  // namespace localserver
