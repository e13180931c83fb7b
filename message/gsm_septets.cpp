/*
 * gsm_septets.cpp - GSM 7-bit septet packing and unpacking, in hexadecimal
 * text (as modems in PDU mode speak it) or in raw octets.
 *
 * Septets go least significant bit first into octets that fill from their
 * least significant bit; optional zero fill bits come first (behind a user
 * data header, so that the text starts on a septet boundary). The codec
 * needs nothing but the buffers it is given, so it lives below the
 * drivers: the modem and TPDU code packs and unpacks user data with it,
 * and an entry's alphanumeric address is printed in its packed form.
 *
 * The unpackers take both the input length and the output capacity and
 * refuse septets that run past either; nothing beyond a buffer is read or
 * written.
 */
#include "gsm.h"

#include <cctype>
#include <cstring>

#include "vbuftype.h"
#include "xlog.h"

namespace {

// The octet being filled by xsetbit and where its output goes: hex text
// (hex != nullptr) or raw octets.
struct BitSink {
  char *hex = nullptr;
  unsigned char *raw = nullptr;
  int written = 0;   // octets stored
  unsigned acc = 0;  // bits of the octet being filled
  int nbits = 0;
};

void store_octet(BitSink &s)
{
  if (s.hex != nullptr)
    memcpy(s.hex + 2 * s.written, vbuf_hex[s.acc & 0xFF], 2);
  else
    s.raw[s.written] = (unsigned char)s.acc;
  s.written++;
  s.acc = 0;
  s.nbits = 0;
}

// Sets the next bit of the octet being filled and stores a full octet;
// flag 2 only flushes a partly filled octet.
void xsetbit(BitSink &s, int bit, int flag)
{
  if (flag == 2) {
    if (s.nbits > 0)
      store_octet(s);
    return;
  }
  s.acc |= (unsigned)(bit & 1) << s.nbits;
  if (++s.nbits == 8)
    store_octet(s);
}

int pack(const char *in, int len, int fill, BitSink &s)
{
  for (int i = 0; i < fill; i++)
    xsetbit(s, 0, 0);
  for (int i = 0; i < len; i++) {
    unsigned c = (unsigned char)in[i] & 0x7F;
    for (int b = 0; b < 7; b++)
      xsetbit(s, (int)(c >> b) & 1, 0);
  }
  xsetbit(s, 0, 2);
  return s.written;
}

// Next bit n (counted from the start) of hex text; the caller has checked
// that the octet is there.
int getbit(const char *hex, long n)
{
  return (get_octet_val(hex + 2 * (n / 8)) >> (n % 8)) & 1;
}

int getbit2(const unsigned char *raw, long n)
{
  return (raw[n / 8] >> (n % 8)) & 1;
}

template <typename Bit> int unpack(Bit bit, long avail_octets, char *out, int outsize, int count, int fill)
{
  if (out == nullptr || outsize < 1)
    return -1;
  out[0] = '\0';
  if (count <= 0)
    return 0;
  if (fill < 0 || count >= outsize || GSM_PACKED_OCTETS((long)count, (long)fill) > avail_octets)
    return -1;
  long n = fill;
  for (int i = 0; i < count; i++) {
    int c = 0;
    for (int b = 0; b < 7; b++)
      c |= bit(n++) << b;
    out[i] = (char)c;
  }
  out[count] = '\0';
  return count;
}

} // namespace

extern "C" {

int gsm_encode(const char *in, char *out, int len, int fill)
{
  if (out == nullptr)
    return 0;
  out[0] = '\0';
  if (in == nullptr || len < 0 || fill < 0)
    return 0;
  BitSink s;
  s.hex = out;
  int octets = pack(in, len, fill, s);
  out[2 * octets] = '\0';
  return (7 * len + fill + 3) / 4;
}

int gsm_encode2(const char *in, unsigned char *out, int len, int fill)
{
  if (in == nullptr || out == nullptr || len < 0 || fill < 0)
    return 0;
  BitSink s;
  s.raw = out;
  return pack(in, len, fill, s);
}

int gsm_decode(const char *in, int inlen, char *out, int outsize, int count, int fill)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: msglen=%d, align=%d\n", __func__, count, fill);
  if (in == nullptr || inlen < 0)
    inlen = 0;
  return unpack([in](long n) { return getbit(in, n); }, inlen / 2, out, outsize, count, fill);
}

int gsm_decode2(const unsigned char *in, int inlen, char *out, int outsize, int count, int fill)
{
  if (in == nullptr || inlen < 0)
    inlen = 0;
  return unpack([in](long n) { return getbit2(in, n); }, inlen, out, outsize, count, fill);
}

int get_octet_val(const char *p)
{
  auto digit = [](char c) {
    return isdigit((unsigned char)c) ? c - '0' : toupper((unsigned char)c) - 55;
  };
  return digit(p[0]) * 16 + digit(p[1]);
}

} // extern "C"
