/*
 * orvane_keys.cpp - session keys and encryption of replication traffic.
 *
 * Each direction between two nodes has its own AES-128 key, chosen by the
 * sender when it creates the peer record and offered wrapped with the
 * receiver's RSA public key (OAEP). Both sides name a key by the SHA2-256
 * digest of its bytes. Once the receiver confirms the key, the sender's
 * messages carry their content AES-128-CBC encrypted.
 *
 * Key bytes, digests in full and decrypted texts are never logged: only the
 * first four digest bytes appear, as the INFO lines show them.
 * Everything here runs under the node's state_lock.
 */
#include "orvane_private.h"

#include <cstring>
#include <vector>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "xlog.h"

namespace {

// XF_ORVANE as an int, so that it can be added to a level in xlog's first argument, as in kOrvane
// + XL_INFO.
constexpr int kOrvane = (int)XF_ORVANE;

// Drains the calling thread's OpenSSL error queue, oldest entry first, with one warning for each.
// Afterwards the queue is empty, so a later failure does not report these errors as its own.
void log_openssl_error(const char *func)
{
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    xlog(XL_WARNING, "%s: error: %s\n", func, text);
  }
}

/* No pass phrase is supplied: a protected key fails instead of prompting. */
int no_passphrase(char *, int, int, void *) { return 0; }

// out must have room for 32 bytes whatever len is: a 16-byte AES key also gives a 32-byte digest.
void sha256(const unsigned char *in, size_t len, unsigned char out[32])
{
  unsigned int olen = 32;
  EVP_Digest(in, len, out, &olen, EVP_sha256(), nullptr);
}

// Several blocks of zq_peer_update_encrypted may add to one message, and each needs the own ME in
// front of its fields. The caller's flag keeps that to a single ME; the key offer sets the flag
// itself because it writes the ME with keys.
void add_me_once(orvane_t *gn, vbuf_t *msg, bool *added)
{
  if (!*added)
    zq_msg_add_me(gn, msg, 0);
  *added = true;
}

} // namespace

