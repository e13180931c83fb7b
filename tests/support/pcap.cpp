/*
 * Writes packets held in memory to a pcap file and returns what tshark prints about it.
 * udp_packet() and tcp_packet() wrap a payload in a loopback IPv4 packet without a link-layer
 * header, so they need a link type for raw IP. tshark_run() passes pcap_write() to tshark_read(),
 * which also takes writers of other formats and removes its temporary file before returning. A
 * failed setup comes back as a message in place of the output.
 */
#include "pcap.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace quztest {

// Numbers go out in the byte order of the host, which readers detect from the magic. On a
// little-endian host the version word is stored as major 2, then minor 4.
bool pcap_write(const std::string &path, uint32_t linktype, const std::vector<Packet> &packets)
{
  FILE *fp = fopen(path.c_str(), "wb");
  if (fp == nullptr)
    return false;
  /* magic, version 2.4, zone, accuracy, snap length, link type */
  const uint32_t header[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, linktype};
  bool ok = fwrite(header, sizeof header, 1, fp) == 1;
  uint32_t secs = 1;
  for (const Packet &p : packets) {
    // Packets are one second apart, starting at 1. The captured and the original length are equal,
    // as nothing is cut off.
    const uint32_t rec[] = {secs++, 0, (uint32_t)p.size(), (uint32_t)p.size()};
    ok = ok && fwrite(rec, sizeof rec, 1, fp) == 1;
    // fwrite() returns 0 for a size of 0, so an empty packet must not count as a failure.
    ok = ok && (p.empty() || fwrite(p.data(), p.size(), 1, fp) == 1);
  }
  // fclose() comes first so that the file is closed after a failed write too, and its own result
  // catches errors in flushing.
  return fclose(fp) == 0 && ok;
}

namespace {

/* The IPv4 header, with its checksum, of a packet of TOTAL bytes from
 * 127.0.0.1 to 127.0.0.1 carrying protocol PROTO; FLAGS is the byte that
 * holds Don't Fragment. */
Packet ipv4_header(size_t total, uint8_t flags, uint8_t proto)
{
  Packet p = {0x45, 0x00, (uint8_t)(total >> 8), (uint8_t)total, 0x00, 0x01, flags, 0x00, 64, proto, 0, 0,
              127, 0, 0, 1, 127, 0, 0, 1};
  // The checksum bytes are still 0 while the words are added. Carries are folded back in before
  // inverting: 28 bytes of UDP with flags 0 sum to 0x18330, fold to 0x8331 and give 0x7cce.
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2)
    sum += (uint32_t)(p[i] << 8 | p[i + 1]);
  while (sum > 0xFFFF)
    sum = (sum & 0xFFFF) + (sum >> 16);
  p[10] = (uint8_t)(~sum >> 8);
  p[11] = (uint8_t)~sum;
  return p;
}

} // namespace

Packet udp_packet(uint16_t sport, uint16_t dport, const Packet &payload)
{
  // The UDP length counts its own 8 header bytes, so a 4-byte payload gives 12.
  size_t udplen = 8 + payload.size();
  Packet p = ipv4_header(20 + udplen, 0x00, 17);
  /* UDP over IPv4 may leave its checksum 0 (not computed). */
  const uint8_t udp[] = {(uint8_t)(sport >> 8), (uint8_t)sport, (uint8_t)(dport >> 8), (uint8_t)dport,
                         (uint8_t)(udplen >> 8), (uint8_t)udplen, 0, 0};
  // Room made first: GCC 12 otherwise warns (wrongly) about the copy
  // inside the vector's growth path.
  p.reserve(p.size() + sizeof udp + payload.size());
  p.insert(p.end(), udp, udp + sizeof udp);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

Packet tcp_packet(uint16_t sport, uint16_t dport, uint32_t seq, const Packet &payload)
{
  Packet p = ipv4_header(20 + 20 + payload.size(), 0x40, 6);
  // A data segment with PSH and ACK set, acknowledging 1; 0x50 states a header of five 32-bit
  // words, the 20 bytes counted above. The checksum is left 0.
  const uint8_t tcp[] = {(uint8_t)(sport >> 8), (uint8_t)sport, (uint8_t)(dport >> 8), (uint8_t)dport,
                         (uint8_t)(seq >> 24),  (uint8_t)(seq >> 16), (uint8_t)(seq >> 8), (uint8_t)seq,
                         0, 0, 0, 1, 0x50, 0x18, 0xff, 0xff, 0, 0, 0, 0};
  p.reserve(p.size() + sizeof tcp + payload.size());
  p.insert(p.end(), tcp, tcp + sizeof tcp);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

bool have_tshark()
{
  return system("tshark -v >/dev/null 2>&1") == 0;
}

std::string tshark_read(const std::string &format, const std::function<bool(const std::string &)> &write,
                        const std::string &args)
{
  std::string path = "/tmp/quz_" + format + "_XXXXXX";
  // mkstemp() replaces the X's in the string itself and creates the file; the descriptor is not
  // needed, since write opens the path again.
  int fd = mkstemp(path.data());
  if (fd < 0)
    return "mkstemp failed";
  close(fd);
  if (!write(path)) {
    unlink(path.c_str());
    return format + " write failed";
  }
  // args reaches the shell as it stands, so a caller has to quote a filter containing blanks.
  std::string cmd = "tshark -r " + std::string(path) + " " + args + " 2>/dev/null";
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char line[4096];
    while (fgets(line, sizeof line, p))
      out += line;
    pclose(p);
  }
  unlink(path.c_str());
  // Without the trailing line ends, a one-line answer can be compared directly.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

std::string tshark_run(uint32_t linktype, const std::vector<Packet> &packets, const std::string &args)
{
  return tshark_read("pcap", [&](const std::string &path) { return pcap_write(path, linktype, packets); }, args);
}

} // namespace quztest
