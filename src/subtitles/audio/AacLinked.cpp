// FFmpeg's decoder, linked in, installed as the process's codec for as long as
// the program runs (tests and tools; the composition root installs its own
// over it).
#include "platform/Installed.h"
#include "subtitles/audio/AacCodec.h"

namespace {
audiodecode::LinkedCodec gLinked;
plat::InstallScope<audiodecode::Codec> gInstalled{gLinked};
}  // namespace
