// AAC audio pulled out of the stored MPEG-TS segments, the audio scratch folder, display splitting.
#include "subtitles/audio/SubtitleCore.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/Files.h"
#include "platform/Shared.h"
#include "subtitles/records/SubText.h"

namespace fs = std::filesystem;

namespace SubtitleCore {

// ---- Audio extraction -----------------------------------------------------------

namespace {

constexpr std::size_t kPacket = 188;
constexpr double kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};

// How much audio one segment may give: the time its audio timestamps (PTS, 90
// kHz) span, not what its frame headers claim (a 23-byte header can claim
// half a second, so a small hostile segment could claim hours).
// - A step from one timestamp to the next counts in full when it goes forward
//   by at most kLongestStep. Any other step (a splice, a reset, a forged jump)
//   vouches only for the audio between the two, up to kSlack.
// - The segment's last timestamp steps on to the next segment's first one when
//   that continues the stream; otherwise the audio after it counts up to kSlack.
// - kSlack more per segment covers rounding and audio ahead of its first timestamp.
// - Whatever the timestamps say, a segment gives at most kSecondsPerPacket per
//   transport packet of its audio stream: a conforming stream carries a
//   timestamp at least every 0.7 s, and each one starts a packet of its own.
// Frames past a segment's allowance are neither written nor counted, so the
// time map and the audio file agree; the debug log says how much a segment
// lost so.
constexpr double kSlack = 2.0;
constexpr double kLongestStep = 60.0;
constexpr double kSecondsPerPacket = 1.0;
constexpr double kPtsHz = 90000;
constexpr std::int64_t kPtsWrap = std::int64_t(1) << 33;
// How far into the next segment its first audio timestamp is looked for.
constexpr std::size_t kPeekBytes = 1 << 20;

// The header of the transport packet at `pkt`.
struct PacketHeader {
  int pid = 0;
  bool unitStart = false;
  std::size_t pay = 4;   // where the payload begins
  bool payload = false;  // the packet has a payload
};
PacketHeader packetHeader(const std::uint8_t* pkt) {
  PacketHeader h;
  h.pid = ((pkt[1] & 0x1F) << 8) | pkt[2];
  h.unitStart = pkt[1] & 0x40;
  if (pkt[3] & 0x20) h.pay += 1 + std::size_t(pkt[4]);
  h.payload = (pkt[3] & 0x10) && h.pay < kPacket;
  return h;
}

// The presentation timestamp of the PES header at the front of b[0, n), or nothing.
std::optional<std::int64_t> pesPts(const std::uint8_t* b, std::size_t n) {
  if (n < 14 || b[0] != 0 || b[1] != 0 || b[2] != 1 || !(b[7] & 0x80) || b[8] < 5) return std::nullopt;
  const std::uint8_t* t = b + 9;
  return (std::int64_t(t[0] & 0x0E) << 29) | (std::int64_t(t[1]) << 22) | (std::int64_t(t[2] & 0xFE) << 14) |
         (std::int64_t(t[3]) << 7) | (std::int64_t(t[4]) >> 1);
}

// Seconds from timestamp `a` on to `b` when `b` continues the stream (forward,
// at most kLongestStep, across the 33-bit wrap); 0 otherwise.
double forwardStep(std::int64_t a, std::int64_t b) {
  const double step = double(((b - a) % kPtsWrap + kPtsWrap) % kPtsWrap) / kPtsHz;
  return step <= kLongestStep ? step : 0;
}

struct Demuxer {
  // Across segments. Audio time is kept per run of one sample rate, so a rate
  // change never re-times the audio before it: earlier runs are closed into
  // `doneSeconds`, and the current run is samples / rate exactly.
  double rate = 0;        // rate of the last ADTS header with a known rate; 0: none yet
  double runSamples = 0;  // samples since the rate last changed (or since the start)
  double doneSeconds = 0;
  int pmtPid = -1;
  int audioPid = -1;
  // Per segment.
  bool inSync = false;
  std::vector<std::uint8_t> pes;
  std::vector<std::uint8_t> out;
  // A PES packet larger than kSpill is passed on in parts, so neither buffer
  // grows with a hostile segment: once its header is known good, what the
  // frame scan has passed moves to `out` early; a packet without a start code
  // (dropped whole at its end anyway) is not kept at all.
  static constexpr std::size_t kSpill = 1 << 20;
  bool pesCont = false;      // `pes` continues a packet whose header was handled
  bool pesDrop = false;      // the rest of the packet in progress is dropped
  bool scanOn = false;       // the frame scan of the packet in progress goes on
  std::size_t scanFrom = 0;  // where in `pes` the next frame header is due (may lie beyond it)
  // Per segment: what its timestamps and size allow (see kSlack).
  std::optional<std::int64_t> lastPts;  // the segment's latest audio timestamp
  double sincePts = 0;                  // audio written since then (or since the segment began)
  double vouched = 0;                   // audio the steps up to lastPts vouch for
  double ahead = 0;                     // the step from lastPts to the next timestamp, once known
  double written = 0;                   // audio written for the segment
  double dropped = 0;                   // audio its frames claim past the allowance
  double packets = 0;                   // transport packets of the audio stream
  // The PES packet in progress reached the allowance: its frames from `cutAt`
  // on are dropped (still counted into `dropped`).
  bool cut = false;
  std::size_t cutAt = 0;

