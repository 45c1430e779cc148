// The strict reference parser, dot segments and resolution, and the scheme and origin checks.
#include "platform/Url.h"

#include <cctype>

namespace plat {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}
bool isGenDelim(char c) {
  switch (c) {
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':
      return true;
    default:
      return false;
  }
}
bool inFragmentSet(char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '?';
}

// Every character allowed in a reference, '%' only as the start of an escape,
// and at most one '#'.
bool wellFormed(std::string_view s) {
  bool seenHash = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // i + 2 must still be an index: for "a%4", i is 1 and 3 >= 3 refuses the cut-off escape
      // before anything past the end is read.
      if (i + 2 >= s.size()) return false;
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (c == '#') {
      if (seenHash) return false;
      seenHash = true;
      continue;
    }
    if (!isUnreserved(c) && !isSubDelim(c) && !isGenDelim(c)) return false;
  }
  return true;
}

// RFC 3986 section 5.2.4, in one pass: the input is a view that only ever
// loses its front, so a path of many dot segments costs no more than its length.
std::string removeDotSegments(std::string_view input) {
  static constexpr std::string_view kSlash = "/";
  const auto startsWith = [](std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; };
  std::string out;
  // Each turn moves one segment to the output or drops a dot segment. "/a/b/../c" appends "/a" and
  // "/b", then "/../" takes "/b" back, and "/c" makes it "/a/c".
  while (!input.empty()) {
    if (startsWith(input, "../")) {
      input.remove_prefix(3);
    } else if (startsWith(input, "./")) {
      input.remove_prefix(2);
    } else if (startsWith(input, "/./")) {
      // Two of the three characters go: the slash left behind starts the next segment.
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = kSlash;
    } else if (startsWith(input, "/../") || input == "/..") {
      // A size of 3 means exactly "/..". It leaves a slash to be appended on the next turn, so
      // "/a/.." ends as "/" and not as an empty path.
      if (input.size() == 3)
        input = kSlash;
      else
        input.remove_prefix(3);
      // Drops the last output segment together with its slash. With nothing left to drop the
      // output just stays empty, so "/../a" gives "/a".
      const size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search skips a leading slash, which belongs to this segment. That way n is at least 1
      // and the loop always moves on.
      const size_t next = input.find('/', input[0] == '/' ? 1 : 0);
      const size_t n = next == std::string_view::npos ? input.size() : next;
      out.append(input.substr(0, n));
      input.remove_prefix(n);
    }
  }
  return out;
}

// Puts a relative path in place of the base's last segment: "/a/b" with "c" gives "/a/c". A base
// with an authority but no path needs the slash added, or host and path would run together in the
// result.
std::string merge(const UrlParts& base, const std::string& refPath) {
  if (base.authority && base.path.empty()) return "/" + refPath;
  const size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return refPath;
  return base.path.substr(0, slash + 1) + refPath;
}

// Takes parts from the reference, starting at the first one it has, and fills in what comes before
// from the base. Paths that come from the reference lose their dot segments; a path taken over
// from the base is kept as it is.
std::optional<std::string> resolveParsed(const UrlParts& r, const UrlParts& b) {
  UrlParts t;
  if (r.scheme) {
    t.scheme = r.scheme;
    t.authority = r.authority;
    t.path = removeDotSegments(r.path);
    t.query = r.query;
  } else {
    if (r.authority) {
      t.authority = r.authority;
      t.path = removeDotSegments(r.path);
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        t.path = b.path;
        // Presence decides, not content: "?" alone replaces the base's query with an empty one,
        // while "" or "#x" keeps it.
        t.query = r.query ? r.query : b.query;
      } else {
        if (r.path[0] == '/')
          t.path = removeDotSegments(r.path);
        else
          t.path = removeDotSegments(merge(b, r.path));
        t.query = r.query;
      }
      t.authority = b.authority;
    }
    t.scheme = b.scheme;
  }
  // The base's fragment is never inherited, not even by an empty reference.
  t.fragment = r.fragment;
  return t.str();
}

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : (alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == '~' || c == '%';
}

}  // namespace

// Writes a delimiter for each part that is present, even an empty one, so "a?" comes back as "a?"
// after parseUrl.
std::string UrlParts::str() const {
  std::string s;
  if (scheme) s += *scheme + ":";
  if (authority) s += "//" + *authority;
  s += path;
  if (query) s += "?" + *query;
  if (fragment) s += "#" + *fragment;
  return s;
}

