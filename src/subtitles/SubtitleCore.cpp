// AAC audio pulled out of the stored MPEG-TS segments, the audio scratch folder, display splitting.
#include "subtitles/SubtitleCore.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/Files.h"
#include "platform/Shared.h"
#include "subtitles/SubText.h"

namespace fs = std::filesystem;

namespace SubtitleCore {

// ---- Audio extraction -----------------------------------------------------------

namespace {

constexpr std::size_t kPacket = 188;
constexpr double kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};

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
  bool pesDrop = false;      // the packet in progress has no start code
  bool scanOn = false;       // the frame scan of the packet in progress goes on
  std::size_t scanFrom = 0;  // where in `pes` the next frame header is due (may lie beyond it)

  double audioTime() const { return doneSeconds + (rate > 0 ? runSamples / rate : 0); }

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
  // (for the time map only); returns where the next header is due. A missing
  // sync word or a frame length of 6 or less ends the packet's scan.
  std::size_t scan() {
    const std::size_t n = pes.size();
    const std::uint8_t* b = pes.data();
    std::size_t pos = scanFrom;
    while (scanOn && pos + 7 <= n) {
      if (b[pos] != 0xFF || b[pos + 1] < 0xF0) {
        scanOn = false;
        break;
      }
      countFrame((b[pos + 2] >> 2) & 0x0F, b[pos + 6] & 0x03);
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

  // Ends the PES packet in progress: its payload, from the end of its header
  // to its end, goes to the output unchanged.
  void flush() {
    std::size_t start = 0;
    if (!pesDrop && !pesCont && (start = payloadStart()) != 0) {
      scanFrom = start;
      scanOn = true;
    }
    if (!pesDrop && (pesCont || start != 0)) {
      scan();
      out.insert(out.end(), pes.begin() + std::ptrdiff_t(start), pes.end());
    }
    pes.clear();
    pesCont = pesDrop = false;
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
    }
    std::size_t next = scan();
    // Keep the bytes from the next frame header on while the scan still needs them.
    std::size_t keep = scanOn ? std::min(next, pes.size()) : pes.size();
    out.insert(out.end(), pes.begin() + std::ptrdiff_t(start), pes.begin() + std::ptrdiff_t(keep));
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
      int pid = ((pkt[1] & 0x1F) << 8) | pkt[2];
      bool unitStart = pkt[1] & 0x40;
      std::size_t pay = 4;
      if (pkt[3] & 0x20) pay += 1 + std::size_t(pkt[4]);
      if ((pkt[3] & 0x10) && pay < kPacket) {
        if (pid == 0 && unitStart) {
          if (std::size_t sec = section(pkt, pay)) pmtPid = ((pkt[sec + 10] & 0x1F) << 8) | pkt[sec + 11];
        } else if (pid == pmtPid && unitStart && audioPid == -1) {
          readPmt(pkt, pay);
        } else if (pid == audioPid) {
          if (unitStart) flush();
          append(pkt + pay, pkt + kPacket);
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

// Walks one segment file through the demuxer in reads of 256 KiB, so a
// huge or hostile file never has to fit in memory: output beyond a chunk goes
// to the audio file `outFd` at once. False when the file cannot be opened; a read
// error part-way ends the segment where it stopped.
bool extractSegment(const fs::path& path, Demuxer& dx, std::vector<std::uint8_t>& buf, int outFd,
                    const fs::path& to) {
  constexpr std::size_t kChunk = 4 << 20;
  // Reads are smaller than the output chunk: every page of the read buffer is
  // zeroed and faulted in once per process, and a short-lived extraction
  // process spent most of its time doing that for 4 MiB it never needed.
  constexpr std::size_t kRead = 256 << 10;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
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
  if (segs.empty()) throw SubError(L("找不到分片列表 (index.m3u8)", "Segment list not found (index.m3u8)"));

  // Replace whatever has the name (a link is removed, not followed), then
  // create the file afresh, refusing to follow or reuse anything put there.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT)
    throw std::system_error(errno, std::generic_category(), to.string());
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), to.string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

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
    dx.pes.clear();
    dx.pes.reserve(64 * 1024);
    dx.out.clear();
    if (!extractSegment(dir / segs[i].name, dx, readBuf, fd, to)) continue;
    dx.flush();
    writeAll(fd, dx.out, to);

    if (i % 20 == 0 && progress) progress(double(i + 1) / n);
  }

  if (dx.audioPid == -1) throw SubError(L("这部片的音轨格式不支持（不是 AAC）", "Unsupported audio format (not AAC)"));
  return map;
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
