// Receipt texts we write for applications, from entries built out of the
// bytes: every text format, decimal and hexadecimal ids and errors, any
// status, dates and receipt text. The text is at most 255 characters and
// begins with the whole id when the id fits; a text that was not cut is
// read back by our own receipt reader to the same id and status word.
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connector_record.h"
#include "connector.h"
#include "dlrtype.h"
#include "queuetype.h"
#include "smpp.h"

namespace {

// The entry's id: up to 80 bytes of the input, without NUL (a C string).
std::string take_text(quzfuzz::Reader &r, size_t most)
{
  size_t n = r.byte() % (most + 1);
  std::string out;
  for (size_t i = 0; i < n && r.left > 0; i++) {
    char ch = (char)r.byte();
    if (ch != '\0')
      out += ch;
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  yrp_init_options();
  smpp_initialize_regexps();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  quzfuzz::start_engine();
  if (size > 4096)
    return 0;
  quzfuzz::Reader r(data, size);
  // A connector record of our own: the writer reads only its text format
  // and two flags (an unset flag lock is not taken).
  connector_t c{};
  connectorchild_t cc{};
  cc.connector = &c;
  int settings = r.byte();
  c.dlr_text_format = settings & 7;
  if (settings & 0x08)
    c.flags |= CONNF_HEXID;
  if (settings & 0x10)
    c.flags2 |= CONNF2_DLR_ERR_HEX;

  QE *qe = qe_create();
  std::string id = take_text(r, 240);
  bool has_id = (settings & 0x20) == 0;
  if (has_id)
    qe_option_add(qe, YRP_KEY_MESSAGEIDIN, id.c_str());
  int status = r.byte() % 14;
  qe_option_addint(qe, YRP_KEY_STATUS, status);
  if (settings & 0x40)
    qe_option_addint(qe, YRP_KEY_BUFFEREDSTATUS, r.int32());
  qe_option_addint(qe, YRP_KEY_MESSAGE_ERROR, r.int16());
  // Times within the years a calendar can show.
  auto when = [&] { return (int64_t)((uint32_t)r.int32() % 4102444800u); };
  qe_option_addtime(qe, YRP_KEY_STARTSECS, when());
  if (settings & 0x80)
    qe_option_addtime(qe, YRP_KEY_SUBMITTS, when());
  qe_option_addtime(qe, YRP_KEY_DONETS, when());
  std::string text = take_text(r, 40);
  qe_option_add(qe, YRP_KEY_SMPP_DLR_TEXT, text.c_str());

  quzfuzz::Buf out;
  int n = smpp_build_dlr_text(&cc, qe, &out);
  std::string written = out.str();
  FUZZ_CHECK(n == (int)written.size());
  FUZZ_CHECK(written.size() <= 255);
  FUZZ_CHECK(written.compare(0, 3, "id:") == 0);

  std::string shown;
  if (has_id) {
    if (c.flags & CONNF_HEXID) {
      char hex[32];
      snprintf(hex, sizeof hex, "%lX", strtoul(id.c_str(), nullptr, 0));
      shown = hex;
    } else {
      shown = id;
    }
  }
  // The whole id, unless the 255-character cut falls inside it.
  if (3 + shown.size() < 255)
    FUZZ_CHECK(written.compare(3, shown.size() + 1, shown + " ") == 0);

  // Read back: an uncut text whose id and receipt text hold no blank or
  // line end has our id and the status word the writer chose.
  bool plain = shown.find_first_of(" \t\r\n") == std::string::npos &&
               text.find_first_of("\r\n") == std::string::npos;
  if (written.size() < 255 && plain) {
    dlrinfo_t *info = dlrinfo_create();
    info->mess = written.data();
    info->messlen = (int)written.size();
    int recognised = smpp_handle_dlr_body_normal(nullptr, info);
    FUZZ_CHECK(recognised == 1);
    FUZZ_CHECK(quzfuzz::bytes(&info->keyword) == shown);
    FUZZ_CHECK(quzfuzz::bytes(&info->statustext) == smpp_statustextfromyrp(status));
    info->mess = nullptr;
    dlrinfo_free(info);
  }
  qe_free2(qe, 0);
  return 0;
}
