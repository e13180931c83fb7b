// MD5 (RFC 1321 test suite) and HMAC-MD5 (RFC 2104 and RFC 2202 vectors),
// cross-checked against OpenSSL on random data.
#include <gtest/gtest.h>

#include "hex.h"
#include "md5.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <random>
#include <string>

namespace {

using quztest::hex;

std::string md5(const std::string &s)
{
  // Init, one update over the whole input, then final; the hex text of the 16 output bytes is what
  // the tests compare.
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const unsigned char *>(s.data()), (unsigned)s.size());
  unsigned char d[16];
  MD5Final(d, &ctx);
  // MD5Final must leave the same 16 bytes in the context's own digest field as in the caller's
  // buffer; every call of this helper checks both.
  EXPECT_EQ(memcmp(d, ctx.digest, 16), 0);
  return hex(d, 16);
}

std::string hmac(const std::string &key, const std::string &text)
{
  unsigned char d[16];
  // hmac_md5 takes the text before the key, the reverse of this helper's parameters. Swapping the
  // pairs would still compile but give another digest.
  hmac_md5(reinterpret_cast<const unsigned char *>(text.data()), (int)text.size(),
           reinterpret_cast<const unsigned char *>(key.data()), (int)key.size(), d);
  return hex(d, 16);
}

TEST(Md5, Rfc1321Suite)
{
  struct {
    std::string in;
    const char *digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(md5(c.in), c.digest) << c.in;
}

TEST(Md5, PiecewiseUpdatesAndOpenSslAgree)
{
  std::mt19937 rng(3);
  // MD5 appends one byte and an 8-byte length, then fills up to 64-byte blocks. 55 bytes fit one
  // block exactly (55 + 1 + 8 = 64), while 56 need a second; 119 and 120 repeat that edge one
  // block later.
  for (size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u, 100000u}) {
    std::string data;
    for (size_t k = 0; k < len; k++)
      data.push_back((char)(rng() & 0xFF));
    unsigned char ref[16];
    unsigned int rlen = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), ref, &rlen, EVP_md5(), nullptr), 1);

    // Feed in uneven pieces.
    MD5_CTX ctx;
    MD5Init(&ctx);
    size_t pos = 0;
    while (pos < len) {
      // Pieces of 1 to 97 bytes start and end anywhere within a block and can span a whole one.
      // The minimum keeps the last piece inside the data; for length 0 the loop makes no update at
      // all.
      size_t n = std::min<size_t>(len - pos, 1 + rng() % 97);
      MD5Update(&ctx, reinterpret_cast<const unsigned char *>(data.data()) + pos, (unsigned)n);
      pos += n;
    }
    unsigned char d[16];
    MD5Final(d, &ctx);
    EXPECT_EQ(hex(d, 16), hex(ref, 16)) << len;
    // The same data in a single update must agree too; for length 0 this does call MD5Update, with
    // zero bytes.
    EXPECT_EQ(md5(data), hex(ref, 16)) << len;
  }
}

TEST(HmacMd5, RfcVectors)
{
  EXPECT_EQ(hmac(std::string(16, '\x0b'), "Hi There"), "9294727a3638bb1c13f48ef8158bfc9d");
  EXPECT_EQ(hmac("Jefe", "what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(hmac(std::string(16, '\xaa'), std::string(50, '\xdd')),
            "56be34521d144c88dbb8c733f0e8b3f6");
  // RFC 2202: keys of 80 bytes are hashed first.
  EXPECT_EQ(hmac(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
  EXPECT_EQ(hmac(std::string(80, '\xaa'),
                 "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
            "6f630fad67cda0ee1fb1f562db3aa53e");
}

TEST(HmacMd5, AgreesWithOpenSsl)
{
  std::mt19937 rng(5);
  // 64 and 65 sit on either side of the block size: HMAC uses a key of up to 64 bytes padded with
  // zeros, and replaces a longer one by its digest.
  for (int keylen : {0, 1, 16, 64, 65, 200}) {
    std::string key, text;
    for (int k = 0; k < keylen; k++)
      key.push_back((char)(rng() & 0xFF));
    for (int k = 0; k < 300; k++)
      text.push_back((char)(rng() & 0xFF));
    unsigned char ref[16];
    unsigned int rlen = 0;
    ASSERT_NE(HMAC(EVP_md5(), key.data(), keylen, reinterpret_cast<const unsigned char *>(text.data()),
                   text.size(), ref, &rlen),
              nullptr);
    EXPECT_EQ(hmac(key, text), hex(ref, 16)) << keylen;
  }
  // No text: only the pads are hashed.
  unsigned char a[16], b[16];
  // A length of 0 with a null text and a length of -1 must both count as empty text, so "xyz" must
  // not enter the hash.
  hmac_md5(nullptr, 0, reinterpret_cast<const unsigned char *>("k"), 1, a);
  hmac_md5(reinterpret_cast<const unsigned char *>("xyz"), -1,
           reinterpret_cast<const unsigned char *>("k"), 1, b);
  EXPECT_EQ(hex(a, 16), hex(b, 16));
  EXPECT_EQ(hex(a, 16), hmac("k", ""));
}

} // namespace
