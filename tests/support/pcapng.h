/*
 * pcapng.h - packets with a direction for tshark. Some dissectors read a
 * message type by its direction (the GSM SMS TPDU tells SMS-SUBMIT from
 * SMS-SUBMIT-REPORT only so), which a classic pcap cannot carry; a pcapng
 * enhanced packet block can.
 */
#ifndef QUZ_TEST_PCAPNG_H
#define QUZ_TEST_PCAPNG_H

#include <cstdint>
#include <string>
#include <vector>

#include "pcap.h"

namespace quztest {

/* Direction of a packet as the capturing node saw it. */
enum class PacketDirection : uint32_t { Inbound = 1, Outbound = 2 };

/* Writes the packets into a pcapng file with one interface of linktype,
 * each marked with dir; false when the file cannot be written. */
bool pcapng_write(const std::string &path, uint32_t linktype, PacketDirection dir,
                  const std::vector<Packet> &packets);

/* tshark_run over a temporary pcapng whose packets carry dir. */
std::string tshark_run_directed(uint32_t linktype, PacketDirection dir, const std::vector<Packet> &packets,
                                const std::string &args);

} // namespace quztest

#endif
