// Prints the native module's methods and events as the host page reads them
// ({"name", "methods", "events"}), for the start benchmark's peer.
#include <cstdio>

#include "app/bridge/QVNative.h"

int main() {
  bridge::Json d = {{"name", bridge::QVNative::kName},
                    {"methods", bridge::QVNative::describeMethods()},
                    {"events", bridge::QVNative::supportedEvents()}};
  std::puts(d.dump().c_str());
  return 0;
}