  double audioTime() const { return doneSeconds + (rate > 0 ? runSamples / rate : 0); }

  // Never shrinks while a segment goes on.
  double allowance() const { return std::min(vouched + ahead + kSlack, packets * kSecondsPerPacket); }

  void beginSegment() {
    pes.clear();
    pes.reserve(64 * 1024);
    out.clear();
    lastPts.reset();
    sincePts = vouched = ahead = written = dropped = packets = 0;
  }

  // A PES packet with timestamp `pts` (or none) begins; the one before it ends.
  void pesStart(std::optional<std::int64_t> pts) {
    if (pts && lastPts) ahead = forwardStep(*lastPts, *pts);
    flush();
    if (!pts) return;
    vouched += ahead > 0 ? ahead : std::min(sincePts, kSlack);
    lastPts = pts;
    sincePts = ahead = 0;
  }

  // Ends the segment, whose audio continues into the next segment's first
  // timestamp `next` when that follows on; returns the segment's allowance.
  double endSegment(std::optional<std::int64_t> next) {
    if (next && lastPts) ahead = forwardStep(*lastPts, *next);
    flush();
    return allowance();
  }

  // The time a frame header claims: at its own rate, or at the rate in force
  // when its index is not in the table (the lowest one while none is known).
  double frameSeconds(unsigned sfi, unsigned blocks) const {
    const double r = sfi <= 12 ? kRates[sfi] : rate > 0 ? rate : kRates[12];
    return double(blocks + 1) * 1024.0 / r;
  }

  void countFrame(unsigned sfi, unsigned blocks) {
    if (sfi <= 12 && kRates[sfi] != rate) {
      if (rate > 0) {
        doneSeconds += runSamples / rate;
        runSamples = 0;
      }
      rate = kRates[sfi];
    }
    runSamples += double(blocks + 1) * 1024.0;
  }

  // Counts the ADTS frames whose 7-byte headers lie in `pes` from scanFrom on
  // (for the time map); returns where the next header is due. A missing sync
  // word or a frame length of 6 or less ends the packet's scan. The first
  // frame past the segment's allowance sets `cut` and `cutAt` (its start);
  // it and the packet's later frames are only added up in `dropped`.
  std::size_t scan() {
    const std::size_t n = pes.size();
    const std::uint8_t* b = pes.data();
    std::size_t pos = scanFrom;
    while (scanOn && pos + 7 <= n) {
      if (b[pos] != 0xFF || b[pos + 1] < 0xF0) {
        scanOn = false;
        break;
      }
      const unsigned sfi = (b[pos + 2] >> 2) & 0x0F, blocks = b[pos + 6] & 0x03;
      const double seconds = frameSeconds(sfi, blocks);
      if (!cut && written + seconds > allowance()) {
        cut = true;
        cutAt = pos;
      }
      if (cut) {
        dropped += seconds;
      } else {
        countFrame(sfi, blocks);
        written += seconds;
        sincePts += seconds;
      }
      std::size_t len = (std::size_t(b[pos + 3] & 0x03) << 11) | (std::size_t(b[pos + 4]) << 3) |
                        (std::size_t(b[pos + 5]) >> 5);
      if (len <= 6) {
        scanOn = false;
        break;
      }
      pos += len;
    }
    return pos;
  }

