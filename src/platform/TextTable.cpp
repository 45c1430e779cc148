// Filling a text's slots with its values.
#include "platform/TextTable.h"

namespace plat {

std::string fillSlots(std::string_view pattern, const std::vector<std::string>& values) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
      const auto k = static_cast<std::size_t>(pattern[i + 1] - '1');
      // With one value, "%2" gives k = 1, which is not below the size 1: the '%' is copied as
      // plain text and the '2' follows on the next turn.
      if (k < values.size()) {
        out += values[k];
        ++i;
        continue;
      }
    }
    out += pattern[i];
  }
  return out;
}

}  // namespace plat
