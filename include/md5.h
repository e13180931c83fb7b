/*
 * md5.h - the MD5 message digest and HMAC-MD5, with the classic context
 * interface (CRAM-MD5 mail authentication, stored password digests).
 *
 * The context type shares its name with the one of OpenSSL's md5 header;
 * a module needs only one of the two.
 */
#ifndef QUZ_MD5_H
#define QUZ_MD5_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MD5_CTX {
  uint32_t i[2];           /* message length in bits, low word first */
  uint32_t buf[4];         /* state A, B, C, D */
  unsigned char in[64];    /* the current input block */
  unsigned char digest[16]; /* the final digest */
} MD5_CTX;

void MD5Init(MD5_CTX *ctx);
void MD5Update(MD5_CTX *ctx, const unsigned char *inBuf, unsigned int inLen);
/* Stores the 16-byte digest in hash (when not NULL) and in ctx->digest. */
void MD5Final(unsigned char *hash, MD5_CTX *ctx);

/* HMAC-MD5 of text under key, 16 bytes to digest. A text_len of 0 or less
 * hashes no text; a key longer than 64 bytes is replaced by its digest. */
void hmac_md5(const unsigned char *text, int text_len, const unsigned char *key, int key_len,
              unsigned char *digest);

#ifdef __cplusplus
}
#endif

#endif
