// The check of a service origin (https, or http on loopback) and its reading from a text setting.
#include "subtitles/records/SubNet.h"


namespace subnet {

namespace {
// Plain ASCII only. Leaving out '@', '/', '?' and '#' is what refuses a user part, path, query or
// fragment in the host.
bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
}  // namespace

std::optional<std::string> origin(std::string_view text) {
  std::string_view rest;
  bool https = false;
  if (text.substr(0, 8) == "https://") {
    https = true;
    rest = text.substr(8);
  } else if (text.substr(0, 7) == "http://") {
    rest = text.substr(7);
  } else {
    return std::nullopt;
  }
  // Drops a single slash; a second one stays in the rest and fails the host or digit check.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  std::string_view host = rest, port;
  if (rest.front() == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    if (host != "[::1]") return std::nullopt;  // bracketed hosts: only the loopback one
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    // Splits at the first colon, so a second colon, or a path after the port, lands in the port
    // and fails the digit check.
    std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host)
      if (!hostChar(c)) return std::nullopt;
  }
  // Five digits at most keep the sum below 100000, so it cannot overflow. An absent port skips the
  // range check.
  if (port.size() > 5) return std::nullopt;
  long portNumber = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    portNumber = portNumber * 10 + (c - '0');
  }
  if (!port.empty() && (portNumber < 1 || portNumber > 65535)) return std::nullopt;
  // The match is exact and case-sensitive: "LOCALHOST" over http is refused.
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  if (!https && !loopback) return std::nullopt;
  // Cut from the original text, keeping scheme and port: http with "localhost:8080/" returns 7 +
  // 14 characters, without the slash.
  return std::string(text.substr(0, (https ? 8 : 7) + rest.size()));
}

std::optional<std::string> originSetting(const plat::Preference<std::string>& row) {
  auto v = row.find();
  if (!v) return std::nullopt;
  return origin(*v);
}

}  // namespace subnet
