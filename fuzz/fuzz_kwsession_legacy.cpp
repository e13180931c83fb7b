// Legacy keyword-session spool files from arbitrary bytes: the lines are
// read into a session, the session is written back in the same "key:
// value" form (numbers with or without the blank after the colon, as the
// first input byte says) and read again to the same addresses, times,
// balancing flag, user, connectors and options.
#include "fuzz_support.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "kwsession.h"
#include "routing.h"
#include "xlog.h"
#include "yrp.h"

namespace {

// Three connectors the "out" lines may name; their records are never
// looked into, only told apart.
connector_t *fake_connectors[3];
const char *const kNames[3] = {"A", "B", "C"};

connector_t *getbyname(const char *name)
{
  for (int i = 0; i < 3; i++)
    if (strcmp(name, kNames[i]) == 0)
      return fake_connectors[i];
  return nullptr;
}

const char *getname(const connector_t *c)
{
  for (int i = 0; i < 3; i++)
    if (c == fake_connectors[i])
      return kNames[i];
  return "";
}

const routing_calls_t kCalls = {.getbyname = getbyname, .getname = getname};

kwsession_t *read_text(const std::string &text)
{
  FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  if (fp == nullptr)
    return nullptr;
  kwsession_t *s = kwsession_read(fp);
  fclose(fp);
  return s;
}

// The session in the spool file's form.
std::string write_text(const kwsession_t *s, bool blank)
{
  const char *sep = blank ? ": " : ":";
  std::string out;
  out += "sourceaddr: " + quzfuzz::bytes(&s->sourceaddr) + "\n";
  out += "destaddr: " + quzfuzz::bytes(&s->destaddr) + "\n";
  out += std::string("expires") + sep + std::to_string((long long)s->expires) + "\n";
  out += std::string("lifetime") + sep + std::to_string(s->lifetime) + "\n";
  out += std::string("lb") + sep + std::to_string(s->target->lb) + "\n";
  if (s->target->username.len > 0)
    out += "username: " + quzfuzz::bytes(&s->target->username) + "\n";
  for (int i = 0; i < pbuf_size(s->target->outs); i++)
    out += std::string("out: ") + getname(static_cast<connector_t *>(pbuf_getat(s->target->outs, i))) + "\n";
  for (int i = 0; s->target->options != nullptr && i < pbuf_size(s->target->options); i++) {
    auto *o = static_cast<const yrp_option_t *>(pbuf_getat(s->target->options, i));
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (size_t k = 0; k < o->vbuf.len; k++) {
      hex += digits[(unsigned char)o->vbuf.ptr[k] >> 4];
      hex += digits[(unsigned char)o->vbuf.ptr[k] & 15];
    }
    out += "set: " + std::to_string(o->key) + ":" + hex + "\n";
  }
  return out;
}

std::string options_of(const kwsession_t *s)
{
  std::string out;
  for (int i = 0; s->target->options != nullptr && i < pbuf_size(s->target->options); i++) {
    auto *o = static_cast<const yrp_option_t *>(pbuf_getat(s->target->options, i));
    out += std::to_string(o->key) + "=" + quzfuzz::bytes(&o->vbuf) + ";";
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  xloglevel = -1;
  yrp_init_options();
  static char records[3][64];
  for (int i = 0; i < 3; i++)
    fake_connectors[i] = reinterpret_cast<connector_t *>(records[i]);
  routing_set_calls(&kCalls);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > 8192)
    return 0;
  bool blank = (data[0] & 1) != 0;
  kwsession_t *first = read_text(quzfuzz::text(data + 1, size - 1));
  FUZZ_CHECK(first != nullptr && first->target != nullptr);
  for (const vbuf_t *v : {&first->sourceaddr, &first->destaddr, &first->target->username})
    FUZZ_CHECK(quzfuzz::bytes(v).find('\n') == std::string::npos);

  // A NUL ends a value where it stands, even after a CR the line end would
  // have dropped; such lines are read, but have no form to write back.
  if (memchr(data + 1, 0, size - 1) != nullptr) {
    kwsession_free2(first, 0);
    return 0;
  }
  std::string text = write_text(first, blank);
  kwsession_t *again = read_text(text);
  FUZZ_CHECK(again != nullptr);
  FUZZ_CHECK(quzfuzz::bytes(&again->sourceaddr) == quzfuzz::bytes(&first->sourceaddr));
  FUZZ_CHECK(quzfuzz::bytes(&again->destaddr) == quzfuzz::bytes(&first->destaddr));
  FUZZ_CHECK(again->expires == first->expires);
  FUZZ_CHECK(again->lifetime == first->lifetime);
  FUZZ_CHECK(again->target->lb == first->target->lb);
  FUZZ_CHECK(quzfuzz::bytes(&again->target->username) == quzfuzz::bytes(&first->target->username));
  FUZZ_CHECK(pbuf_size(again->target->outs) == pbuf_size(first->target->outs));
  FUZZ_CHECK(options_of(again) == options_of(first));
  kwsession_free2(again, 0);
  kwsession_free2(first, 0);
  return 0;
}
