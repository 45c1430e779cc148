// The settings the command line takes as "-key value" for one run: the
// service addresses and the test hooks, each the preference its row reads.
#pragma once

#include <vector>

#include "app/bridge/AppDelegate.h"

const std::vector<LaunchSetting>& launchSettings();
