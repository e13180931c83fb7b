/*
 * md5.cpp - MD5 and HMAC-MD5.
 *
 * The context keeps the bit count, the four state words and a partial
 * 64-byte block; MD5Update runs the compression on every complete block
 * and MD5Final pads with 0x80, zeros and the little-endian bit count.
 */
#include "md5.h"

#include <cstring>

namespace {

// The count n must stay within 1 to 31, since a shift by 32 would be undefined; the amounts used
// here run from 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_le(const unsigned char *p)
{
  // Each byte is widened before shifting, because a byte of 0x80 or more shifted left by 24 as a
  // plain int would overflow. Assembling by bytes also makes the result independent of host byte
  // order and alignment.
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline void store_le(unsigned char *p, uint32_t v)
{
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Updates only its first argument. Callers rotate the order of a, b, c and d from step to step
// instead of moving values between the variables, so the steps can't be reordered.
#define STEP(f, a, b, c, d, x, s, ac) (a) = (b) + rotl((a) + f((b), (c), (d)) + (x) + (ac), (s))

/* The compression function over one 64-byte block. */
void transform(uint32_t state[4], const unsigned char block[64])
{
  uint32_t x[16];
  for (int k = 0; k < 16; k++)
    x[k] = load_le(block + 4 * k);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
  STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
  STEP(F, c, d, a, b, x[2], 17, 0x242070db);
  STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
  STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
  STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
  STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
  STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
  STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
  STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
  STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
  STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
  STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
  STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
  STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
  STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

  // Each round takes all sixteen words once in its own order. Here the index grows by 5 modulo 16
  // (1, 6, 11, 0), in the next round by 3 from 5, and in the last by 7 from 0.
  STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
  STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
  STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
  STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
  STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
  STEP(G, d, a, b, c, x[10], 9, 0x02441453);
  STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
  STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
  STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
  STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
  STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
  STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
  STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
  STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
  STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
  STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

  STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
  STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
  STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
  STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
  STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
  STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
  STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
  STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
  STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
  STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
  STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
  STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
  STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
  STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
  STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
  STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

  STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
  STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
  STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
  STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
  STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
  STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
  STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
  STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
  STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
  STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
  STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
  STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
  STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
  STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
  STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
  STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

  // The working copies are added to the old state, not stored over it, so each block's result
  // chains on the previous one.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef STEP

} // namespace

extern "C" {

// Must run before the first MD5Update, and again before a context is reused after MD5Final.
void MD5Init(MD5_CTX *ctx)
{
  if (ctx == nullptr)
    return;
  ctx->i[0] = ctx->i[1] = 0;
  ctx->buf[0] = 0x67452301;
  ctx->buf[1] = 0xefcdab89;
  ctx->buf[2] = 0x98badcfe;
  ctx->buf[3] = 0x10325476;
  memset(ctx->in, 0, sizeof ctx->in);
  memset(ctx->digest, 0, sizeof ctx->digest);
}

void MD5Update(MD5_CTX *ctx, const unsigned char *inBuf, unsigned int inLen)
{
  if (ctx == nullptr || inBuf == nullptr || inLen == 0)
    return;
  // Bytes waiting in the partial block, taken before the count changes: after 70 bytes the count
  // is 560 bits, giving 70 & 63 = 6.
  unsigned used = (ctx->i[0] >> 3) & 0x3F;
  uint32_t bits = inLen << 3;
  // A sum smaller than what was added means the low word wrapped, so one is carried into the high
  // word.
  if ((ctx->i[0] += bits) < bits)
    ctx->i[1]++;
  // Adds the three bits that the shift by 3 pushed out: for a length of 0x20000000, bits is 0 and
  // this adds 1.
  ctx->i[1] += inLen >> 29;

  if (used > 0) {
    unsigned room = 64 - used;
    if (inLen < room) {
      memcpy(ctx->in + used, inBuf, inLen);
      return;
    }
    memcpy(ctx->in + used, inBuf, room);
    transform(ctx->buf, ctx->in);
    inBuf += room;
    inLen -= room;
  }
  // Whole blocks are compressed straight from the caller's buffer; only the remainder, under 64
  // bytes, is copied into the context.
  for (; inLen >= 64; inBuf += 64, inLen -= 64)
    transform(ctx->buf, inBuf);
  memcpy(ctx->in, inBuf, inLen);
}

void MD5Final(unsigned char *hash, MD5_CTX *ctx)
{
  if (ctx == nullptr)
    return;
  // The length is saved before padding, because MD5Update counts the padding bytes too.
  unsigned char count[8];
  store_le(count, ctx->i[0]);
  store_le(count + 4, ctx->i[1]);
  unsigned used = (ctx->i[0] >> 3) & 0x3F;
  static const unsigned char padding[64] = {0x80};
  // Pads to 56 modulo 64 so that the 8 count bytes complete a block. With 3 bytes waiting it adds
  // 53; with 60 it adds 60, spilling into a second block.
  MD5Update(ctx, padding, used < 56 ? 56 - used : 120 - used);
  MD5Update(ctx, count, 8);
  for (int k = 0; k < 4; k++)
    store_le(ctx->digest + 4 * k, ctx->buf[k]);
  if (hash != nullptr)
    memcpy(hash, ctx->digest, 16);
}

void hmac_md5(const unsigned char *text, int text_len, const unsigned char *key, int key_len,
              unsigned char *digest)
{
  if (digest == nullptr)
    return;
  // Declared outside the branch below because key may point to it until the pads are built.
  unsigned char keyhash[16];
  if (key == nullptr || key_len < 0)
    key_len = 0;
  // A key of exactly 64 bytes is used as it is; from 65 bytes its 16-byte digest takes its place.
  if (key_len > 64) {
    MD5_CTX kctx;
    MD5Init(&kctx);
    MD5Update(&kctx, key, (unsigned)key_len);
    MD5Final(keyhash, &kctx);
    key = keyhash;
    key_len = 16;
  }
  unsigned char ipad[64] = {0}, opad[64] = {0};
  if (key_len > 0) {
    memcpy(ipad, key, (size_t)key_len);
    memcpy(opad, key, (size_t)key_len);
  }
  // Covers all 64 bytes, so the zeros after a short key become pad bytes too.
  for (int k = 0; k < 64; k++) {
    ipad[k] ^= 0x36;
    opad[k] ^= 0x5c;
  }
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, ipad, 64);
  // A null or empty text is hashed as an empty message.
  if (text != nullptr && text_len > 0)
    MD5Update(&ctx, text, (unsigned)text_len);
  unsigned char inner[16];
  MD5Final(inner, &ctx);
  MD5Init(&ctx);
  MD5Update(&ctx, opad, 64);
  MD5Update(&ctx, inner, 16);
  MD5Final(digest, &ctx);
}

} // extern "C"