  // Start of the payload after a good PES header at the front of `pes`, or 0.
  std::size_t payloadStart() const {
    const std::size_t n = pes.size();
    if (n > 9 && pes[0] == 0 && pes[1] == 0 && pes[2] == 1) {
      std::size_t start = 9 + std::size_t(pes[8]);
      if (start < n) return start;
    }
    return 0;
  }

  // The end of what a scan of `pes` from `start` lets through: all of it, or
  // up to the first frame past the allowance (nothing once a part of the
  // packet passed on earlier was cut).
  std::size_t writeEnd(std::size_t start, bool wasCut, std::size_t whole) const {
    if (wasCut) return start;
    return cut ? cutAt : whole;
  }

  // Ends the PES packet in progress: its payload, from the end of its header
  // to its end (or to the first frame past the allowance), goes to the output
  // unchanged.
  void flush() {
    std::size_t start = 0;
    if (!pesDrop && !pesCont && (start = payloadStart()) != 0) {
      scanFrom = start;
      scanOn = true;
      cut = false;
    }
    if (!pesDrop && (pesCont || start != 0)) {
      const bool wasCut = cut;
      scan();
      const std::size_t end = writeEnd(start, wasCut, pes.size());
      out.insert(out.end(), pes.begin() + std::ptrdiff_t(start), pes.begin() + std::ptrdiff_t(end));
    }
    pes.clear();
    pesCont = pesDrop = cut = false;
  }

  void append(const std::uint8_t* from, const std::uint8_t* to) {
    if (pesDrop) return;
    pes.insert(pes.end(), from, to);
    if (pes.size() > kSpill) spill();
  }

  // Passes on the front of a large PES packet in progress (see kSpill).
  void spill() {
    std::size_t start = 0;
    if (!pesCont) {
      start = payloadStart();
      if (start == 0) {  // no start code: the whole packet will be dropped
        pesDrop = true;
        pes.clear();
        return;
      }
      scanFrom = start;
      scanOn = true;
      cut = false;
    }
    const bool wasCut = cut;
    std::size_t next = scan();
    // Keep the bytes from the next frame header on while the scan still needs them.
    std::size_t keep = scanOn ? std::min(next, pes.size()) : pes.size();
    out.insert(out.end(), pes.begin() + std::ptrdiff_t(start),
               pes.begin() + std::ptrdiff_t(writeEnd(start, wasCut, keep)));
    if (cut && !scanOn) {  // nothing more of this packet is written or counted
      pes.clear();
      pesDrop = true;
      return;
    }
    scanFrom = scanOn ? next - keep : 0;
    pes.erase(pes.begin(), pes.begin() + std::ptrdiff_t(keep));
    pesCont = true;
  }

  // Offset in the packet of the section after the pointer field at `pay`, or
  // 0 when the packet does not hold 12 bytes of it.
  static std::size_t section(const std::uint8_t* pkt, std::size_t pay) {
    std::size_t sec = pay + 1 + pkt[pay];
    return sec + 12 <= kPacket ? sec : 0;
  }

