# Which folder of src/ may use which (include its headers, link its
# libraries): one entry per folder that holds sources,
#   "<folder>: <folders it may use...>"
# and a folder may always use itself; an entry may also name a single header
# of another folder. cmake/TrovaneDeps.cmake holds every folder to the table:
# at configure time (links) and in the layers_includes test (includes).
#
# - The base layer uses nothing above it (what it needs of the layers above,
#   such as where the debug log goes, the application hands in as it
#   starts); the store module uses the base layer.
# - The subsystems (downloads, subtitles, playback) use both and never each
#   other. Inside playback each library builds on the ones below it, never
#   the other way: the screen on the player and the engine it draws, the
#   player on the engine and the file server (behind the player's server
#   port), the engine and the server on nothing of playback. Inside subtitles
#   every library builds on the records; recognition on the audio too; the
#   pipeline on all of them.
# - The application's libraries use no subsystem's internals: the updater
#   and the bridge none at all; the shell reaches the subsystems through the
#   root's services (it fits its window as the player's windows do); the
#   desktop services implement the subsystems' ports (downloads, subtitles,
#   the player's). Only the composition root (app) wires everything.
set(TROVANE_LAYERS
  "platform:"
  "store: platform"
  "downloads: platform store"
  "subtitles/records: platform store"
  "subtitles/audio: platform store subtitles/records"
  "subtitles/recognition: platform store subtitles/records subtitles/audio"
  "subtitles/translation: platform store subtitles/records"
  "subtitles/sharing: platform store subtitles/records"
  "subtitles/pipeline: platform store subtitles/records subtitles/audio subtitles/recognition subtitles/translation
                       subtitles/sharing"
  "playback/server: platform store"
  "playback/engine: platform store"
  "playback/player: platform store playback/engine playback/server"
  "playback/screen: platform store playback/player playback/engine"
  "app/updater: platform"
  "app/bridge: platform store"
  "app/shell: platform store app app/bridge app/updater playback/screen"
  "app/desktop: platform store app/bridge downloads subtitles/pipeline subtitles/recognition playback/player"
  "app: platform store downloads subtitles/records subtitles/audio subtitles/recognition subtitles/translation
        subtitles/sharing subtitles/pipeline playback/screen playback/player playback/engine playback/server
        app/updater app/bridge app/desktop app/shell")