std::string UrlParts::host() const {
  if (!authority) return {};
  std::string_view a = *authority;
  // The user info has to go before the port is looked for: in "u:p@h:80" the first ':' would
  // otherwise give "u" as the host.
  const size_t at = a.rfind('@');
  if (at != std::string_view::npos) a.remove_prefix(at + 1);
  std::string_view h;
  // Colons inside brackets are part of the host, so "[::1]:80" gives "[::1]", brackets included.
  if (!a.empty() && a[0] == '[') {
    const size_t close = a.find(']');
    h = close == std::string_view::npos ? a : a.substr(0, close + 1);
  } else {
    h = a.substr(0, a.find(':'));
  }
  std::string out(h);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<UrlParts> parseUrl(std::string_view ref) {
  if (!wellFormed(ref)) return std::nullopt;
  UrlParts p;
  std::string_view rest = ref;
  // Scheme: the text before the first ':' when it comes before any '/', '?', '#'.
  const size_t colon = rest.find(':');
  const size_t delim = rest.find_first_of("/?#");
  // In "a/b:c" the '/' at 1 comes before the ':' at 3, so the text is a path without a scheme.
  // ":c" does enter here and is refused for its empty scheme.
  if (colon != std::string_view::npos && (delim == std::string_view::npos || colon < delim)) {
    const std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty() || !isAlpha(scheme[0])) return std::nullopt;
    for (char c : scheme)
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    p.scheme = std::string(scheme);
    rest.remove_prefix(colon + 1);
  }
  // The fragment is cut off before the query is looked for, because a '?' after the '#' belongs to
  // the fragment: "a#b?c" has no query.
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // rfind from position 0 only tests the start. Query and fragment are already gone, so the
  // authority ends at the next '/' or at the end of the text.
  if (rest.rfind("//", 0) == 0) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    p.authority = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // '[' and ']' belong to a host only.
  if (rest.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  p.path = std::string(rest);
  return p;
}

std::string encodeFragmentSet(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (inFragmentSet(c)) {
      out += c;
    } else {
      // As an unsigned byte, values from 0x80 up stay positive and both table indexes stay within
      // 0 to 15. A space (32) becomes "%20".
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::optional<std::string> resolveUrl(std::string_view ref, std::string_view base) {
  const auto b = parseUrl(base);
  if (!b || !b->scheme) return std::nullopt;
  auto r = parseUrl(ref);
  if (!r) {
    // '#' is outside the set too, so a reference that needs this second try ends up without a
    // fragment: "a b#c" becomes "a%20b%23c". The ':' stays, which is why "1:x" fails again.
    const std::string encoded = encodeFragmentSet(ref);
    r = parseUrl(encoded);
    if (!r) return std::nullopt;
  }
  return resolveParsed(*r, *b);
}

bool isHttpUrl(std::string_view url) {
  const auto p = parseUrl(url);
  if (!p || !p->scheme || !p->authority) return false;
  std::string scheme = *p->scheme;
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  return !p->host().empty();
}

std::string urlScheme(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    // Only the text before the first ':' is checked here; what follows it has no influence.
    if (!isSchemeChar(url[i], i == 0)) return {};
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
  }
  return scheme;
}

bool isAbsoluteUrl(std::string_view url) {
  const size_t colon = url.find(':');
  // The scheme test comes first, so colon + 1 is only worked out for a colon that was found.
  // "mailto:" fails with 7 >= 7, as nothing follows.
  if (urlScheme(url).empty() || colon + 1 >= url.size()) return false;
  // Read as unsigned, bytes from 0x80 up pass; as negative chars they would count as control
  // characters.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

bool parsesAsUrl(std::string_view url) {
  if (url.empty()) return false;
  // Judges single characters and no structure: "a%zz" passes here although parseUrl refuses its
  // escape, and no scheme is asked for.
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
      case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::optional<std::string> urlOrigin(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i)
    if (!isSchemeChar(url[i], i == 0)) return std::nullopt;
  if (url.substr(colon, 3) != "://") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    // The host holds at least both brackets, so size() - 2 cannot wrap below zero. "[]" passes
    // this loop with nothing to check and is refused by the size test after it.
    for (char c : host.substr(1, host.size() - 2))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
    if (host.size() <= 2) return std::nullopt;
  } else {
    host = authority.substr(0, authority.find(':'));
    if (host.empty()) return std::nullopt;
    for (char c : host)
      if (!isHostChar(c)) return std::nullopt;
  }
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme + "://" + std::string(host);
}


}  // namespace plat
