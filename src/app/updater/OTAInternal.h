// Pieces shared by the updater's state and install code.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

namespace OTA::detail {

// Held across every read-change-write of "state.json".
std::mutex& stateLock();

// A version name must be one plain folder name inside "ota" that is neither the
// state file nor hidden (names starting with "." are kept for temporary files).
// Checked at install time and on every name read back from "state.json".
bool validVersion(std::string_view v);

// Trial starts after which an unconfirmed version is rolled back.
inline constexpr std::int64_t kTrialStarts = 3;

}  // namespace OTA::detail