extern "C" {

// OpenSSL's free functions accept null, so a record with only some of its keys can be passed. The
// pointers are nulled afterwards, which makes a second call harmless. Digests, flags and the
// stored PEM text stay as they are.
void zq_peer_info_clear_keys(zq_peer_info_t *info)
{
  EVP_PKEY_CTX_free(static_cast<EVP_PKEY_CTX *>(info->rsa_ctx_in));
  EVP_PKEY_free(static_cast<EVP_PKEY *>(info->rsa_key_in));
  EVP_PKEY_CTX_free(static_cast<EVP_PKEY_CTX *>(info->rsa_ctx_out));
  EVP_PKEY_free(static_cast<EVP_PKEY *>(info->rsa_key_out));
  info->rsa_ctx_in = info->rsa_key_in = info->rsa_ctx_out = info->rsa_key_out = nullptr;
  // OPENSSL_cleanse is used because a compiler may drop a plain memset of memory that is not read
  // again.
  OPENSSL_cleanse(info->aes_key_bytes_in, sizeof info->aes_key_bytes_in);
  OPENSSL_cleanse(info->aes_key_bytes_out, sizeof info->aes_key_bytes_out);
}

// Compares the parsed keys and not the text, so two PEM texts that differ only in line breaks
// still match. Text that cannot be read counts as a different key.
int zq_same_public_key(const zq_peer_info_t *info, const char *pem, long len)
{
  if (info == nullptr || info->rsa_key_out == nullptr || pem == nullptr || len <= 0)
    return 0;
  BIO *bio = BIO_new_mem_buf(pem, (int)len);
  if (bio == nullptr)
    return 0;
  EVP_PKEY *key = PEM_read_bio_PUBKEY(bio, nullptr, no_passphrase, nullptr);
  BIO_free(bio);
  int same = key != nullptr && EVP_PKEY_eq(key, static_cast<EVP_PKEY *>(info->rsa_key_out)) == 1;
  EVP_PKEY_free(key);
  // Unreadable PEM leaves entries in the OpenSSL queue. They are dropped here, or the next
  // log_openssl_error would print them under another function's name.
  ERR_clear_error();
  return same;
}

// A public key goes into the out pair (wrapping keys for the peer), a private key into the in pair
// (unwrapping what others send). The new key and its context must both exist before the old pair
// is freed, so a refused key leaves the record unchanged. Returns 1 when the key was taken, else
// 0.
int zq_set_rsa_key(zq_peer_info_t *info, const char *pem, int len, int is_public)
{
  if (info == nullptr || pem == nullptr || len <= 0)
    return 0;
  BIO *bio = BIO_new_mem_buf(pem, len);
  if (bio == nullptr)
    return 0;
  int ok = 0;
  if (is_public) {
    EVP_PKEY *key = PEM_read_bio_PUBKEY(bio, nullptr, no_passphrase, nullptr);
    if (key == nullptr) {
      xlog(XL_WARNING, "%s: could not read public key\n", __func__);
      log_openssl_error(__func__);
    } else {
      EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
      if (ctx == nullptr) {
        xlog(XL_WARNING, "%s: could not create context for public key\n", __func__);
        log_openssl_error(__func__);
        EVP_PKEY_free(key);
      } else {
        EVP_PKEY_CTX_free(static_cast<EVP_PKEY_CTX *>(info->rsa_ctx_out));
        EVP_PKEY_free(static_cast<EVP_PKEY *>(info->rsa_key_out));
        info->rsa_key_out = key;
        info->rsa_ctx_out = ctx;
        // For a public key the text is kept just as it was given, not written anew from the parsed
        // key.
        vbuf_freeptr(&info->rsa_key_public_pem);
        vbuf_init0(&info->rsa_key_public_pem);
        vbuf_append2(&info->rsa_key_public_pem, pem, len);
        ok = 1;
      }
    }
  } else {
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, no_passphrase, nullptr);
    if (key == nullptr) {
      xlog(XL_WARNING, "%s: could not read private key\n", __func__);
      log_openssl_error(__func__);
    } else {
      EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
      if (ctx == nullptr) {
        xlog(XL_WARNING, "%s: could not create context for private key\n", __func__);
        log_openssl_error(__func__);
        EVP_PKEY_free(key);
      } else {
        EVP_PKEY_CTX_free(static_cast<EVP_PKEY_CTX *>(info->rsa_ctx_in));
        EVP_PKEY_free(static_cast<EVP_PKEY *>(info->rsa_key_in));
        info->rsa_key_in = key;
        info->rsa_ctx_in = ctx;
        // Only the public half is derived from the private key and kept as PEM; the private text
        // must not end up in rsa_key_public_pem.
        BIO *out = BIO_new(BIO_s_mem());
        vbuf_freeptr(&info->rsa_key_public_pem);
        vbuf_init0(&info->rsa_key_public_pem);
        if (out != nullptr && PEM_write_bio_PUBKEY(out, key) == 1) {
          char *data = nullptr;
          // data points into the memory of out, so the append has to come before BIO_free.
          long n = BIO_get_mem_data(out, &data);
          vbuf_append2(&info->rsa_key_public_pem, data, (int)n);
        }
        BIO_free(out);
        ok = 1;
      }
    }
  }
  BIO_free(bio);
  return ok;
}

int zq_set_rsa_key_from_file(zq_peer_info_t *info, const char *file, int is_public)
{
  if (info == nullptr || file == nullptr)
    return 0;
  vbuf_t text;
  vbuf_init0(&text);
  if (vbuf_readfile(&text, file) < 0) {
    xlog(XL_WARNING, "%s: cannot open file `%s'\n", __func__, file);
    vbuf_freeptr(&text);
    return 0;
  }
  int ok = zq_set_rsa_key(info, text.ptr, vbuf_length(&text), is_public);
  // The file may hold a private key, so its text is wiped before the buffer is given back. The
  // parsed key in info does not depend on it.
  OPENSSL_cleanse(text.ptr, (size_t)vbuf_length(&text));
  vbuf_freeptr(&text);
  return ok;
}

