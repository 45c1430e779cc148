// Pieces shared by the updater's state and install code.
#pragma once

#include <mutex>

namespace OTA::detail {

// Held across every read-change-write of "state.json".
std::mutex& stateLock();

}  // namespace OTA::detail
