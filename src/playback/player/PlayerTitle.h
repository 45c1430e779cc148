// What the player knows of one title of the library: the library store's
// title record, which the application fills from the download records (the
// player never sees those). Only done titles are offered as the next one.
#pragma once

#include "store/Title.h"

namespace player {

using Title = store::Title;

}  // namespace player