// Key and digest are replaced together: a peer's confirmation is matched against aes_digest_out,
// so new key bytes with an old digest could not be confirmed.
void zq_peer_info_create_aes_key(zq_peer_info_t *info)
{
  if (RAND_bytes(info->aes_key_bytes_out, sizeof info->aes_key_bytes_out) != 1)
    log_openssl_error(__func__);
  sha256(info->aes_key_bytes_out, sizeof info->aes_key_bytes_out, info->aes_digest_out);
}

// Appends the wrapped key to out and returns its length, or 0 on failure with out->len unchanged.
// The context lives as long as the peer's key, so mode and padding are set again on each call.
int zq_peer_info_encrypt_aes_key(zq_peer_info_t *info, vbuf_t *out)
{
  auto *ctx = static_cast<EVP_PKEY_CTX *>(info->rsa_ctx_out);
  if (ctx == nullptr)
    return 0;
  int rc = EVP_PKEY_encrypt_init(ctx);
  if (rc > 0)
    rc = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  size_t outlen = 0;
  // With a null buffer OpenSSL only reports the room needed: 256 bytes for a 2048-bit key, though
  // the input is just the AES key.
  if (rc > 0)
    rc = EVP_PKEY_encrypt(ctx, nullptr, &outlen, info->aes_key_bytes_out, sizeof info->aes_key_bytes_out);
  if (rc <= 0) {
    xlog(XL_DEBUG2, "%s:%d: rc %d\n", __func__, __LINE__, rc);
    log_openssl_error(__func__);
    return 0;
  }
  unsigned char *buf = reinterpret_cast<unsigned char *>(vbuf_ensuredptr(out, (int)outlen));
  rc = EVP_PKEY_encrypt(ctx, buf, &outlen, info->aes_key_bytes_out, sizeof info->aes_key_bytes_out);
  if (rc <= 0) {
    xlog(XL_DEBUG2, "%s:%d: rc %d\n", __func__, __LINE__, rc);
    log_openssl_error(__func__);
    return 0;
  }
  // The bytes were written straight into the buffer's memory, so the length has to be moved by
  // hand, and only after success.
  out->len += (uint32_t)outlen;
  return (int)outlen;
}

// Appends the decrypted text to out. Returns 0 on success and -1 on failure, unlike
// zq_peer_info_encrypt_aes_key, where 0 means failure.
int zq_rsa_decrypt(void *vctx, const unsigned char *in, long inlen, vbuf_t *out)
{
  auto *ctx = static_cast<EVP_PKEY_CTX *>(vctx);
  if (ctx == nullptr) {
    xlog(XL_DEBUG2, "%s: ctx is null\n", __func__);
    return -1;
  }
  int rc = EVP_PKEY_decrypt_init(ctx);
  if (rc <= 0) {
    xlog(XL_DEBUG2, "%s: EVP_PKEY_decrypt_init failed with rc %d\n", __func__, rc);
    log_openssl_error(__func__);
    return -1;
  }
  rc = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  if (rc <= 0) {
    xlog(XL_DEBUG2, "%s: EVP_PKEY_CTX_set_rsa_padding failed with rc %d\n", __func__, rc);
    log_openssl_error(__func__);
    return -1;
  }
  size_t outlen = 0;
  // This first size is an upper bound, the second call sets the true one. With a 2048-bit key up
  // to 256 bytes are reserved, but a wrapped AES key moves out->len by 16 only.
  rc = EVP_PKEY_decrypt(ctx, nullptr, &outlen, in, (size_t)inlen);
  if (rc > 0) {
    unsigned char *buf = reinterpret_cast<unsigned char *>(vbuf_ensuredptr(out, (int)outlen));
    rc = EVP_PKEY_decrypt(ctx, buf, &outlen, in, (size_t)inlen);
    if (rc > 0)
      out->len += (uint32_t)outlen;
  }
  if (rc <= 0) {
    xlog(XL_DEBUG2, "%s: EVP_PKEY_decrypt failed with rc %d\n", __func__, rc);
    log_openssl_error(__func__);
    return -1;
  }
  return 0;
}

