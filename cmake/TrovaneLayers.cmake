# Which folder of src/ may use which (include its headers, link its
# libraries): one entry per folder that holds sources,
#   "<folder>: <folders it may use...>"
# and a folder may always use itself; an entry may also name a single header
# of another folder. The base layer uses nothing but the store's file names
# (a header free of dependencies); the store module uses the base layer; the
# subsystems both of these and never each other; the application wires them
# all. cmake/TrovaneDeps.cmake holds every folder to the table: at configure
# time (links) and in the layers_includes test (includes).
set(TROVANE_LAYERS
  "platform: store/StoreNames.h"
  "store: platform"
  "downloads: platform store"
  "subtitles: platform store"
  "playback/server: platform store"
  "playback/engine: platform store"
  "playback/player: platform store playback/engine playback/server"
  "playback/screen: platform store playback/player playback/engine"
  "app/updater: platform"
  "app/bridge: platform store"
  "app/shell: platform store app app/bridge app/updater playback/screen"
  "app/desktop: platform store app/bridge downloads subtitles playback/player"
  "app: platform store downloads subtitles playback/screen playback/player playback/engine playback/server
        app/updater app/bridge app/desktop app/shell")
