// libFuzzer target for the gate's reading of a request head (see
// trovane_fuzz): whatever comes in, a forwarded head is one plain request to
// the allowed origin's server, carries our header line once and no proxy
// header. Aborts on any broken invariant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "playback/engine/LoopbackGate.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::size_t countIgnoreCase(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < word.size() && same; ++k) same = lower(text[i + k]) == lower(word[k]);
    n += same;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> own = {"X-Trovane-Token: 0123456789abcdef"};
  static const std::optional<player::LoopbackGate::Title> allowed = player::LoopbackGate::Title{{"127.0.0.1", 8080}, "/id/"};
  const auto d = player::LoopbackGate::decide(head, allowed, own, "Basic dXNlcjpzZWNyZXQ=");
  if (!d.forward) {
    require(d.status == 403 || d.status == 407);
    require(d.head.empty());
    return 0;
  }
  const std::string& out = d.head;
  require(out.starts_with("GET /") || out.starts_with("HEAD /"));
  // One request: the blank line only at the end, every line ending in CR LF.
  require(out.size() >= 4 && out.find("\r\n\r\n") == out.size() - 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r') require(i + 1 < out.size() && out[i + 1] == '\n');
    if (out[i] == '\n') require(i > 0 && out[i - 1] == '\r');
  }
  require(countIgnoreCase(out, "\r\nX-Trovane-Token:") == 1);
  require(countIgnoreCase(out, "\r\nProxy-") == 0);
  // The request line's target is a path with no blanks or controls.
  const std::string_view line = std::string_view(out).substr(0, out.find("\r\n"));
  const std::string_view target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
  for (char c : target) require(static_cast<unsigned char>(c) > ' ' && c != 0x7f);
  // ... and a file directly inside the allowed title's folder.
  const std::string_view file = target.substr(0, target.find('?'));
  require(file.starts_with("/id/") && file.size() > 4 && file.substr(4).find('/') == std::string_view::npos &&
          file != "/id/." && file != "/id/..");
  return 0;
}
