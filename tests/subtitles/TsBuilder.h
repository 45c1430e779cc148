// Builds small MPEG-TS byte streams for demuxer tests: program tables, PES
// packets split over transport packets, ADTS frames and the odd broken byte.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tsbuild {

// One ADTS frame: a 7-byte header (no CRC) and `payload` filler bytes.
inline std::string adtsFrame(int sfi, int blocks, int payload, char fill = 'a') {
  int len = 7 + payload;
  std::string f(7, '\0');
  f[0] = char(0xFF);
  f[1] = char(0xF1);
  f[2] = char((1 << 6) | ((sfi & 0x0F) << 2) | 0);  // AAC LC, channel config 2 (high bit 0)
  f[3] = char((2 << 6) | ((len >> 11) & 0x03));
  f[4] = char((len >> 3) & 0xFF);
  f[5] = char(((len & 7) << 5) | 0x1F);
  f[6] = char(0xFC | (blocks & 0x03));
  f.append(std::size_t(payload), fill);
  return f;
}

class Ts {
 public:
  std::string bytes;

  // One 188-byte packet; a payload shorter than 184 bytes is padded with an
  // adaptation field.
  void packet(int pid, bool unitStart, const std::string& payload) {
    std::string p(4, '\0');
    p[0] = 0x47;
    p[1] = char((unitStart ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    p[2] = char(pid & 0xFF);
    std::size_t room = 184;
    if (payload.size() < room) {
      std::size_t afLen = room - payload.size() - 1;  // adaptation_field_length
      p[3] = char(0x30 | (cc_[pid & 0x1FFF]++ & 0x0F));
      p += char(afLen);
      if (afLen > 0) {
        p += char(0x00);
        p.append(afLen - 1, char(0xFF));
      }
    } else {
      p[3] = char(0x10 | (cc_[pid & 0x1FFF]++ & 0x0F));
    }
    p += payload.substr(0, 184);
    bytes += p;
  }

  // A packet with an adaptation field filling it wholly (payload flag off).
  void adaptationOnly(int pid) {
    std::string p(4, '\0');
    p[0] = 0x47;
    p[1] = char((pid >> 8) & 0x1F);
    p[2] = char(pid & 0xFF);
    p[3] = char(0x20);
    p += char(183);
    p += char(0x00);
    p.append(182, char(0xFF));
    bytes += p;
  }

  void pat(int pmtPid, int program = 1) {
    std::string s;
    s += char(0x00);  // table id
    std::string body;
    body += char(0x00), body += char(0x01);  // transport stream id
    body += char(0xC1), body += char(0x00), body += char(0x00);
    body += char(program >> 8), body += char(program & 0xFF);
    body += char(0xE0 | (pmtPid >> 8)), body += char(pmtPid & 0xFF);
    int len = int(body.size()) + 4;
    s += char(0xB0 | (len >> 8)), s += char(len & 0xFF);
    s += body;
    s += std::string(4, '\0');  // CRC (not checked)
    packet(0, true, std::string(1, '\0') + s);
  }

  // streams: (stream type, elementary PID)
  void pmt(int pmtPid, const std::vector<std::pair<int, int>>& streams, int pcrPid = 0x100) {
    std::string body;
    body += char(0x00), body += char(0x01);  // program number
    body += char(0xC1), body += char(0x00), body += char(0x00);
    body += char(0xE0 | (pcrPid >> 8)), body += char(pcrPid & 0xFF);
    body += char(0xF0), body += char(0x00);  // program_info_length 0
    for (auto [type, pid] : streams) {
      body += char(type);
      body += char(0xE0 | (pid >> 8)), body += char(pid & 0xFF);
      body += char(0xF0), body += char(0x00);
    }
    std::string s;
    s += char(0x02);
    int len = int(body.size()) + 4;
    s += char(0xB0 | (len >> 8)), s += char(len & 0xFF);
    s += body;
    s += std::string(4, '\0');
    packet(pmtPid, true, std::string(1, '\0') + s);
  }

  // A PES packet of `es` with timestamp `pts` (90 kHz), over as many packets as it takes.
  void pes(int pid, const std::string& es, std::int64_t pts = 0) {
    std::string h;
    h += char(0), h += char(0), h += char(1), h += char(0xC0);
    std::size_t len = es.size() + 8;
    h += char(len > 0xFFFF ? 0 : (len >> 8)), h += char(len > 0xFFFF ? 0 : (len & 0xFF));
    h += char(0x80), h += char(0x80), h += char(5);
    h += char(0x21 | ((pts >> 29) & 0x0E));
    h += char((pts >> 22) & 0xFF);
    h += char(((pts >> 14) & 0xFE) | 1);
    h += char((pts >> 7) & 0xFF);
    h += char(((pts << 1) & 0xFE) | 1);
    raw(pid, h + es);
  }

  // Bytes over packets of `pid`, the first with payload-unit-start.
  void raw(int pid, const std::string& data, bool unitStart = true) {
    for (std::size_t off = 0; off < data.size() || off == 0; off += 184) {
      packet(pid, unitStart && off == 0, data.substr(off, 184));
      if (data.empty()) break;
    }
  }

 private:
  int cc_[8192] = {};
};

// The ADTS bytes of `frames` frames at sampling-frequency index `sfi`.
inline std::string frames(int count, int sfi, int payload = 40, char fill = 'a') {
  std::string s;
  for (int i = 0; i < count; ++i) s += adtsFrame(sfi, 0, payload, char(fill + (i % 20)));
  return s;
}

}  // namespace tsbuild
