// libFuzzer target for playlist text from the network: the media playlist
// rewrite, the variant choice and the scanners they are built on. Aborts on
// any broken invariant (see trovane_fuzz).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "downloads/HlsText.h"
#include "downloads/HlsUrl.h"
#include "downloads/Planner.h"
#include "platform/Installed.h"
#include "platform/Url.h"
#include "platform/UserDefaults.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool plainLocalName(const std::string& s) {
  return !s.empty() && s.find('/') == std::string::npos && s.find('\n') == std::string::npos && s != "..";
}

// The planner reads its size cap from the preferences; none are stored here.
struct Prefs {
  plat::UserDefaults defaults{std::filesystem::path("/nonexistent/trovane-fuzz/prefs.json")};
  plat::InstallScope<plat::UserDefaults> installed{defaults};
};

void checkEntry(const DLEntry& e) {
  require(plainLocalName(e.local));
  const hls::RangedUrl r = hls::splitRange(e.remote);
  require(plat::isHttpUrl(r.url));
  if (r.range) require(r.range->first >= 0 && r.range->first <= r.range->second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Prefs prefs;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string base = "https://cdn.example.com/v/1/index.m3u8";

  try {
    const DLPlan plan = Planner::parseMedia(text, base);
    require(!plan.segments.empty());
    require(std::isfinite(plan.duration) && plan.duration >= 0);
    for (const DLEntry& e : plan.segments) checkEntry(e);
    for (const DLEntry& e : plan.aux) checkEntry(e);
    // Every line of the local playlist that is not a tag names a file of the plan.
    for (std::string_view line : hls::Lines(plan.localPlaylist)) {
      // A key line that ends encryption names no address at all.
      if (line.starts_with("#EXT-X-KEY") && !hls::attr(line, "URI")) require(!hls::hasAddressAttr(line));
      if (line.empty() || line[0] == '#') continue;
      bool known = false;
      for (const DLEntry& e : plan.segments) known = known || e.local == line;
      require(known);
    }
  } catch (const std::exception&) {
    // A refused playlist is a result too.
  }

  if (const auto best = Planner::bestVariant(text, base)) require(plat::isHttpUrl(*best));

  for (std::string_view raw : hls::Lines(text)) {
    const std::string_view line = hls::trimBlanks(raw);
    for (std::string_view name : {"URI", "BANDWIDTH", "BYTERANGE"}) {
      const auto value = hls::attr(line, name);
      if (hls::attrCount(line, name) == 0) require(!value);
      require(hls::attrCount(hls::removeAttr(line, name), name) == 0);
    }
    // No address is left after the rewrite, wherever "URI=" stands.
    const std::string local = hls::replaceUri(line, "key0.bin");
    for (size_t at = local.find("URI="); at != std::string::npos; at = local.find("URI=", at + 1))
      require(local.compare(at + 4, 10, "\"key0.bin\"") == 0);
    if (line.starts_with("#EXTINF:")) {
      const double seconds = hls::extinfSeconds(line.substr(8));
      require(std::isfinite(seconds) && seconds >= 0);
    }
    require(!hls::hasAddressAttr(hls::removeAddressAttrs(line, "#EXT-X-KEY:METHOD=NONE")));
    if (const auto r = hls::parseByteRange(line)) require(r->length > 0 && (!r->offset || *r->offset >= 0));
    if (const auto d = hls::parseDouble(line)) (void)*d;
    hls::parseInteger(line);
  }
  return 0;
}