  void readPmt(const std::uint8_t* pkt, std::size_t pay) {
    std::size_t sec = section(pkt, pay);
    if (!sec) return;
    const std::uint8_t* t = pkt + sec;
    std::ptrdiff_t sectionLength = ((t[1] & 0x0F) << 8) | t[2];
    std::ptrdiff_t infoLength = ((t[10] & 0x0F) << 8) | t[11];
    // Entries end at the CRC or at the packet's end, whichever comes first.
    std::ptrdiff_t stop = std::min<std::ptrdiff_t>(3 + sectionLength - 4, std::ptrdiff_t(kPacket - sec));
    std::ptrdiff_t pos = 12 + infoLength;
    while (pos + 5 <= stop) {
      const std::uint8_t* e = t + pos;
      if (e[0] == 0x0F) {
        audioPid = ((e[1] & 0x1F) << 8) | e[2];
        return;
      }
      pos += 5 + (((e[3] & 0x0F) << 8) | e[4]);
    }
  }

  // Walks the transport packets of d[0, n) and returns where it stopped: the
  // start of an incomplete packet, or, unless `final`, of a packet whose sync
  // cannot be confirmed before more bytes arrive.
  std::size_t walk(const std::uint8_t* d, std::size_t n, bool final) {
    std::size_t p = 0;
    while (p + kPacket <= n) {
      // Resynchronise a byte at a time; a new sync position must be confirmed
      // by the next packet's sync byte (or the end of the data), so random
      // bytes of encrypted or non-TS segments are not read as tables.
      if (d[p] != 0x47) {
        inSync = false;
        ++p;
        continue;
      }
      if (!inSync && p + kPacket < n && d[p + kPacket] != 0x47) {
        ++p;
        continue;
      }
      if (!inSync && p + kPacket == n && !final) break;
      inSync = true;
      const std::uint8_t* pkt = d + p;
      const PacketHeader h = packetHeader(pkt);
      if (h.payload) {
        if (h.pid == 0 && h.unitStart) {
          if (std::size_t sec = section(pkt, h.pay)) pmtPid = ((pkt[sec + 10] & 0x1F) << 8) | pkt[sec + 11];
        } else if (h.pid == pmtPid && h.unitStart && audioPid == -1) {
          readPmt(pkt, h.pay);
        } else if (h.pid == audioPid) {
          ++packets;
          if (h.unitStart) pesStart(pesPts(pkt + h.pay, kPacket - h.pay));
          append(pkt + h.pay, pkt + kPacket);
        }
      }
      p += kPacket;
    }
    return p;
  }
};

void writeAll(int fd, const std::vector<std::uint8_t>& bytes, const fs::path& to) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw std::system_error(errno, std::generic_category(), to.string());
    done += std::size_t(w);
  }
}

struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

// Segment files are read in pieces smaller than extractSegment's output chunk:
// every page of the read buffer is zeroed and faulted in once per process, and
// a short-lived extraction process spent most of its time doing that for 4 MiB
// it never needed.
constexpr std::size_t kRead = 256 << 10;

