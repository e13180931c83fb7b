/*
 * parse_message.cpp - body templates: a message text split into options
 * by a template of keywords.
 *
 * The template is a sequence of keywords of the own protocol, each a run
 * of letters and digits followed by one separator character (the last
 * keyword may have none). Each keyword takes a field of the message up to
 * its separator; MESSAGE takes the rest and ends the parse. A KEYWORD
 * field stays at the front of the message text, fields of other keywords
 * are cut out of it, so "KEYWORD MESSAGE" over "INFO please call" gives
 * KEYWORD "INFO" and MESSAGE "INFO please call".
 */
#include "textrules.h"
#include "scoped.h"
#include "xlog.h"
#include "xstring.h"

#include <cctype>
#include <cstring>

namespace {

constexpr int kMaxKeyword = 256; /* letters and digits kept of a template keyword */
constexpr int kNoSeparator = -1;

bool is_stop(unsigned char c, int separator, int charset)
{
  if (separator != kNoSeparator && c == (unsigned char)separator)
    return true;
  if (charset == CHARCODE_LATIN1) {
    if (iscntrl(c))
      return true;
    if (separator == ' ' && isspace(c))
      return true;
  } else if (charset == CHARCODE_GSM7) {
    if (separator == ' ' && c == '\n')
      return true;
  }
  return false;
}

} // namespace

extern "C" {

void parse_message(yrp_oh_t *oh, const char *model, const char *message, int messagelen,
                   int kwmaxlen, int charset)
{
  if (oh == nullptr || model == nullptr || message == nullptr)
    return;
  if (messagelen < 0)
    messagelen = (int)strlen(message);
  stack_vbuf<256> accumulated;
  int pos = 0;
  const char *t = model;
  while (*t != '\0') {
    char keyword[kMaxKeyword + 1];
    int klen = 0;
    for (; isalnum((unsigned char)*t); t++)
      if (klen < kMaxKeyword)
        keyword[klen++] = *t;
    keyword[klen] = '\0';
    int separator = kNoSeparator;
    if (*t != '\0')
      separator = (unsigned char)*t++;
    xlog(XF_GENERAL + XL_DEBUG, "parse_message: keyword=`%s'\n", keyword);

    yrp_kwh_t *kwh = klen > 0 ? yrp_getkwh(keyword) : nullptr;
    if (kwh == nullptr)
      continue;
    if (kwh->key == YRP_KEY_MESSAGE) {
      int rest = messagelen - pos;
      vbuf_append2(accumulated, message + pos, rest);
      if (rest > 0) {
        xlog(XF_GENERAL + XL_DEBUG, "parse_message: message=<%.*s> len=%d\n",
             vbuf_length(accumulated), accumulated.c_str(), vbuf_length(accumulated));
        yrp_option_addbuf(oh, YRP_KEY_MESSAGE, accumulated);
      }
      return;
    }

    int start = pos;
    while (pos < messagelen && !is_stop((unsigned char)message[pos], separator, charset))
      pos++;
    int flen = pos - start;
    bool stopped = pos < messagelen;
    char stop = stopped ? message[pos] : '\0';
    if (stopped)
      pos++; // the stop character belongs to no field

    if (kwh->key == YRP_KEY_KEYWORD) {
      int kl = kwmaxlen >= 0 && flen > kwmaxlen ? kwmaxlen : flen;
      xlog(XF_GENERAL + XL_DEBUG, "%s: kw=<%.*s> kwmaxlen=%d\n", __func__, kl, message + start,
           kwmaxlen);
      yrp_option_add2(oh, YRP_KEY_KEYWORD, message + start, kl);
      vbuf_append2(accumulated, message + start, kl);
      if (stopped)
        vbuf_appendbyte(accumulated, stop);
    } else if (kwh->key != YRP_KEY_ORIGIN) {
      stack_vbuf<256> value;
      xstrcharset2(message + start, flen, charset, CHARCODE_LATIN1, value);
      yrp_option_addbuf(oh, kwh->key, value);
    }
  }
}

} // extern "C"
