/*
 * orvane.h - the replication node: gateway nodes that share a database
 * exchange per-node counters (the credit totals) over NNG push/pull sockets.
 *
 * Each node listens on one pull socket and dials every peer with a push
 * socket of its own; once a second a worker sends each peer one message:
 * an operation byte and numbered fields (greeting, the peers it knows,
 * counters). Traffic to a peer whose RSA public key is known and trusted is
 * encrypted with an AES-128 session key per direction, offered under RSA.
 *
 * Everything of a node is serialised by its state_lock (worker, NNG's
 * receive callback, the main thread); the counters have pn_lock, always
 * taken inside state_lock. The counter callback runs inside both and must
 * not call back into the node.
 */
#ifndef QUZ_ORVANE_H
#define QUZ_ORVANE_H

#include <sys/time.h>

#include "std.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct orvane_t orvane_t;

/* Node states. */
#define ZQ_STATE_RUNNING 0
#define ZQ_STATE_EXIT 1

/* Message operations (the first byte of every message). */
#define ZQ_OP_PLAIN 0
#define ZQ_OP_KEY_OFFER 1
#define ZQ_OP_KEY_CONFIRM 2
#define ZQ_OP_ENCRYPTED 3
#define ZQ_OP_INVALID_KEY 4

/* Peer flags (zq_peer_info_t.flags). */
#define ZQ_PEER_TRUSTED 0x001         /* its key may be used and passed on */
#define ZQ_PEER_LIST_SENT 0x002       /* the peer list went out since the last change */
#define ZQ_PEER_KEY_SENT 0x008        /* our key was offered, confirmation pending */
#define ZQ_PEER_KEY_CONFIRMED 0x010   /* the peer confirmed our key */
#define ZQ_PEER_KEY_TO_CONFIRM 0x020  /* the peer's key arrived, to be confirmed */
#define ZQ_PEER_KEY_UNKNOWN 0x040     /* the peer used a key we do not know */
#define ZQ_PEER_KEY_INVALID 0x080     /* the peer's key could not be decrypted */
#define ZQ_PEER_NO_RSA_KEY 0x100      /* the peer declared it has no RSA key */
#define ZQ_PEER_CONFIGURED 0x200      /* named by ORVANE_PEER: the only peers heard from */
#define ZQ_PEER_KEY_PINNED 0x400      /* its public key is the configured one, never replaced */

/* At most this many peers per node: learned peers beyond it are ignored,
 * so a flood of made-up addresses cannot grow the node without bound. */
#define ZQ_MAX_PEERS 64

typedef enum {
  ZQ_PEER_STATE_PROSPECT = 0,
  ZQ_PEER_STATE_CONTACTED = 1,
  ZQ_PEER_STATE_GREET_BACK = 2,
  ZQ_PEER_STATE_ACTIVE = 3,
  ZQ_PEER_STATE_SCHRODINGER = 4,
  ZQ_PEER_STATE_ARNOLD = 5,
  ZQ_PEER_STATE_TERMINATED = 6
} zq_peer_state_t;

typedef enum {
  ZQ_FIELD_ME = 0,
  ZQ_FIELD_PEER = 1,
  ZQ_FIELD_RSA_KEY = 2,
  ZQ_FIELD_I_HAVE_NO_RSA_KEY = 3,
  ZQ_FIELD_AES_KEY = 4,
  ZQ_FIELD_REQUEST_NEW_AES_KEY = 5,
  ZQ_FIELD_SENDER_AES_DIGEST = 6,
  ZQ_FIELD_RECIPIENT_AES_DIGEST = 7,
  ZQ_FIELD_AES_INIT_VECTOR = 8,
  ZQ_FIELD_ENCRYPTED_DATA = 9,
  ZQ_FIELD_EMPTY = 10,
  ZQ_FIELD_CREDIT = 11
} zq_field_t;

/* Identity and keys of a node (the own node or a peer). The key members
 * are OpenSSL EVP_PKEY and EVP_PKEY_CTX objects. */
