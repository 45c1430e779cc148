// libFuzzer target for the answers of the web translation endpoint (see
// trovane_fuzz): an answer gives a text or one of the two documented errors,
// never anything else. Aborts on any broken invariant.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "subtitles/records/SubRecords.h"
#include "subtitles/translation/Translator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    Translator::parseReply(body);
  } catch (const nlohmann::json::parse_error&) {
  } catch (const SubError&) {
  }
  return 0;
}
