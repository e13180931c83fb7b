/*
 * gsm_pdu_peer.h - SMS PDUs read and built by the npm package "node-pdu"
 * (tests/support/gsm_pdu.js), the independent peer of the TPDU codec and
 * the GSM modem driver.
 */
#ifndef QUZ_TEST_GSM_PDU_PEER_H
#define QUZ_TEST_GSM_PDU_PEER_H

#include <string>
#include <vector>

namespace quztest {

/* What node-pdu read from one PDU. */
struct PduInfo {
  bool ok = false;
  std::string error;
  std::string kind;    // "submit" or "deliver"
  std::string address; // destination of a submit, originator of a deliver
  int ton = -1;
  int dcs = -1;
  std::string text;    // UTF-8
  std::string sca;     // service-centre address, "" when none
  int concat_ref = -1; // concatenation header, -1 when none
  int segments = -1;
  int current = -1;
};

/* Each PDU (hex, service-centre address first) as node-pdu reads it. */
std::vector<PduInfo> node_pdu_parse(const std::string &source_dir, const std::vector<std::string> &pdus);
/* The SMS-DELIVER PDUs node-pdu builds for a sender (digits, or text for
 * an alphanumeric one) and a UTF-8 text: one per part. */
std::vector<std::string> node_pdu_deliver(const std::string &source_dir, const std::string &from,
                                          const std::string &text);

} // namespace quztest

#endif