// Unwraps with the own node's private key from gn, but stores the result in info, the record of
// the peer that will encrypt with it.
int zq_rsa_decrypt_aes_key(orvane_t *gn, zq_peer_info_t *info, const unsigned char *in, long len)
{
  vbuf_t plain;
  vbuf_init0(&plain);
  int rc = zq_rsa_decrypt(gn->url_info.rsa_ctx_in, in, len, &plain);
  if (rc == 0) {
    if (vbuf_length(&plain) < 16) {
      xlog(XL_WARNING, "%s: only got %d with keys, expected %d\n", __func__, vbuf_length(&plain), 16);
    } else {
      memcpy(info->aes_key_bytes_in, plain.ptr, 16);
      sha256(info->aes_key_bytes_in, 16, info->aes_digest_in);
      // Set last: the digest search in zq_handle_key_field skips peers without this flag, so key
      // and digest must both be in place first.
      info->have_key_in = 1;
    }
    OPENSSL_cleanse(plain.ptr, (size_t)vbuf_length(&plain));
  }
  vbuf_freeptr(&plain);
  return rc;
}

// AES-128-CBC in either direction, with OpenSSL's default padding. Encryption adds 1 to 16 bytes,
// so 32 bytes become 48; out needs room for len + 16 in both directions. Returns the number of
// bytes written, 0 when the setup or the update fails.
int zq_cbc(const unsigned char *key, const unsigned char *iv, const unsigned char *in, int len,
           unsigned char *out, int encrypt)
{
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) {
    xlog(XL_DEBUG2, "%s: EVP_CIPHER_CTX_new failed\n", __func__);
    return 0;
  }
  int total = 0, n = 0;
  if (EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) {
    xlog(XL_DEBUG2, "%s: EVP_CipherInit_ex failed\n", __func__);
  } else if (EVP_CipherUpdate(ctx, out, &n, in, len) != 1) {
    xlog(XL_DEBUG2, "%s: EVP_CipherUpdate failed\n", __func__);
  } else {
    total = n;
    if (EVP_CipherFinal_ex(ctx, out + total, &n) != 1)
      xlog(XL_DEBUG2, "%s: EVP_CipherFinal_ex failed\n", __func__);
    else
      total += n;
  }
  ERR_clear_error();
  EVP_CIPHER_CTX_free(ctx);
  return total;
}

// All three conditions are needed: a public key to wrap with, the trust flag, and a peer with a
// key of its own, since without one it could not unwrap the AES key offered to it.
int zq_peer_encrypts(const zq_peer_t *peer)
{
  const zq_peer_info_t *i = &peer->url_info;
  if (i->rsa_ctx_out == nullptr || (i->flags & ZQ_PEER_TRUSTED) == 0)
    return 0;
  if ((i->flags & ZQ_PEER_NO_RSA_KEY) != 0) {
    xlog(kOrvane + XL_DEBUG2,
         "%s: we have a public key for peer at %s, but they do not have any key themselves.\n", __func__,
         i->url);
    return 0;
  }
  return 1;
}

