/*
 * masquerade.cpp - reversible scrambling of digit strings with a key.
 *
 * The key (at most 5 characters; missing characters count as 0) gives a
 * rotation r (its first character AND 31) and a 32-bit mask x (its second
 * to fifth characters, the second in the lowest byte, each sign-extended
 * as a signed byte before the bytes are combined by OR). Every chunk of 9
 * input characters is read as a number v and written as the 10 digits of
 * (v rotated left by r) XOR x; one digit before the last chunk's 10 gives
 * that chunk's length, so the reverse can restore its leading zeros.
 * n input characters give 10 * ceil(n / 9) + 1 output characters.
 */
#include "textrules.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kMaxKey = 5;
constexpr int kChunk = 9;   /* input characters per chunk */
constexpr int kBlock = 10;  /* output digits per chunk */

struct masq_key {
  unsigned r;
  uint32_t x;
};

bool read_key(const char *key, masq_key *k)
{
  const char *s = key != nullptr ? key : "";
  size_t n = strlen(s);
  if (n > (size_t)kMaxKey)
    return false;
  char c[kMaxKey] = {};
  memcpy(c, s, n);
  k->r = (unsigned)(unsigned char)c[0] & 31u;
  k->x = 0;
  for (int i = 1; i < kMaxKey; i++)
    k->x |= (uint32_t)(int32_t)(int8_t)c[i] << (8 * (i - 1));
  return true;
}

uint32_t rotl(uint32_t v, unsigned r) { return r == 0 ? v : (v << r) | (v >> (32 - r)); }
uint32_t rotr(uint32_t v, unsigned r) { return r == 0 ? v : (v >> r) | (v << (32 - r)); }

/* Reads a decimal number from at most len characters: leading blanks and a
 * sign are accepted, reading stops at the first non-digit. False without a
 * digit. The value is taken modulo 2^32, as an unsigned 32-bit number. */
bool read_number(const char *p, int len, uint32_t *value)
{
  int i = 0;
  while (i < len && (p[i] == ' ' || p[i] == '\t' || p[i] == '\n' || p[i] == '\r' ||
                     p[i] == '\f' || p[i] == '\v'))
    i++;
  bool negative = false;
  if (i < len && (p[i] == '+' || p[i] == '-'))
    negative = p[i++] == '-';
  uint64_t v = 0;
  int digits = 0;
  for (; i < len && p[i] >= '0' && p[i] <= '9'; i++, digits++)
    v = v * 10 + (uint64_t)(p[i] - '0');
  if (digits == 0)
    return false;
  *value = negative ? (uint32_t)(0u - (uint32_t)v) : (uint32_t)v;
  return true;
}

} // namespace

extern "C" {

int masquerade(const char *key, const char *in, int inlen, char *out, unsigned *outlen)
{
  masq_key k;
  if (!read_key(key, &k))
    return -1;
  unsigned room = outlen != nullptr ? *outlen : 0;
  unsigned written = 0;
  for (int pos = 0; in != nullptr && pos < inlen; pos += kChunk) {
    int n = inlen - pos < kChunk ? inlen - pos : kChunk;
    bool last = pos + n >= inlen;
    uint32_t v;
    if (!read_number(in + pos, n, &v)) {
      if (outlen != nullptr)
        *outlen = written;
      return -2;
    }
    unsigned need = (unsigned)kBlock + (last ? 1u : 0u);
    if (out == nullptr || room - written < need) {
      if (outlen != nullptr)
        *outlen = written;
      return -3;
    }
    char block[kBlock + 2];
    int len = last ? snprintf(block, sizeof block, "%d%010u", n, rotl(v, k.r) ^ k.x)
                   : snprintf(block, sizeof block, "%010u", rotl(v, k.r) ^ k.x);
    memcpy(out + written, block, (size_t)len);
    written += (unsigned)len;
  }
  if (outlen != nullptr)
    *outlen = written;
  return 0;
}

int demasquerade(const char *key, const char *in, int inlen, char *out, unsigned *outlen)
{
  masq_key k;
  if (!read_key(key, &k))
    return -1;
  unsigned room = outlen != nullptr ? *outlen : 0;
  unsigned written = 0;
  int rc = 0;
  for (int pos = 0; in != nullptr && pos < inlen; pos += kBlock) {
    int digits = kChunk;
    if (inlen - pos <= kBlock + 1) {
      // The last block carries the length of the chunk it came from.
      if (in[pos] < '0' || in[pos] > '9') {
        rc = -2;
        break;
      }
      digits = in[pos] - '0';
      pos++;
    }
    int n = inlen - pos < kBlock ? inlen - pos : kBlock;
    uint32_t v;
    if (!read_number(in + pos, n, &v)) {
      rc = -2;
      break;
    }
    char chunk[16];
    int len = snprintf(chunk, sizeof chunk, "%0*u", digits, rotr(v ^ k.x, k.r));
    if (out == nullptr || room - written < (unsigned)len) {
      rc = -2;
      break;
    }
    memcpy(out + written, chunk, (size_t)len);
    written += (unsigned)len;
  }
  if (outlen != nullptr)
    *outlen = written;
  return rc;
}

} // extern "C"
