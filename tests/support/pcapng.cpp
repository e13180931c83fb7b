/*
 * Builds a pcapng file in memory as a run of blocks and writes it out in one go. A section header
 * comes first, then one interface description, then one enhanced packet block per packet, since
 * packets refer to the interface by its index 0. Integers go out low byte first, whatever the
 * host's order, and the byte-order magic tells the reader so. The directed tshark run passes this
 * writer to the shared temporary-file helper.
 */
#include "pcapng.h"

#include <cstdio>

namespace quztest {

namespace {

void put32(std::vector<uint8_t> &b, uint32_t v)
{
  for (int i = 0; i < 4; i++)
    b.push_back((uint8_t)(v >> (8 * i)));
}

void put16(std::vector<uint8_t> &b, uint16_t v)
{
  b.push_back((uint8_t)v);
  b.push_back((uint8_t)(v >> 8));
}

// A block: type, total length, body (padded to 4 bytes), total length.
std::vector<uint8_t> block(uint32_t type, std::vector<uint8_t> body)
{
  while (body.size() % 4 != 0)
    body.push_back(0);
  std::vector<uint8_t> b;
  // The 12 covers the type and both copies of the length, so a 20-byte body gives 32. The body is
  // padded first, because the length counts the padding.
  uint32_t total = (uint32_t)body.size() + 12;
  put32(b, type);
  put32(b, total);
  b.insert(b.end(), body.begin(), body.end());
  put32(b, total);
  return b;
}

} // namespace

bool pcapng_write(const std::string &path, uint32_t linktype, PacketDirection dir,
                  const std::vector<Packet> &packets)
{
  std::vector<uint8_t> out, body;
  // Section header: byte-order magic, version 1.0, section length unknown.
  put32(body, 0x1A2B3C4D);
  put16(body, 1);
  put16(body, 0);
  put32(body, 0xFFFFFFFF);
  put32(body, 0xFFFFFFFF);
  std::vector<uint8_t> shb = block(0x0A0D0D0A, body);
  out.insert(out.end(), shb.begin(), shb.end());

  body.clear();
  put16(body, (uint16_t)linktype);
  put16(body, 0);
  put32(body, 65535);
  std::vector<uint8_t> idb = block(1, body);
  out.insert(out.end(), idb.begin(), idb.end());

  uint32_t secs = 1;
  for (const Packet &p : packets) {
    body.clear();
    put32(body, 0); // interface
    put32(body, 0); // time stamp, high and low (microseconds)
    // Packets are stamped one second apart, starting at second 1.
    put32(body, secs++ * 1000000u);
    put32(body, (uint32_t)p.size());
    put32(body, (uint32_t)p.size());
    body.insert(body.end(), p.begin(), p.end());
    // Options must start on a 4-byte boundary. The fields before the data take 20 bytes, so a
    // 5-byte packet grows the body from 25 to 28; the lengths above still say 5.
    while (body.size() % 4 != 0)
      body.push_back(0);
    put16(body, 2); // epb_flags: the direction in bits 0-1
    put16(body, 4);
    put32(body, (uint32_t)dir);
    put16(body, 0); // end of options
    put16(body, 0);
    std::vector<uint8_t> epb = block(6, body);
    out.insert(out.end(), epb.begin(), epb.end());
  }
  FILE *fp = fopen(path.c_str(), "wb");
  if (fp == nullptr)
    return false;
  bool ok = fwrite(out.data(), out.size(), 1, fp) == 1;
  return fclose(fp) == 0 && ok;
}

std::string tshark_run_directed(uint32_t linktype, PacketDirection dir, const std::vector<Packet> &packets,
                                const std::string &args)
{
  return tshark_read(
      "pcapng", [&](const std::string &path) { return pcapng_write(path, linktype, dir, packets); }, args);
}

} // namespace quztest
