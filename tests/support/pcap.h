/*
 * pcap.h - writes packets into a classic pcap file and lets Wireshark's
 * tshark decode them, so that our encoders are checked by a dissector
 * written by someone else.
 */
#ifndef QUZ_TEST_PCAP_H
#define QUZ_TEST_PCAP_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quztest {

using Packet = std::vector<uint8_t>;

constexpr uint32_t LINKTYPE_RAW = 101;   /* IPv4 or IPv6 without a link header */
constexpr uint32_t LINKTYPE_USER0 = 147; /* mapped to a dissector with -o uat:user_dlts */

/* Writes the packets into path; false when the file cannot be written. */
bool pcap_write(const std::string &path, uint32_t linktype, const std::vector<Packet> &packets);

/* An IPv4 UDP datagram from 127.0.0.1:sport to 127.0.0.1:dport. */
Packet udp_packet(uint16_t sport, uint16_t dport, const Packet &payload);

/* An IPv4 TCP segment (PSH, ACK) from 127.0.0.1:sport to 127.0.0.1:dport
 * with sequence number seq; the TCP checksum is left 0. */
Packet tcp_packet(uint16_t sport, uint16_t dport, uint32_t seq, const Packet &payload);

/* True when tshark can be run. */
bool have_tshark();

/* Makes a temporary file named after FORMAT ("pcap", "pcapng"), fills it
 * with write(path), runs "tshark -r FILE ARGS" and returns its standard
 * output without the final line break; the file is removed. Standard
 * error is dropped. */
std::string tshark_read(const std::string &format, const std::function<bool(const std::string &)> &write,
                        const std::string &args);

/* Writes the packets into a temporary pcap, runs "tshark -r FILE ARGS" and
 * returns its standard output without the final line break; the file is
 * removed. Standard error is dropped. */
std::string tshark_run(uint32_t linktype, const std::vector<Packet> &packets, const std::string &args);

} // namespace quztest

#endif