// Key matters come first: when an offer, a confirmation or a request is due, only that is sent and
// content waits for a later step. The set and clear masks are applied only after a successful
// send, so a failed message is built again next time.
void zq_peer_update_encrypted(zq_peer_t *peer)
{
  orvane_t *gn = peer->gn;
  int &flags = peer->url_info.flags;
  vbuf_t m;
  vbuf_init0(&m);
  // op -1 means that no operation is chosen yet. next starts as the current state, so a message
  // that only asks for a key does not move the peer.
  int op = -1, set = 0, clear = 0, next = peer->state;
  bool me_added = false;
  if ((flags & ZQ_PEER_KEY_CONFIRMED) == 0) {
    // The peer named a key this node does not hold. Dropping KEY_SENT makes the test below
    // succeed, so the own key is offered again in the same message that asks for the peer's.
    if ((flags & ZQ_PEER_KEY_UNKNOWN) != 0)
      flags &= ~ZQ_PEER_KEY_SENT;
    if ((flags & ZQ_PEER_KEY_SENT) == 0) {
      xlog(XL_DEBUG2, "%s: have key, but not confirmed\n", __func__);
      op = ZQ_OP_KEY_OFFER;
      zq_msg_add_me(gn, &m, 1);
      me_added = true;
      vbuf_t wrapped;
      vbuf_init0(&wrapped);
      if (zq_peer_info_encrypt_aes_key(&peer->url_info, &wrapped) > 0)
        zq_msg_add_field(&m, ZQ_FIELD_AES_KEY, wrapped.ptr, vbuf_length(&wrapped));
      vbuf_freeptr(&wrapped);
      set |= ZQ_PEER_KEY_SENT;
      next = ZQ_PEER_STATE_CONTACTED;
    }
  }
  if ((flags & ZQ_PEER_KEY_TO_CONFIRM) != 0) {
    xlog(XL_DEBUG2, "%s: confirming the aes key\n", __func__);
    // Replaces the offer's operation and state when both are due: the message still carries the
    // wrapped key, but goes out as KEY_CONFIRM and moves the peer to ACTIVE.
    op = ZQ_OP_KEY_CONFIRM;
    add_me_once(gn, &m, &me_added);
    // Both names are from this node's side. The receiver looks up the first digest among its
    // incoming keys and the second among its outgoing ones.
    zq_msg_add_field(&m, ZQ_FIELD_SENDER_AES_DIGEST, peer->url_info.aes_digest_out, 32);
    zq_msg_add_field(&m, ZQ_FIELD_RECIPIENT_AES_DIGEST, peer->url_info.aes_digest_in, 32);
    clear |= ZQ_PEER_KEY_TO_CONFIRM;
    next = ZQ_PEER_STATE_ACTIVE;
  }
  if ((flags & ZQ_PEER_KEY_UNKNOWN) != 0) {
    xlog(XL_DEBUG2, "%s: asking for a new AES key\n", __func__);
    if (op < 0)
      op = ZQ_OP_KEY_CONFIRM;
    // The receiver acts on the request only when it knows who asks.
    add_me_once(gn, &m, &me_added);
    zq_msg_add_field(&m, ZQ_FIELD_REQUEST_NEW_AES_KEY, nullptr, 0);
    clear |= ZQ_PEER_KEY_UNKNOWN;
  }
  if (vbuf_length(&m) > 0) {
    if (zq_peer_sendmsg(peer, op, &m, next) == 0) {
      flags |= set;
      flags &= ~clear;
    }
    vbuf_freeptr(&m);
    return;
  }
  // In these states neither ping nor content is sent, though the key messages above still are.
  if (peer->state == ZQ_PEER_STATE_SCHRODINGER || peer->state == ZQ_PEER_STATE_ARNOLD ||
      peer->state == ZQ_PEER_STATE_TERMINATED) {
    vbuf_freeptr(&m);
    return;
  }
  vbuf_t p;
  vbuf_init0(&p);
  // The ping's ME stands unencrypted at the head of the message, because the receiver ignores the
  // digest and the encrypted data unless it knows the sender. Without a due ping this step sends
  // nothing.
  if (!zq_peer_ping(peer, &p)) {
    vbuf_freeptr(&p);
    vbuf_freeptr(&m);
    return;
  }
  // The digest must precede the encrypted data: the receiver picks the decryption key from it
  // while reading the fields in order.
  zq_msg_add_field(&p, ZQ_FIELD_SENDER_AES_DIGEST, peer->url_info.aes_digest_out, 32);
  // The key this peer offered could not be unwrapped. It is told so in a message of its own, and
  // the ping built above is dropped.
  if ((flags & ZQ_PEER_KEY_INVALID) != 0) {
    vbuf_t inv;
    vbuf_init0(&inv);
    zq_msg_add_me(gn, &inv, 0);
    zq_peer_sendmsg(peer, ZQ_OP_INVALID_KEY, &inv, ZQ_PEER_STATE_TERMINATED);
    vbuf_freeptr(&inv);
  } else {
    next = zq_peer_plain_content(peer, &m, 0);
    if (next >= 0 && vbuf_length(&m) > 0) {
      xlog(XL_DEBUG2, "%s: msg to encrypt has length %d\n", __func__, vbuf_length(&m));
      int32_t l = vbuf_length(&m);
      // The smallest multiple of 16 above l + 4, so at least one zero byte follows the content.
      // With l = 10 the total is 16 (4 + 10 + 2 zeros); with l = 12 it is 32, not 16.
      int total = ((l + 20) / 16) * 16;
      std::vector<unsigned char> plain((size_t)total, 0);
      // The real length leads the plain text, in host order, so that the receiver can cut off the
      // zeros.
      memcpy(plain.data(), &l, 4);
      memcpy(plain.data() + 4, m.ptr, (size_t)l);
      // A new vector for each message keeps equal contents under the same key from giving equal
      // cipher texts. It is no secret and travels in its own field.
      unsigned char iv[16];
      if (RAND_bytes(iv, sizeof iv) != 1)
        log_openssl_error(__func__);
      // total is already a multiple of 16, so the cipher's padding adds exactly one whole block.
      std::vector<unsigned char> cipher((size_t)total + 16);
      int n = zq_cbc(peer->url_info.aes_key_bytes_out, iv, plain.data(), total, cipher.data(), 1);
      OPENSSL_cleanse(plain.data(), plain.size());
      zq_msg_add_field(&p, ZQ_FIELD_AES_INIT_VECTOR, iv, 16);
      zq_msg_add_field(&p, ZQ_FIELD_ENCRYPTED_DATA, cipher.data(), n);
      zq_peer_sendmsg(peer, ZQ_OP_ENCRYPTED, &p, next);
    }
  }
  vbuf_freeptr(&p);
  vbuf_freeptr(&m);
}