// A segment file opened for reading, or -1 when it cannot be or is not a
// regular file (a link is not followed, and opening a FIFO does not block).
int openSegment(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The timestamp of the first PES packet on `pid` within the first kPeekBytes
// of a segment file, or nothing. `buf` is scratch space.
std::optional<std::int64_t> firstAudioPts(const fs::path& path, int pid, std::vector<std::uint8_t>& buf) {
  const int fd = openSegment(path);
  if (fd < 0) return std::nullopt;
  Closer closer{fd};
  if (buf.size() < kRead) buf.resize(kRead);
  std::size_t have = 0, total = 0;
  while (total < kPeekBytes) {
    const ssize_t r = ::read(fd, buf.data() + have, buf.size() - have);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    have += std::size_t(r);
    total += std::size_t(r);
    std::size_t p = 0;
    for (; p + kPacket <= have; p += kPacket) {
      while (p + kPacket <= have && buf[p] != 0x47) ++p;
      if (p + kPacket > have) break;
      const PacketHeader h = packetHeader(buf.data() + p);
      if (h.pid == pid && h.unitStart && h.payload) return pesPts(buf.data() + p + h.pay, kPacket - h.pay);
    }
    std::memmove(buf.data(), buf.data() + p, have - p);
    have -= p;
  }
  return std::nullopt;
}

// Walks one segment file through the demuxer in reads of kRead, so a huge or
// hostile file never has to fit in memory: output beyond a chunk goes to the
// audio file `outFd` at once. False when the file cannot be opened; a read
// error part-way ends the segment where it stopped.
bool extractSegment(const fs::path& path, Demuxer& dx, std::vector<std::uint8_t>& buf, int outFd,
                    const fs::path& to) {
  constexpr std::size_t kChunk = 4 << 20;
  const int fd = openSegment(path);
  if (fd < 0) return false;
  Closer closer{fd};
  if (buf.size() < kRead + 2 * kPacket) buf.resize(kRead + 2 * kPacket);
  // A segment file begins with a packet: a sync byte there needs no second one
  // to confirm it (a stray byte right after the first packet must not cost it).
  dx.inSync = true;
  std::size_t have = 0;
  bool end = false;
  while (true) {
    while (!end && have < buf.size()) {
      ssize_t r = ::read(fd, buf.data() + have, buf.size() - have);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        end = true;
        break;
      }
      have += std::size_t(r);
    }
    std::size_t used = dx.walk(buf.data(), have, end);
    if (dx.out.size() >= kChunk) {
      writeAll(outFd, dx.out, to);
      dx.out.clear();
    }
    if (end) break;
    std::memmove(buf.data(), buf.data() + used, have - used);
    have -= used;
  }
  return true;
}

}  // namespace

TimeMap demuxAAC(const fs::path& dir, const std::vector<Segment>& segs, double videoStart, const fs::path& to,
                 const std::function<void(double)>& progress) {
  if (segs.empty()) throw SubError(submsg::Message{submsg::Text::segmentListMissing, {}});

  // Replace whatever has the name (a link is removed, not followed), then
  // create the file afresh, refusing to follow or reuse anything put there.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT)
    throw std::system_error(errno, std::generic_category(), to.string());
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), to.string());
  Closer closer{fd};

  Demuxer dx;
  std::vector<std::uint8_t> readBuf;
  TimeMap map;
  map.audioStart.reserve(segs.size());
  map.videoStart.reserve(segs.size());
  double runningVideo = videoStart;
  const double n = double(segs.size());

  for (std::size_t i = 0; i < segs.size(); ++i) {
    map.audioStart.push_back(dx.audioTime());
    map.videoStart.push_back(runningVideo);
    runningVideo += segs[i].duration;

    // Names come from the playlist; only plain names inside the folder are read.
    if (!isPlainFileName(segs[i].name)) continue;
    dx.beginSegment();
    if (!extractSegment(dir / segs[i].name, dx, readBuf, fd, to)) continue;
    // The audio at the segment's end runs on to the next segment's first timestamp.
    std::optional<std::int64_t> next;
    if (dx.lastPts && i + 1 < segs.size() && isPlainFileName(segs[i + 1].name))
      next = firstAudioPts(dir / segs[i + 1].name, dx.audioPid, readBuf);
    map.audioLimit += dx.endSegment(next);
    writeAll(fd, dx.out, to);
    if (dx.dropped > 0) {
      // Once per segment: the title's subtitles would stop early without a word.
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.2f", dx.dropped);
      DebugHooks::log("subs " + dir.filename().string() + " audio of segment " + segs[i].name +
                      " cut where its timestamps end: " + seconds + " s dropped");
    }

    if (i % 20 == 0 && progress) progress(double(i + 1) / n);
  }

  if (dx.audioPid == -1) throw SubError(submsg::Message{submsg::Text::unsupportedAudio, {}});
  return map;
}

std::string sourceDigest(const fs::path& dir) {
  plat::Sha256 digest;
  const std::string playlist = plat::readFile(dir / store::kPlaylistFile).value_or("");
  digest.update(playlist);
  for (const Segment& seg : segments(playlist)) {
    struct stat st {};
    std::string entry = "\n" + seg.name;
    if (isPlainFileName(seg.name) && ::lstat((dir / seg.name).c_str(), &st) == 0)
      entry += " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec);
    digest.update(entry);
  }
  return digest.finishHex();
}

