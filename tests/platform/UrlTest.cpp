// The address helper: the strict parser and resolution, the http/https rule,
// origins for request headers and the loose checks, each by a table.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/Url.h"

namespace {
using Opt = std::optional<std::string>;
}

// A relative path replaces what follows the last slash of the base path, so "g" takes the place of
// "d;p" and the base query goes. "?y" keeps the path, and "#s" keeps the query as well. Surplus
// ".." steps stop at the root: "../../../g" climbs past both b and c and still gives "/g".
TEST(Url, ResolutionAgainstABase) {
  // The normal and abnormal examples of RFC 3986 section 5.4, and hostile forms.
  const std::string base = "http://a/b/c/d;p?q";
  struct Case {
    const char* ref;
    Opt want;
  };
  // Dot segments are removed by whole segments, parameters included: "g;x=1/../y" merges to
  // "/b/c/g;x=1/../y", and ".." then takes away "g;x=1", which leaves "/b/c/y".
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {"..", "http://a/b/"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"seg 1.ts", "http://a/b/c/seg%201.ts"},         // encoded once, then resolved
      {"a%zz.ts", "http://a/b/c/a%25zz.ts"},           // a broken escape is encoded as text
      {"x[1].ts", "http://a/b/c/x%5B1%5D.ts"},         // brackets only belong to a host
  };
  for (const auto& c : cases) EXPECT_EQ(plat::resolveUrl(c.ref, base), c.want) << c.ref;
  EXPECT_EQ(plat::resolveUrl("g", "relative/base"), std::nullopt);  // no absolute base
}

TEST(Url, WhatCountsAsAnAddress) {
  struct Case {
    const char* url;
    bool http;       // isHttpUrl: requested at all
    bool absolute;   // isAbsoluteUrl: stored form
    bool parses;     // parsesAsUrl: handed-over form
    const char* scheme;
  };
  const Case cases[] = {
      {"https://h/x", true, true, true, "https"},
      {"HTTP://h:80/x", true, true, true, "http"},
      {"http://user:pw@h/x?q#f", true, true, true, "http"},
      {"http://[::1]:8080/x", true, true, true, "http"},
      {"http:///nohost", false, true, true, "http"},
      {"http:nohost", false, true, true, "http"},
      {"file:///etc/passwd", false, true, true, "file"},
      {"ftp://h/x", false, true, true, "ftp"},
      {"data:text/plain,abc", false, true, true, "data"},
      {"javascript:alert(1)", false, true, true, "javascript"},
      {"https://h/a b", false, false, false, "https"},
      {"https://h/a|b", false, true, false, "https"},
      {"https://h/%zz", false, true, true, "https"},
      {"https://h/\xC3\xA9", false, true, false, "https"},
      {"https://h/a\r\nHost: x", false, false, false, "https"},
      {"1http://h/", false, false, true, ""},
      {"/relative", false, false, true, ""},
      {"h:", false, false, true, "h"},
      {"", false, false, false, ""},
      {"not a url", false, false, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plat::isHttpUrl(c.url), c.http) << c.url;
    EXPECT_EQ(plat::isAbsoluteUrl(c.url), c.absolute) << c.url;
    EXPECT_EQ(plat::parsesAsUrl(c.url), c.parses) << c.url;
    EXPECT_EQ(plat::urlScheme(c.url), c.scheme) << c.url;
  }
}

TEST(Url, OriginsKeepOnlyWhatAHostCanHold) {
  struct Case {
    const char* url;
    Opt origin;
  };
  // A host with a space or line break gives no origin at all, not a shortened one, because a line
  // break inside a header value would begin a new header line. Brackets must hold an IPv6 address,
  // so "[zz]" and "[]" give none either.
  const Case cases[] = {
      {"https://Site.example/watch?v=1", "https://Site.example"},
      {"HTTPS://site.example:8443/x", "https://site.example"},
      {"https://user:pw@site.example/", "https://site.example"},
      {"http://[2001:db8::1]:80/", "http://[2001:db8::1]"},
      {"https://site.example", "https://site.example"},
      {"https://bad host/", std::nullopt},
      {"https://a\r\nX: y/", std::nullopt},
      {"https://[zz]/", std::nullopt},
      {"https://[]/", std::nullopt},
      {"https:///path", std::nullopt},
      {"site.example/x", std::nullopt},
      {"mailto:a@b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::urlOrigin(c.url), c.origin) << c.url;
}
