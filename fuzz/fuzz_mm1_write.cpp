// MM1 PDUs we write, read back by our own decoder: an entry built out of
// the bytes (message type, transaction id kept as a header field,
// subject, priority, addresses, body) is encoded, and the PDU must decode
// with the same type, transaction id, subject, priority and body.
#include "fuzz_support.h"
#include "connector.h"

#include <cstring>

#include "mms.h"
#include "queuetype.h"

namespace {

// Printable text of up to most bytes: the fields here are text strings.
// Without '"': our reader takes a text that begins with one for a quoted
// string and drops the quotes.
std::string take_text(quzfuzz::Reader &r, size_t most)
{
  size_t n = r.byte() % (most + 1);
  std::string out;
  for (size_t i = 0; i < n && r.left > 0; i++) {
    char ch = (char)(0x20 + r.byte() % 0x5F);
    out += ch == '"' ? '\'' : ch;
  }
  return out;
}

std::string opt(QE *qe, int key)
{
  int len = 0;
  const char *v = qe_option_get2(qe, key, &len);
  return v != nullptr ? std::string(v, (size_t)len) : std::string();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  yrp_init_options();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  quzfuzz::start_engine();
  if (size > 8192)
    return 0;
  quzfuzz::Reader r(data, size);
  static const int types[] = {MMS_TYPE_SEND_REQ,       MMS_TYPE_SEND_CONF,    MMS_TYPE_NOTIFICATION_IND,
                              MMS_TYPE_NOTIFYRESP_IND, MMS_TYPE_RETRIEVE_CONF, MMS_TYPE_ACKNOWLEDGE_IND,
                              MMS_TYPE_DELIVERY_IND};
  int settings = r.byte();
  int type = types[settings % 7];
  const bool sendlike = type == MMS_TYPE_SEND_REQ || type == MMS_TYPE_RETRIEVE_CONF;

  QE *qe = qe_create();
  qe_setid(qe, (int64_t)(uint32_t)r.int32() + 1, nullptr);
  qe_option_addint(qe, YRP_KEY_MSGSUBTYPE, type);
  std::string transaction;
  if (settings & 0x08) {
    // A transaction id kept from an earlier PDU, as the decoder keeps it.
    transaction = take_text(r, 40);
    std::string field = std::string(1, '\x98') + transaction + std::string(1, '\0');
    qe_option_add2(qe, YRP_KEY_HEADER, field.data(), (int)field.size());
  } else {
    transaction = qe_id_s(qe);
  }
  std::string subject = take_text(r, 60);
  if (settings & 0x10)
    qe_option_add2(qe, YRP_KEY_SUBJECT, subject.data(), (int)subject.size());
  int priority = r.byte() % 3;
  qe_option_addint(qe, YRP_KEY_PRIORITY, priority);
  std::string from = take_text(r, 30), to = take_text(r, 30);
  std::string body;
  if (settings & 0x20) {
    size_t n = r.int16() & 0x3FF;
    for (size_t i = 0; i < n && r.left > 0; i++)
      body += (char)r.byte();
    qe_option_add2(qe, YRP_KEY_MESSAGE, body.data(), (int)body.size());
  }

  quzfuzz::Buf pdu;
  FUZZ_CHECK(mms_encode(&pdu, nullptr, qe, nullptr, from.c_str(), to.c_str()) == 0);
  std::string bytes = pdu.str();
  QE *back = qe_create();
  int status = 0;
  quzfuzz::Buf text;
  mms_t *mms = mms_decode(back, bytes.data(), (int)bytes.size(), &status, &text);
  back->mms = mms;
  FUZZ_CHECK(mms != nullptr);
  FUZZ_CHECK(status == MMS_RESPSTATUS_OK);
  FUZZ_CHECK(mms->messagetype == type);
  FUZZ_CHECK(mms->transactionid != nullptr && transaction == mms->transactionid);
  // Subject and priority are read only where the message type has them.
  if ((settings & 0x10) && (sendlike || type == MMS_TYPE_NOTIFICATION_IND))
    FUZZ_CHECK(opt(back, YRP_KEY_SUBJECT) == subject);
  if (sendlike) {
    static const int codes[] = {0x81, 0x82, 0x80};
    FUZZ_CHECK(mms->priority == codes[priority]);
    if (settings & 0x20)
      FUZZ_CHECK(opt(back, YRP_KEY_MESSAGE) == body);
  }
  qe_free0(back);
  qe_free0(qe);
  return 0;
}