// ---- Scratch folder -------------------------------------------------------------

namespace {
constexpr std::string_view kScratchPrefix = "trovane-subs-";

fs::path scratchBase() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp");
}
}  // namespace

AudioScratch::AudioScratch() {
  // The owner's process id is part of the name, so a later start can tell the
  // folders of a process that is gone from those of one still running.
  std::string templ = (scratchBase() / (std::string(kScratchPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) throw std::system_error(errno, std::generic_category(), templ);
  dir_ = templ;  // mkdtemp makes it 0700
}

int AudioScratch::removeStale() {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(scratchBase(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, kScratchPrefix.size(), kScratchPrefix) != 0) continue;
    // "<prefix><pid>-XXXXXX": kept while that process runs.
    std::string_view rest = std::string_view(name).substr(kScratchPrefix.size());
    long long pid = 0;
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9')
      pid = pid * 10 + (rest[digits++] - '0');
    const bool named = digits > 0 && digits < rest.size() && rest[digits] == '-';
    if (named && pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM)) continue;
    // Only this user's own folders (not a link, not another user's).
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    std::error_code rec;
    if (fs::remove_all(it->path(), rec) > 0 && !rec) ++removed;
  }
  return removed;
}

AudioScratch::~AudioScratch() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

fs::path AudioScratch::audioFile(const std::string& id, double videoStart) const {
  long long whole = std::isfinite(videoStart) ? static_cast<long long>(std::trunc(videoStart)) : 0;
  std::string name = "subs-" + id + "-" + std::to_string(whole) + ".aac";
  // The identifier is checked by the caller; keep the name a plain file name regardless.
  if (!isPlainFileName(name)) name = "subs-audio-" + std::to_string(whole) + ".aac";
  return dir_ / name;
}

// ---- Display splitting ------------------------------------------------------------

std::vector<SubLine> splitForDisplay(const std::vector<SubLine>& lines) {
  constexpr std::size_t kLongest = 84;
  constexpr std::size_t kTarget = 80;
  std::vector<SubLine> out;
  out.reserve(lines.size());
  for (const SubLine& line : lines) {
    const std::size_t n = line.en ? subtext::length(*line.en) : 0;
    if (!line.en || n <= kLongest) {
      out.push_back(line);
      continue;
    }
    std::vector<std::string> words;
    std::string_view en = *line.en;
    for (std::size_t i = 0; i < en.size();) {
      std::size_t j = en.find(' ', i);
      if (j == std::string_view::npos) j = en.size();
      if (j > i) words.emplace_back(en.substr(i, j - i));
      i = j + 1;
    }
    const std::size_t p = (n + kTarget - 1) / kTarget;
    const std::size_t target = (n + p - 1) / p;

    std::vector<std::string> pieces;
    std::vector<std::size_t> lengths;
    std::string cur;
    std::size_t curLen = 0;
    for (const std::string& w : words) {
      std::size_t wl = subtext::length(w);
      if (!cur.empty() && curLen + 1 + wl > target) {
        pieces.push_back(std::move(cur));
        lengths.push_back(curLen);
        cur.clear();
        curLen = 0;
      }
      if (!cur.empty()) cur += ' ';
      cur += w;
      curLen = subtext::length(cur);
    }
    if (!cur.empty()) {
      pieces.push_back(std::move(cur));
      lengths.push_back(curLen);
    }
    std::size_t total = 0;
    for (std::size_t l : lengths) total += l;
    const double divisor = double(std::max<std::size_t>(total, 1));
    const double span = line.e - line.s;
    double start = line.s;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      SubLine piece;
      piece.s = start;
      piece.e = (k + 1 == pieces.size()) ? line.e : start + double(lengths[k]) * span / divisor;
      piece.t = line.t;
      piece.en = pieces[k];
      piece.zh = line.zh;
      start = piece.e;
      out.push_back(std::move(piece));
    }
  }
  return out;
}

}  // namespace SubtitleCore
