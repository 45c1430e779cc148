// libFuzzer target for the loopback server's request handling: the header
// parser, the path rules, the range rule and the answer's head. Built with
// clang's sanitizers (see trovane_fuzz); aborts on any broken invariant.
//
// Input: 8 bytes of file size (little endian), then the raw request header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "playback/server/LocalServerHttp.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void checkRange(std::string_view line, std::int64_t count) {
  const auto r = localserver::parseRange(line, count);
  if (!r) return;
  require(count > 0 && r->first >= 0 && r->first <= r->last && r->last <= count - 1);
  const std::string head =
      localserver::formatHead(206, "video/mp2t", r, count, r->last - r->first + 1);
  require(head.size() > 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::int64_t count = 0;
  if (size >= 8) {
    std::uint64_t u = 0;
    std::memcpy(&u, data, 8);
    count = static_cast<std::int64_t>(u);
    data += 8;
    size -= 8;
  }
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  checkRange(raw, count);
  checkRange(raw, count & 0xFFFF);  // small sizes reach the clamping paths

  const std::string valid = localserver::toValidUtf8(raw);
  if (raw.find('%') == std::string_view::npos) require(localserver::percentDecode(valid) == valid);

  const auto req = localserver::parseRequest(raw, "X-Trovane-Token");
  if (!req) return 0;
  require(req->target.find('?') == std::string::npos);
  const auto d = localserver::decidePath(req->path);
  if (d.kind == localserver::PathDecision::ItemFile) {
    require(req->path == "/" + d.folder + "/" + d.file);
    require(d.file.find('/') == std::string::npos && d.file.find('\0') == std::string::npos);
    require(req->path.find("..") == std::string::npos);
    localserver::contentTypeFor(d.file);
  }
  if (req->rangeLine) checkRange(*req->rangeLine, count);
  if (req->host) localserver::hostAllowed(*req->host, 8080);
  if (req->token) localserver::tokenMatches(*req->token, "0123456789abcdef0123456789abcdef");
  return 0;
}
