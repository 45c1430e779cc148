// The seams' small parts: network error codes, transfer descriptions as text, notice escaping.
#include "downloads/DownloadSeams.h"

#include <charconv>
#include <vector>

int NetError::urlErrorCode() const {
  using C = plat::HttpErrorCode;
  switch (code) {
    case C::Cancelled: return -999;
    case C::TimedOut: return -1001;
    case C::UnsupportedScheme: return -1002;
    case C::CannotResolve: return -1003;
    case C::CannotConnect: return -1004;
    case C::Network:
    case C::RangeMismatch: return -1005;
    case C::TooManyRedirects: return -1007;
    case C::TooLarge: return -1103;
    case C::Tls: return -1200;
    case C::File: return -3000;
  }
  return -1;
}

std::string TransferDesc::encoded() const {
  return id + "|" + local + "|" + (fix ? "1" : "0") + "|" + std::to_string(attempt) + "|" +
         std::to_string(generation);
}

namespace {
template <typename T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

std::optional<TransferDesc> TransferDesc::decode(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t bar = text.find('|', start);
    parts.push_back(text.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (parts.size() != 5) return std::nullopt;
  TransferDesc d;
  d.id = std::string(parts[0]);
  d.local = std::string(parts[1]);
  if (parts[2] != "0" && parts[2] != "1") return std::nullopt;
  d.fix = parts[2] == "1";
  if (!parseNumber(parts[3], d.attempt) || !parseNumber(parts[4], d.generation)) return std::nullopt;
  return d;
}

std::string escapeNoticeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}
