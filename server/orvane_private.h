/*
 * orvane_private.h - what the replication node's three modules share: the
 * node record, the field writer and the hand-overs between the peer step,
 * the key exchange (orvane_keys.cpp) and the counters (orvane_credit.cpp).
 * Every function here runs with the node's state_lock held.
 */
#ifndef QUZ_ORVANE_PRIVATE_H
#define QUZ_ORVANE_PRIVATE_H

#include <nng/nng.h>
#include <nng/supplemental/util/platform.h>

#include "orvane.h"

#ifdef __cplusplus
/* Holds an NNG mutex for a scope. */
class zq_lock {
public:
  explicit zq_lock(nng_mtx *m) : m_(m) { nng_mtx_lock(m_); }
  ~zq_lock() { nng_mtx_unlock(m_); }
  zq_lock(const zq_lock &) = delete;
  zq_lock &operator=(const zq_lock &) = delete;

private:
  nng_mtx *m_;
};

extern "C" {
#endif

struct orvane_t {
  zq_peer_info_t url_info;
  nng_socket socket;
  nng_aio *read_aio;
  nng_thread *loop_thread;
  int state;
  nng_mtx *state_lock;
  nng_mtx *exit_lock;
  pbuf_t peers; /* zq_peer_t * */
  nng_mtx *pn_lock;
  pbuf_t pns; /* zq_pn_t * */
  zq_counter_cb_t counter_cb;
  char read_buffer[1024];
  char *keyfile; /* the private key's file, for the start line */
  int refused;   /* messages refused from unknown or unproven senders */
};

/* A parse of one message: the sender named by its ME and the key owner of
 * the encrypted data that follows. */
typedef struct zq_parse_t {
  zq_peer_t *sender;
  zq_peer_t *key_owner;
  unsigned char iv[16];
  int depth;       /* 0 for the message, 1 inside decrypted data */
  int stop;        /* the rest of the message is not read */
} zq_parse_t;

/* Field writer: number and signed length in host order, then the data. */
void zq_msg_add_field(vbuf_t *msg, int field, const void *data, int len);
void zq_description_start(vbuf_t *desc, const zq_peer_info_t *info);
/* A ME field for the own node, with or without its key fields. */
void zq_msg_add_me(orvane_t *gn, vbuf_t *msg, int with_keys);
/* The plain content of the peer's state step (greeting and list, or with
 * with_ping a due ping, then list and counters). Returns the state the
 * peer takes when it is sent, or -1 when nothing is due. */
int zq_peer_plain_content(zq_peer_t *peer, vbuf_t *msg, int with_ping);
/* Sends op + msg to the peer without blocking; 0 when sent, and the peer
 * then takes new_state. */
int zq_peer_sendmsg(zq_peer_t *peer, int op, const vbuf_t *msg, int new_state);
/* A ping (a ME of the own node, without keys) when one is due: 1, else 0;
 * may pause a silent peer. */
int zq_peer_ping(zq_peer_t *peer, vbuf_t *msg);
/* The peer got data: its state moves on and last_received is now. */
void zq_peer_update_state(zq_peer_t *peer);
/* Parses the fields of data with the parse's sender. */
void zq_parse_field(orvane_t *gn, zq_parse_t *parse, const unsigned char *data, long len);
/* Any change of the peer set or of a peer's id or key: the list goes out
 * again to everybody. */
void zq_have_updated_peers(orvane_t *gn);
zq_peer_t *zq_find_peer(orvane_t *gn, const char *url, long len);
void zq_peer_set_state(zq_peer_t *peer, int state);

/* Keys (orvane_keys.cpp). */
int zq_set_rsa_key_from_file(zq_peer_info_t *info, const char *file, int is_public);
int zq_set_rsa_key(zq_peer_info_t *info, const char *pem, int len, int is_public);
/* 1 when the PEM text holds the same public key as the peer's, else 0. */
int zq_same_public_key(const zq_peer_info_t *info, const char *pem, long len);
void zq_peer_info_create_aes_key(zq_peer_info_t *info);
int zq_peer_info_encrypt_aes_key(zq_peer_info_t *info, vbuf_t *out);
int zq_rsa_decrypt(void *ctx, const unsigned char *in, long inlen, vbuf_t *out);
int zq_rsa_decrypt_aes_key(orvane_t *gn, zq_peer_info_t *info, const unsigned char *in, long len);
int zq_cbc(const unsigned char *key, const unsigned char *iv, const unsigned char *in, int len,
           unsigned char *out, int encrypt);
void zq_peer_info_clear_keys(zq_peer_info_t *info);
/* Whether traffic to the peer is encrypted (its key known and trusted, and
 * it has one of its own). */
int zq_peer_encrypts(const zq_peer_t *peer);
/* The encrypted peer step. */
void zq_peer_update_encrypted(zq_peer_t *peer);
/* The key fields of a received message; returns 0, or -1 when the rest of
 * the message must not be read. */
int zq_handle_key_field(orvane_t *gn, zq_parse_t *parse, int field, const unsigned char *data,
                        long len);

/* Counters (orvane_credit.cpp). */
void zq_peer_add_credit(zq_peer_t *peer, orvane_t *gn, time_t now, vbuf_t *msg);
void zq_handle_field_credit(orvane_t *gn, zq_peer_t *sender, const unsigned char *data, long len);
int zq_pn_entry_merge_values(zq_pn_entry_t *entry, const zq_counter_value_t *value);
void zq_pns_free(orvane_t *gn);
/* A local report, with state_lock held. */
void zq_set_counter_locked(orvane_t *gn, const zq_counter_value_t *value);

#ifdef __cplusplus
}
#endif

#endif