// The fields depend on each other through parse: the sender's digest sets key_owner, the vector
// field sets iv, and the encrypted data uses both. They must therefore arrive in that order.
int zq_handle_key_field(orvane_t *gn, zq_parse_t *parse, int field, const unsigned char *data, long len)
{
  zq_peer_t *sender = parse->sender;
  switch (field) {
  case ZQ_FIELD_AES_KEY:
    if (sender == nullptr) {
      xlog(XL_DEBUG2, "%s: got aes key from an unknown peer\n", __func__);
      return 0;
    }
    if (zq_rsa_decrypt_aes_key(gn, &sender->url_info, data, len) != 0) {
      // Acted on in zq_peer_update_encrypted, which answers with INVALID_KEY; a later offer that
      // can be unwrapped clears the flag again.
      sender->url_info.flags |= ZQ_PEER_KEY_INVALID;
      return -1;
    }
    sender->url_info.flags &= ~ZQ_PEER_KEY_INVALID;
    sender->url_info.flags |= ZQ_PEER_KEY_TO_CONFIRM;
    xlog(XL_DEBUG2, "%s: peer at %s now has flags 0x%02x\n", __func__, sender->url_info.url,
         sender->url_info.flags);
    xlog(kOrvane + XL_INFO, "Peer at %s will use an AES key with digest %02x%02x%02x%02x... when sending traffic to us.\n",
         sender->url_info.url, sender->url_info.aes_digest_in[0], sender->url_info.aes_digest_in[1],
         sender->url_info.aes_digest_in[2], sender->url_info.aes_digest_in[3]);
    return 0;
  case ZQ_FIELD_REQUEST_NEW_AES_KEY:
    if (sender != nullptr) {
      xlog(XL_DEBUG2, "%s: must send a new AES key\n", __func__);
      // With both flags cleared, the next encrypted step offers the outgoing key again.
      sender->url_info.flags &= ~(ZQ_PEER_KEY_SENT | ZQ_PEER_KEY_CONFIRMED);
    }
    return 0;
  case ZQ_FIELD_SENDER_AES_DIGEST: {
    if (sender == nullptr)
      return 0;
    if (len != 32) {
      xlog(XL_DEBUG2, "%s: aes digest has invalid length %ld\n", __func__, len);
      sender->url_info.flags |= ZQ_PEER_KEY_UNKNOWN;
      return -1;
    }
    // The search covers all peers, not just the sender, because the digest decides whose key it
    // is; key_owner may differ from the node named by the ME.
    for (int i = 0; i < pbuf_size(&gn->peers); i++) {
      auto *p = static_cast<zq_peer_t *>(pbuf_getat(&gn->peers, i));
      if (p->url_info.have_key_in && memcmp(p->url_info.aes_digest_in, data, 32) == 0) {
        xlog(XL_DEBUG2, "%s: aes digest matched peer at url %s, incoming key\n", __func__, p->url_info.url);
        parse->key_owner = p;
        zq_peer_update_state(p);
        return 0;
      }
    }
    xlog(XL_DEBUG2, "%s: aes digest did not match any known peer\n", __func__);
    sender->url_info.flags |= ZQ_PEER_KEY_UNKNOWN;
    return -1;
  }
  case ZQ_FIELD_RECIPIENT_AES_DIGEST: {
    if (sender == nullptr)
      return 0;
    for (int i = 0; i < pbuf_size(&gn->peers); i++) {
      auto *p = static_cast<zq_peer_t *>(pbuf_getat(&gn->peers, i));
      if (len == 32 && memcmp(p->url_info.aes_digest_out, data, 32) == 0) {
        p->url_info.flags |= ZQ_PEER_KEY_CONFIRMED;
        zq_peer_update_state(p);
        xlog(kOrvane + XL_INFO,
             "Peer at %s confirmed our AES key with digest %02x%02x%02x%02x... to be used for traffic to them.\n",
             p->url_info.url, p->url_info.aes_digest_out[0], p->url_info.aes_digest_out[1],
             p->url_info.aes_digest_out[2], p->url_info.aes_digest_out[3]);
        return 0;
      }
    }
    // The sender confirmed a key this node does not use, or the digest had a wrong length.
    // Clearing both flags leads to a new offer.
    sender->url_info.flags &= ~(ZQ_PEER_KEY_SENT | ZQ_PEER_KEY_CONFIRMED);
    return -1;
  }
  case ZQ_FIELD_AES_INIT_VECTOR:
    if (len == 16)
      memcpy(parse->iv, data, 16);
    return 0;
  case ZQ_FIELD_ENCRYPTED_DATA: {
    if (parse->depth > 0) {
      // Decrypted data holds plain fields only: nesting would let a peer
      // drive the parse as deep as it likes.
      xlog(XL_WARNING, "%s: encrypted data inside encrypted data is refused\n", __func__);
      return -1;
    }
    if (sender == nullptr) {
      xlog(XL_DEBUG2, "%s: encrypted data from unknown sender\n", __func__);
      return 0;
    }
    if (parse->key_owner == nullptr) {
      xlog(XL_DEBUG2, "%s: encrypted data from known sender, but with unknown key\n", __func__);
      return 0;
    }
    // The data is read with the key it names; only the node that holds
    // that key can have written it, so that node is who speaks inside.
    zq_peer_t *owner = parse->key_owner;
    // OpenSSL may write up to one block more than its input while decrypting, hence the 16 extra
    // bytes.
    std::vector<unsigned char> plain((size_t)len + 16);
    int n = zq_cbc(owner->url_info.aes_key_bytes_in, parse->iv, data, (int)len, plain.data(), 0);
    if (n >= 4) {
      int32_t l;
      memcpy(&l, plain.data(), 4);
      // l comes from the peer and must fit behind its own 4 bytes: with n = 16 at most 12 is
      // accepted, so the 10 of a 10-byte content passes. Subtracting from n avoids the overflow
      // that l + 4 could have.
      if (l < 0 || l > n - 4) {
        xlog(XL_WARNING, "%s: field with length %ld cannot contain %d bytes of plain text\n", __func__, len, l);
      } else {
        // The inner fields work on a copy, so a stop or a key owner set by them does not reach the
        // outer message.
        zq_parse_t inner = *parse;
        inner.sender = owner;
        inner.depth = parse->depth + 1;
        inner.stop = 0;
        zq_parse_field(gn, &inner, plain.data() + 4, l);
      }
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return 0;
  }
  default:
    return 0;
  }
}

} // extern "C"