typedef struct zq_peer_info_t {
  char *url;                  /* "tcp://host:port", owned */
  uint32_t nodeid;            /* 0 until known */
  vbuf_t rsa_key_public_pem;  /* the node's public key as PEM */
  int flags;                  /* ZQ_PEER_* */
  void *rsa_key_in, *rsa_ctx_in;   /* own private key, decryption context */
  void *rsa_key_out, *rsa_ctx_out; /* peer's public key, encryption context */
  unsigned char aes_key_bytes_in[16];  /* the peer's key towards us */
  unsigned char aes_key_bytes_out[16]; /* our key towards the peer */
  unsigned char aes_digest_in[32];     /* SHA2-256 of the keys */
  unsigned char aes_digest_out[32];
  int have_key_in;            /* aes_key_bytes_in holds a received key */
} zq_peer_info_t;

typedef struct nng_mtx nng_mtx;

typedef struct zq_peer_t {
  orvane_t *gn;
  zq_peer_state_t state;
  nng_mtx *state_lock; /* held while the state is read for reports */
  zq_peer_info_t url_info;
  uint32_t socket;     /* NNG push socket id */
  struct timeval last_sent;
  struct timeval last_received; /* tv_sec 0 until something arrived */
} zq_peer_t;

/* One reported counter value. */
typedef struct zq_counter_value_t {
  const char *name;
  uint32_t nodeid;
  uint32_t flags; /* 1: the record was forced to us */
  double p, n;
} zq_counter_value_t;

typedef void (*zq_counter_cb_t)(orvane_t *node, const zq_counter_value_t *value);

/* Exchange state of one counter entry with one peer. */
#define ZQ_PN_CONFIRMED 0x1
#define ZQ_PN_FORCE 0x2
typedef struct zq_pn_flag_t {
  uint32_t nodeid;
  int flags;
  time_t sent_at;
} zq_pn_flag_t;

typedef struct zq_pn_entry_t {
  uint32_t nodeid;
  pbuf_t flags; /* zq_pn_flag_t *, one per peer */
  double p, n;
} zq_pn_entry_t;

typedef struct zq_pn_t {
  vbuf_t name;
  pbuf_t entries; /* zq_pn_entry_t * */
} zq_pn_t;

/* Starts a node: own address value ("host:port[, rsa=file]"), node id and
 * listen address (NULL: the own address). NULL without address, with node
 * id 0 or when a step fails (logged). */
orvane_t *zq_init(const char *me, uint32_t nodeid, const char *listen);
/* Adds a configured, trusted peer ("host:port[, rsa=file]"): 0 or -1. */
int zq_contact(orvane_t *node, const char *peer);
/* Stops and releases the node; *node becomes NULL. */
void zq_shutdown(orvane_t **node);
/* 1 plus the peers in state ACTIVE; 0 without node. */
int zq_cluster_size(orvane_t *node);
/* The status report as options of the own protocol. */
void zq_generate_yrp(orvane_t *node, yrp_oh_t *reply);
void zq_set_counter(orvane_t *node, const zq_counter_value_t *value);
void zq_set_counter_cb(orvane_t *node, zq_counter_cb_t cb);

/* The state's name as reports show it ("PROSPECT" ...). */
const char *zq_peer_state_name(int state);
/* The field's name as logged ("me" ... "credit", else "unknown"). */
const char *zq_field_name(int field);

/* For tests: the state and flags of the peer with this URL ("tcp://..."),
 * read under the node's lock; -1 when there is none. */
int zq_peer_state_of(orvane_t *node, const char *url, int *flags);
/* For tests: the value (sum of p minus sum of n) of a counter; 0 when absent. */
double zq_counter_value(orvane_t *node, const char *name);
/* For tests: the number of peers. */
int zq_peer_count(orvane_t *node);
/* For tests: the number of messages refused because their sender is not a
 * configured peer or did not prove its configured key. */
int zq_refused_count(orvane_t *node);

/* The replication status for the own protocol's GETORVANEINFO (nothing
 * without a node); 0. */
typedef struct _connectorthread connectorthread_t;
int yrp_genorvaneinfo(connectorthread_t *ct, yrp_oh_t *reply);

#ifdef __cplusplus
}
#endif

#endif
