/*
 * orvane.cpp - the replication node: configuration values, peers and their
 * states, the message format, the one-second zq_worker, the receive path and
 * the status report.
 *
 * One lock rules it: the node's state_lock serialises the zq_worker, NNG's
 * receive callback and the main thread, and guards the peer list and every
 * peer in it. Peers are never removed while the node runs, so a peer
 * pointer found under the lock stays valid until shutdown.
 *
 * Only configured peers (ORVANE_PEER) are heard: a message whose sender
 * is not one of them is refused whole and logged, so a host that merely
 * reaches the port can neither change counters nor be passed on to other
 * nodes as a peer; peer lists update what we know of configured peers and
 * add none. A configured peer whose public key we hold is heard only
 * through its encrypted messages: its plain counters and peer lists are
 * dropped, so nobody can speak for it by sending plain text under its name.
 * Where its key is configured, that key is the one used: a peer announcing
 * another key, or none, is refused, and it counts as ACTIVE, with its
 * counters merged, only once it has confirmed the session key we sent it
 * under that key, which only the holder of the private key can read.
 */
#include "orvane_private.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>

#include "matcher.h"
#include "xlog.h"
#include "xtime.h"

namespace {

constexpr int kOrvane = (int)XF_ORVANE;
/* Largest message a node takes: a peer list of ZQ_MAX_PEERS entries with
 * their keys and a good number of counters fit many times over. */
constexpr size_t kMaxMessage = 256 * 1024;

const char *const kStateNames[] = {"PROSPECT",    "CONTACTED", "GREET_BACK", "ACTIVE",
                                   "SCHRODINGER", "ARNOLD",    "TERMINATED"};
const char *const kFieldNames[] = {"me",
                                   "peer",
                                   "rsa_key",
                                   "i_have_no_rsa_key",
                                   "aes_key",
                                   "request_new_aes_key",
                                   "sender_aes_digest",
                                   "recipient_aes_digest",
                                   "aes_init_vector",
                                   "encrypted_data",
                                   "empty",
                                   "credit"};

struct timeval now_tv()
{
  struct timeval tv;
  xgettime2(&tv.tv_sec, &tv.tv_usec);
  return tv;
}

void peer_free(void *p)
{
  auto *peer = static_cast<zq_peer_t *>(p);
  if (peer == nullptr)
    return;
  nng_close(nng_socket{peer->socket});
  if (peer->state_lock != nullptr)
    nng_mtx_free(peer->state_lock);
  zq_peer_info_clear_keys(&peer->url_info);
  kjo_free(peer->url_info.url);
  vbuf_freeptr(&peer->url_info.rsa_key_public_pem);
  kjo_free(peer);
}

/* "host:port" of an address value and the rsa file of its options; 0 or -1. */
int zq_parse_address_cfg(const char *value, vbuf_t *hostport, char **rsafile)
{
  *rsafile = nullptr;
  regexp_matcher_t split, hp, kv;
  int rc = -1;
  int ok = matcher_init_regexp(&split, "\\s*([^,]+)\\s*(,\\s*(.+))?") == 0;
  ok = (matcher_init(&hp, REGEXP_MATCHER_HOST_PORT) == 0) && ok;
  ok = (matcher_init(&kv, REGEXP_MATCHER_KEY_EQ_VALUE) == 0) && ok;
  if (!ok) {
    xlog((int)XF_GENERAL + XL_ERROR, "%s: cannot create regexp matcher 0\n", __func__);
  } else if (value != nullptr && matcher_match(&split, value) > 0) {
    std::string first = matcher_result(&split, 1);
    while (!first.empty() && (first.back() == ' ' || first.back() == '\t'))
      first.pop_back();
    std::string rest = matcher_result(&split, 3);
    if (matcher_match(&hp, first.c_str()) > 0 && matcher_result_port(&hp) != nullptr) {
      vbuf_append(hostport, matcher_result_host(&hp));
      vbuf_appendbyte(hostport, ':');
      vbuf_append(hostport, matcher_result_port(&hp));
      rc = 0;
      size_t pos = 0;
      while (pos <= rest.size() && !rest.empty()) {
        size_t comma = rest.find(',', pos);
        std::string item = rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (matcher_match(&kv, item.c_str()) > 0 && *matcher_result(&kv, 1) != '\0') {
          const char *key = matcher_result(&kv, 1);
          const char *val = matcher_result(&kv, 2);
          if (strcmp(key, "rsa") == 0) {
            vbuf_t path;
            vbuf_init0(&path);
            if (val[0] != '/') {
              vbuf_append(&path, quzdir != nullptr ? quzdir : "/etc/quz");
              vbuf_appendbyte(&path, '/');
            }
            vbuf_append(&path, val);
            kjo_free(*rsafile);
            *rsafile = vbuf_steal(&path);
            vbuf_freeptr(&path);
          } else {
            xlog(XL_WARNING, "%s: not supported option name `%s' in `%s'\n", __func__, key, value);
          }
        }
        if (comma == std::string::npos)
          break;
        pos = comma + 1;
      }
    }
  }
  matcher_destroy(&split);
  matcher_destroy(&hp);
  matcher_destroy(&kv);
  return rc;
}

char *zq_format_url(const vbuf_t *hostport)
{
  vbuf_t url;
  vbuf_init0(&url);
  vbuf_append(&url, "tcp://");
  vbuf_appendbuf(&url, hostport);
  char *s = vbuf_steal(&url);
  vbuf_freeptr(&url);
  return s;
}

/* A new peer dialling url; NULL when a step fails (logged). */
zq_peer_t *zq_peer_create(orvane_t *gn, const char *url, uint32_t nodeid)
{
  if (pbuf_size(&gn->peers) >= ZQ_MAX_PEERS) {
    xlog(XL_WARNING, "%s: already %d peers, not adding %s\n", __func__, ZQ_MAX_PEERS, url);
    return nullptr;
  }
  auto *peer = static_cast<zq_peer_t *>(kjo_calloc(1, sizeof(zq_peer_t)));
  peer->gn = gn;
  peer->url_info.url = xstrdup(url);
  peer->url_info.nodeid = nodeid;
  vbuf_init0(&peer->url_info.rsa_key_public_pem);
  zq_peer_info_create_aes_key(&peer->url_info);
  if (nodeid != 0)
    xlog(XL_DEBUG, "%s: creating peer %d connecting to %s\n", __func__, (int)nodeid, url);
  else
    xlog(XL_DEBUG, "%s: creating peer connecting to %s\n", __func__, url);
  nng_socket sock = NNG_SOCKET_INITIALIZER;
  int rc = nng_push0_open(&sock);
  const char *step = "nng_push0_open";
  if (rc == 0) {
    peer->socket = sock.id;
    step = "nng_mtx_alloc state_lock";
    rc = nng_mtx_alloc(&peer->state_lock);
  }
  if (rc == 0) {
    step = "nng_dial";
    rc = nng_dial(sock, url, nullptr, NNG_FLAG_NONBLOCK);
  }
  if (rc != 0) {
    xlog(XL_WARNING, "%s: func %s returned %d\n", __func__, step, rc);
    peer_free(peer);
    return nullptr;
  }
  return peer;
}

/* Applies a node description (after its URL and zero byte); 1 when
 * anything changed. */
int zq_peer_update_from_field(zq_peer_t *peer, const unsigned char *data, long len)
{
  int changed = 0;
  if (len >= 4) {
    uint32_t id;
    memcpy(&id, data, 4);
    if (id != peer->url_info.nodeid) {
      peer->url_info.nodeid = id;
      xlog(XL_DEBUG2, "%s: peer at %s has nodeid %d\n", __func__, peer->url_info.url, (int)id);
      changed = 1;
    }
    data += 4;
    len -= 4;
  } else {
    return 0;
  }
  while (len >= 8) {
    int32_t no, flen;
    memcpy(&no, data, 4);
    memcpy(&flen, data + 4, 4);
    if (flen < 0 || flen > len - 8)
      break;
    const unsigned char *fdata = data + 8;
    if (no == ZQ_FIELD_RSA_KEY && (peer->url_info.flags & ZQ_PEER_KEY_PINNED) != 0) {
      // The configured key stays: handle_me refused the sender if this
      // one differs.
    } else if (no == ZQ_FIELD_RSA_KEY) {
      const vbuf_t *old = &peer->url_info.rsa_key_public_pem;
      bool same = (long)vbuf_length(old) == flen && flen > 0 && memcmp(old->ptr, fdata, (size_t)flen) == 0;
      if (!same && zq_set_rsa_key(&peer->url_info, reinterpret_cast<const char *>(fdata), flen, 1))
        changed = 1;
      peer->url_info.flags &= ~ZQ_PEER_NO_RSA_KEY;
    } else if (no == ZQ_FIELD_I_HAVE_NO_RSA_KEY) {
      if ((peer->url_info.flags & ZQ_PEER_NO_RSA_KEY) == 0) {
        peer->url_info.flags |= ZQ_PEER_NO_RSA_KEY;
        xlog(kOrvane + XL_DEBUG2, "%s: peer at %s has no rsa key\n", __func__, peer->url_info.url);
      }
    }
    data += 8 + flen;
    len -= 8 + flen;
  }
  return changed;
}

/* URL text of a node description, and where the rest begins; false when
 * the description has no zero byte. */
bool description_url(const unsigned char *data, long len, long *urllen)
{
  const void *nul = memchr(data, 0, (size_t)len);
  if (nul == nullptr)
    return false;
  *urllen = static_cast<const unsigned char *>(nul) - data;
  return true;
}

/* Whether plain traffic of this peer is refused: it is trusted and we hold
 * its public key, so it must speak encrypted. */
/* Whether the peer may count as ACTIVE and have its counters merged: a
 * peer with a configured key only once it confirmed the session key we
 * sent it under that key. */
bool proven(const zq_peer_t *peer)
{
  return (peer->url_info.flags & ZQ_PEER_KEY_PINNED) == 0 || (peer->url_info.flags & ZQ_PEER_KEY_CONFIRMED) != 0;
}

bool must_encrypt_from(const zq_peer_t *peer)
{
  return peer != nullptr && (peer->url_info.flags & ZQ_PEER_TRUSTED) != 0 &&
         peer->url_info.rsa_ctx_out != nullptr;
}

/* Drops the rest of the message and logs why its sender is not heard. */
void refuse(orvane_t *gn, zq_parse_t *parse, const std::string &url, const char *why)
{
  gn->refused++;
  parse->sender = nullptr;
  parse->stop = 1;
  xlog(kOrvane + XL_WARNING, "Refused data from node at %s: %s.\n", url.c_str(), why);
}

/* Why a configured peer's description contradicts its configured key, or
 * NULL: a greeting that announces another key, or none, is refused. A
 * description without key fields (pings, confirmations) claims nothing;
 * what such a sender may do waits for its proof (KEY_CONFIRMED). */
const char *pinned_key_refusal(const zq_peer_t *peer, const unsigned char *data, long len)
{
  if ((peer->url_info.flags & ZQ_PEER_KEY_PINNED) == 0 || len < 4)
    return nullptr;
  if (peer->url_info.rsa_ctx_out == nullptr)
    return "the public key configured for it could not be read";
  data += 4;
  len -= 4;
  while (len >= 8) {
    int32_t no, flen;
    memcpy(&no, data, 4);
    memcpy(&flen, data + 4, 4);
    if (flen < 0 || flen > len - 8)
      break;
    if (no == ZQ_FIELD_RSA_KEY &&
        !zq_same_public_key(&peer->url_info, reinterpret_cast<const char *>(data + 8), flen))
      return "it announced a public key that is not the one configured for it";
    if (no == ZQ_FIELD_I_HAVE_NO_RSA_KEY)
      return "it announced that it has no key, but one is configured for it";
    data += 8 + flen;
    len -= 8 + flen;
  }
  return nullptr;
}

void handle_me(orvane_t *gn, zq_parse_t *parse, const unsigned char *data, long len)
{
  long urllen;
  if (!description_url(data, len, &urllen))
    return;
  std::string url(reinterpret_cast<const char *>(data), (size_t)urllen);
  zq_peer_t *peer = zq_find_peer(gn, url.data(), urllen);
  if (peer == nullptr || (peer->url_info.flags & ZQ_PEER_CONFIGURED) == 0) {
    refuse(gn, parse, url, "it is not a configured peer (ORVANE_PEER)");
    return;
  }
  if (const char *why = pinned_key_refusal(peer, data + urllen + 1, len - urllen - 1)) {
    refuse(gn, parse, url, why);
    return;
  }
  zq_peer_update_state(peer);
  if (zq_peer_update_from_field(peer, data + urllen + 1, len - urllen - 1))
    zq_have_updated_peers(gn);
  parse->sender = peer;
}

void handle_peer(orvane_t *gn, zq_parse_t *parse, const unsigned char *data, long len)
{
  long urllen;
  if (!description_url(data, len, &urllen))
    return;
  std::string url(reinterpret_cast<const char *>(data), (size_t)urllen);
  xlog(XL_DEBUG2, "%s: the cluster has a peer on `%s' (field_len %ld)\n", __func__, url.c_str(), len);
  bool trusted_sender = parse->sender != nullptr && (parse->sender->url_info.flags & ZQ_PEER_TRUSTED) != 0;
  if (!trusted_sender) {
    // Learning peers from anybody would let any host make us dial any
    // address; only a trusted node vouches for others.
    xlog(XL_DEBUG2, "%s: ignoring peer `%s' from an untrusted sender\n", __func__, url.c_str());
    return;
  }
  if (url == gn->url_info.url)
    return; // ourselves
  zq_peer_t *peer = zq_find_peer(gn, url.data(), urllen);
  if (peer != nullptr) {
    peer->url_info.flags |= ZQ_PEER_TRUSTED;
    xlog(XL_DEBUG2, "%s: got %ld more bytes for peer at %s\n", __func__, len - urllen - 1, url.c_str());
    if (zq_peer_update_from_field(peer, data + urllen + 1, len - urllen - 1))
      zq_have_updated_peers(gn);
    return;
  }
  // Only configured peers are heard: a node named by another is not
  // added, whoever names it.
  xlog(XL_DEBUG2, "%s: not adding peer `%s': only configured peers are heard\n", __func__, url.c_str());
}

void zq_read_cb(void *arg);

/* Starts the next receive. */
void receive_next(orvane_t *gn)
{
  nng_recv_aio(gn->socket, gn->read_aio);
}

void handle_message(orvane_t *gn, const unsigned char *data, size_t len)
{
  xlog(XL_DEBUG2, "%s: got %ld bytes with protocol op %d\n", __func__, (long)len,
       len > 0 ? data[0] : -1);
  if (len == 0)
    return;
  int op = data[0];
  if (op > ZQ_OP_INVALID_KEY) {
    xlog(XL_WARNING, "%s: got unsupported protocol op %d\n", __func__, op);
    return;
  }
  zq_parse_t parse;
  memset(&parse, 0, sizeof parse);
  parse.depth = 0;
  zq_parse_field(gn, &parse, data + 1, (long)len - 1);
  if (op == ZQ_OP_INVALID_KEY) {
    if (parse.sender != nullptr)
      zq_peer_set_state(parse.sender, ZQ_PEER_STATE_TERMINATED);
    xlog(XL_WARNING, "%s: got 'invalid key' from sender at %p with url `%s'\n", __func__,
         static_cast<void *>(parse.sender),
         parse.sender != nullptr ? parse.sender->url_info.url : "unknown");
  }
}

void zq_read_cb(void *arg)
{
  auto *gn = static_cast<orvane_t *>(arg);
  int rv = nng_aio_result(gn->read_aio);
  if (rv != 0) {
    xlog(XL_DEBUG2, "%s: read_aio failed with status %d\n", __func__, rv);
    return;
  }
  nng_msg *msg = nng_aio_get_msg(gn->read_aio);
  if (msg == nullptr) {
    xlog(XL_DEBUG2, "%s: got no msg\n", __func__);
    receive_next(gn);
    return;
  }
  zq_lock lock(gn->state_lock);
  if (gn->state == ZQ_STATE_EXIT) {
    xlog(XL_DEBUG2, "%s: returning, we are shutting down\n", __func__);
    nng_msg_free(msg);
    return;
  }
  handle_message(gn, static_cast<const unsigned char *>(nng_msg_body(msg)), nng_msg_len(msg));
  nng_msg_free(msg);
  receive_next(gn);
}

/* The peer list for one peer, when it has not had it since the last change. */
void zq_peer_add_peers(orvane_t *gn, zq_peer_t *to, vbuf_t *msg)
{
  if ((to->url_info.flags & ZQ_PEER_LIST_SENT) != 0)
    return;
  for (int i = 0; i < pbuf_size(&gn->peers); i++) {
    auto *p = static_cast<zq_peer_t *>(pbuf_getat(&gn->peers, i));
    if (p == to || (p->state != ZQ_PEER_STATE_GREET_BACK && p->state != ZQ_PEER_STATE_ACTIVE))
      continue;
    bool with_key = (p->url_info.flags & ZQ_PEER_TRUSTED) != 0 && vbuf_length(&p->url_info.rsa_key_public_pem) > 0;
    xlog(XL_DEBUG2, "%s: send url `%s' nodeid %d trusted key? %s\n", __func__, p->url_info.url,
         (int)p->url_info.nodeid, with_key ? "yes" : "no");
    vbuf_t desc;
    vbuf_init0(&desc);
    zq_description_start(&desc, &p->url_info);
    if (with_key)
      zq_msg_add_field(&desc, ZQ_FIELD_RSA_KEY, p->url_info.rsa_key_public_pem.ptr,
                       vbuf_length(&p->url_info.rsa_key_public_pem));
    zq_msg_add_field(msg, ZQ_FIELD_PEER, desc.ptr, vbuf_length(&desc));
    vbuf_freeptr(&desc);
  }
  to->url_info.flags |= ZQ_PEER_LIST_SENT;
}

void zq_peer_update(zq_peer_t *peer)
{
  orvane_t *gn = peer->gn;
  if (peer->state == ZQ_PEER_STATE_TERMINATED)
    return;
  bool trusted = (peer->url_info.flags & ZQ_PEER_TRUSTED) != 0;
  xlog(XL_DEBUG2, "%s: peer on %s in state %d has flags 0x%02x\n", __func__, peer->url_info.url,
       (int)peer->state, peer->url_info.flags);
  xlog(XL_DEBUG2, "%s: check peer on %s - trusted? %s - encrypt? %s\n", __func__,
       peer->url_info.url, trusted ? "yes" : "no", zq_peer_encrypts(peer) ? "yes" : "no");
  if (zq_peer_encrypts(peer)) {
    zq_peer_update_encrypted(peer);
    return;
  }
  vbuf_t msg;
  vbuf_init0(&msg);
  if ((peer->url_info.flags & ZQ_PEER_KEY_INVALID) != 0) {
    zq_msg_add_me(gn, &msg, 0);
    zq_peer_sendmsg(peer, ZQ_OP_INVALID_KEY, &msg, ZQ_PEER_STATE_TERMINATED);
  } else {
    int next = zq_peer_plain_content(peer, &msg, 1);
    if (next >= 0 && vbuf_length(&msg) > 0)
      zq_peer_sendmsg(peer, ZQ_OP_PLAIN, &msg, next);
  }
  vbuf_freeptr(&msg);
}

void zq_worker(void *arg)
{
  auto *gn = static_cast<orvane_t *>(arg);
  nng_mtx_lock(gn->exit_lock);
  xlog(XL_DEBUG, "%s: enter\n", __func__);
  for (;;) {
    nng_mtx_lock(gn->state_lock);
    if (gn->state == ZQ_STATE_EXIT) {
      nng_mtx_unlock(gn->state_lock);
      break;
    }
    for (int i = 0; i < pbuf_size(&gn->peers); i++)
      zq_peer_update(static_cast<zq_peer_t *>(pbuf_getat(&gn->peers, i)));
    nng_mtx_unlock(gn->state_lock);
    // Sleep in short steps so that a shutdown does not wait a whole second.
    for (int slept = 0; slept < 1000; slept += 50) {
      nng_msleep(50);
      nng_mtx_lock(gn->state_lock);
      bool leaving = gn->state == ZQ_STATE_EXIT;
      nng_mtx_unlock(gn->state_lock);
      if (leaving)
        break;
    }
  }
  nng_mtx_unlock(gn->exit_lock);
  xlog(XL_DEBUG, "%s: exit\n", __func__);
}

void node_free(orvane_t *gn)
{
  if (gn->read_aio != nullptr)
    nng_aio_free(gn->read_aio);
  nng_close(gn->socket);
  pbuf_destroy(&gn->peers);
  zq_pns_free(gn);
  if (gn->state_lock != nullptr)
    nng_mtx_free(gn->state_lock);
  if (gn->exit_lock != nullptr)
    nng_mtx_free(gn->exit_lock);
  if (gn->pn_lock != nullptr)
    nng_mtx_free(gn->pn_lock);
  zq_peer_info_clear_keys(&gn->url_info);
  kjo_free(gn->url_info.url);
  vbuf_freeptr(&gn->url_info.rsa_key_public_pem);
  kjo_free(gn->keyfile);
  kjo_free(gn);
}

} // namespace

extern "C" {

const char *zq_peer_state_name(int state)
{
  return state >= 0 && state <= ZQ_PEER_STATE_TERMINATED ? kStateNames[state] : "unknown";
}

const char *zq_field_name(int field)
{
  return field >= 0 && field <= ZQ_FIELD_CREDIT ? kFieldNames[field] : "unknown";
}

void zq_msg_add_field(vbuf_t *msg, int field, const void *data, int len)
{
  int32_t no = field, l = len;
  vbuf_append2(msg, &no, 4);
  vbuf_append2(msg, &l, 4);
  if (len > 0)
    vbuf_append2(msg, data, len);
}

/* A node description begins with its URL, a zero byte and its node id;
 * key fields may follow. */
void zq_description_start(vbuf_t *desc, const zq_peer_info_t *info)
{
  vbuf_append2(desc, info->url, (int)strlen(info->url) + 1);
  vbuf_append2(desc, &info->nodeid, 4);
}

void zq_msg_add_me(orvane_t *gn, vbuf_t *msg, int with_keys)
{
  vbuf_t desc;
  vbuf_init0(&desc);
  zq_description_start(&desc, &gn->url_info);
  if (with_keys) {
    if (gn->url_info.rsa_ctx_in != nullptr) {
      zq_msg_add_field(&desc, ZQ_FIELD_RSA_KEY, gn->url_info.rsa_key_public_pem.ptr,
                       vbuf_length(&gn->url_info.rsa_key_public_pem));
    } else {
      const char zero = 0;
      zq_msg_add_field(&desc, ZQ_FIELD_I_HAVE_NO_RSA_KEY, &zero, 1);
    }
  }
  zq_msg_add_field(msg, ZQ_FIELD_ME, desc.ptr, vbuf_length(&desc));
  vbuf_freeptr(&desc);
}

zq_peer_t *zq_find_peer(orvane_t *gn, const char *url, long len)
{
  for (int i = 0; i < pbuf_size(&gn->peers); i++) {
    auto *p = static_cast<zq_peer_t *>(pbuf_getat(&gn->peers, i));
    if ((long)strlen(p->url_info.url) == len && memcmp(p->url_info.url, url, (size_t)len) == 0)
      return p;
  }
  return nullptr;
}

void zq_have_updated_peers(orvane_t *gn)
{
  for (int i = 0; i < pbuf_size(&gn->peers); i++)
    static_cast<zq_peer_t *>(pbuf_getat(&gn->peers, i))->url_info.flags &= ~ZQ_PEER_LIST_SENT;
}

void zq_peer_set_state(zq_peer_t *peer, int state)
{
  if (state == ZQ_PEER_STATE_ACTIVE && !proven(peer))
    return; // stays where it is until it proves its key
  nng_mtx_lock(peer->state_lock);
  peer->state = (zq_peer_state_t)state;
  nng_mtx_unlock(peer->state_lock);
}

void zq_peer_update_state(zq_peer_t *peer)
{
  xlog(XL_DEBUG2, "%s: got data from peer on url %s in state %d\n", __func__, peer->url_info.url,
       (int)peer->state);
  int next = peer->state == ZQ_PEER_STATE_CONTACTED || peer->state == ZQ_PEER_STATE_ACTIVE
                 ? ZQ_PEER_STATE_ACTIVE
                 : ZQ_PEER_STATE_GREET_BACK;
  zq_peer_set_state(peer, next);
  peer->last_received = now_tv();
}

int zq_peer_ping(zq_peer_t *peer, vbuf_t *msg)
{
  struct timeval now = now_tv();
  if (peer->last_received.tv_sec != 0) {
    long sec = now.tv_sec - peer->last_received.tv_sec;
    long usec = now.tv_usec - peer->last_received.tv_usec;
    if (usec < 0) {
      sec--;
      usec += 1000000;
    }
    xlog(XL_DEBUG2, "%s: time since last message from node %d: %ld.%06ld\n", __func__,
         (int)peer->url_info.nodeid, sec, usec);
    if (sec > 5) {
      zq_peer_set_state(peer, ZQ_PEER_STATE_SCHRODINGER);
      xlog(kOrvane + XL_INFO, "No data from node %d at %s for %ld seconds, will pause outgoing traffic to it.\n",
           (int)peer->url_info.nodeid, peer->url_info.url, sec);
      return 0;
    }
  }
  long sec = now.tv_sec - peer->last_sent.tv_sec;
  long usec = now.tv_usec - peer->last_sent.tv_usec;
  if (usec < 0) {
    sec--;
    usec += 1000000;
  }
  xlog(XL_DEBUG2, "%s: last_sent diff %ld.%06ld\n", __func__, sec, usec);
  if (sec < 1)
    return 0;
  zq_msg_add_me(peer->gn, msg, 0);
  return 1;
}

int zq_peer_plain_content(zq_peer_t *peer, vbuf_t *msg, int with_ping)
{
  orvane_t *gn = peer->gn;
  switch (peer->state) {
  case ZQ_PEER_STATE_PROSPECT:
    zq_msg_add_me(gn, msg, 1);
    zq_peer_add_peers(gn, peer, msg);
    return ZQ_PEER_STATE_CONTACTED;
  case ZQ_PEER_STATE_GREET_BACK:
    zq_msg_add_me(gn, msg, 1);
    zq_peer_add_peers(gn, peer, msg);
    return ZQ_PEER_STATE_ACTIVE;
  case ZQ_PEER_STATE_ACTIVE:
    if (with_ping && !zq_peer_ping(peer, msg))
      return -1;
    zq_peer_add_peers(gn, peer, msg);
    zq_peer_add_credit(peer, gn, xgetsecs2(__func__), msg);
    if (vbuf_length(msg) == 0)
      zq_msg_add_field(msg, ZQ_FIELD_EMPTY, nullptr, 0);
    return ZQ_PEER_STATE_ACTIVE;
  default:
    return -1;
  }
}

int zq_peer_sendmsg(zq_peer_t *peer, int op, const vbuf_t *msg, int new_state)
{
  vbuf_t out;
  vbuf_init0(&out);
  vbuf_appendbyte(&out, (char)op);
  vbuf_appendbuf(&out, msg);
  peer->last_sent = now_tv();
  int rc = nng_send(nng_socket{peer->socket}, out.ptr, (size_t)vbuf_length(&out), NNG_FLAG_NONBLOCK);
  xlog(XL_DEBUG2, "%s: sending %ld bytes of data to %s returned %d\n", __func__,
       (long)vbuf_length(&out), peer->url_info.url, rc);
  vbuf_freeptr(&out);
  if (rc != 0)
    return -1;
  zq_peer_set_state(peer, new_state);
  return 0;
}

void zq_parse_field(orvane_t *gn, zq_parse_t *parse, const unsigned char *data, long len)
{
  xlog(XL_DEBUG2, "%s: enter with %ld bytes of data\n", __func__, len);
  while (len > 0 && !parse->stop) {
    if (len < 8) {
      xlog(XL_WARNING, "%s: remaining data is too short\n", __func__);
      return;
    }
    int32_t no, flen;
    memcpy(&no, data, 4);
    memcpy(&flen, data + 4, 4);
    if (flen < 0 || flen > len - 8) {
      xlog(XL_WARNING, "%s: remaining field data is too short\n", __func__);
      return;
    }
    const unsigned char *fdata = data + 8;
    xlog(XL_DEBUG2, "%s: got field no %d (0x%04x, `%s') with length %ld (0x%04lx)\n", __func__, no,
         (unsigned)no, zq_field_name(no), (long)flen, (long)flen);
    // A trusted peer whose key we hold speaks encrypted; what it seems to
    // say in plain text is somebody else's.
    bool plain_from_keyed = parse->depth == 0 && must_encrypt_from(parse->sender);
    switch (no) {
    case ZQ_FIELD_ME:
      handle_me(gn, parse, fdata, flen);
      break;
    case ZQ_FIELD_PEER:
      if (plain_from_keyed)
        xlog(XL_DEBUG2, "%s: dropping a plain peer list from %s\n", __func__, parse->sender->url_info.url);
      else
        handle_peer(gn, parse, fdata, flen);
      break;
    case ZQ_FIELD_RSA_KEY:
    case ZQ_FIELD_EMPTY:
      break;
    case ZQ_FIELD_AES_KEY:
    case ZQ_FIELD_REQUEST_NEW_AES_KEY:
    case ZQ_FIELD_SENDER_AES_DIGEST:
    case ZQ_FIELD_RECIPIENT_AES_DIGEST:
    case ZQ_FIELD_AES_INIT_VECTOR:
    case ZQ_FIELD_ENCRYPTED_DATA:
      if (zq_handle_key_field(gn, parse, no, fdata, flen) != 0)
        parse->stop = 1;
      break;
    case ZQ_FIELD_CREDIT:
      if (parse->sender == nullptr || (parse->sender->url_info.flags & ZQ_PEER_TRUSTED) == 0) {
        xlog(XL_DEBUG2, "%s: ignoring credit from an unknown or untrusted sender\n", __func__);
      } else if (plain_from_keyed) {
        xlog(XL_DEBUG2, "%s: dropping plain credit from %s\n", __func__, parse->sender->url_info.url);
      } else if (!proven(parse->sender)) {
        xlog(XL_DEBUG2, "%s: dropping credit from %s, which has not proved its key\n", __func__,
             parse->sender->url_info.url);
      } else {
        zq_handle_field_credit(gn, parse->sender, fdata, flen);
      }
      break;
    default:
      xlog(XL_DEBUG2, "%s: ignoring field %d (`%s') with length %ld\n", __func__, no,
           zq_field_name(no), (long)flen);
      break;
    }
    data += 8 + flen;
    len -= 8 + flen;
  }
}

orvane_t *zq_init(const char *me, uint32_t nodeid, const char *listen)
{
  if (me == nullptr || *me == '\0' || nodeid == 0)
    return nullptr;
  xlog(XL_DEBUG, "%s: using config `%s'\n", __func__, me);
  vbuf_t hostport;
  vbuf_init0(&hostport);
  char *rsafile = nullptr;
  if (zq_parse_address_cfg(me, &hostport, &rsafile) != 0) {
    vbuf_freeptr(&hostport);
    return nullptr;
  }
  auto *gn = static_cast<orvane_t *>(kjo_calloc(1, sizeof(orvane_t)));
  gn->socket = NNG_SOCKET_INITIALIZER;
  gn->url_info.url = zq_format_url(&hostport);
  gn->url_info.nodeid = nodeid;
  vbuf_init0(&gn->url_info.rsa_key_public_pem);
  pbuf_init(&gn->peers, 8, 0, peer_free);
  pbuf_init(&gn->pns, 8, 0, PBUF_NOFREE); // released by zq_pns_free
  gn->keyfile = rsafile;
  if (rsafile != nullptr && zq_set_rsa_key_from_file(&gn->url_info, rsafile, 0))
    gn->url_info.flags |= ZQ_PEER_TRUSTED;

  char *listen_url = nullptr;
  if (listen != nullptr && *listen != '\0') {
    vbuf_t lhp;
    vbuf_init0(&lhp);
    char *ignored = nullptr;
    if (zq_parse_address_cfg(listen, &lhp, &ignored) == 0)
      listen_url = zq_format_url(&lhp);
    kjo_free(ignored);
    vbuf_freeptr(&lhp);
  }
  if (listen_url == nullptr)
    listen_url = xstrdup(gn->url_info.url);
  vbuf_freeptr(&hostport);

  const char *step = "nng_pull0_open";
  int rc = nng_pull0_open(&gn->socket);
  if (rc == 0) {
    nng_setopt_size(gn->socket, NNG_OPT_RECVMAXSZ, kMaxMessage);
    step = "nng_aio_alloc read_aio";
    rc = nng_aio_alloc(&gn->read_aio, zq_read_cb, gn);
  }
  if (rc == 0) {
    step = "nng_aio_set_iov";
    nng_iov iov{gn->read_buffer, sizeof gn->read_buffer};
    rc = nng_aio_set_iov(gn->read_aio, 1, &iov);
  }
  if (rc == 0) {
    xlog(XL_DEBUG2, "%s: listen on `%s'\n", __func__, listen_url);
    step = "nng_listen";
    rc = nng_listen(gn->socket, listen_url, nullptr, 0);
  }
  if (rc == 0) {
    step = "nng_mtx_alloc state_lock";
    rc = nng_mtx_alloc(&gn->state_lock);
  }
  if (rc == 0) {
    step = "nng_mtx_alloc exit_lock";
    rc = nng_mtx_alloc(&gn->exit_lock);
  }
  if (rc == 0) {
    step = "nng_mtx_alloc pn_lock";
    rc = nng_mtx_alloc(&gn->pn_lock);
  }
  if (rc == 0) {
    step = "nng_thread_create";
    rc = nng_thread_create(&gn->loop_thread, zq_worker, gn);
  }
  kjo_free(listen_url);
  if (rc != 0) {
    xlog(XL_ERROR, "%s: func %s returned %d\n", __func__, step, rc);
    if (gn->loop_thread != nullptr) {
      orvane_t *p = gn;
      zq_shutdown(&p);
    } else {
      node_free(gn);
    }
    return nullptr;
  }
  receive_next(gn);
  if (gn->url_info.rsa_ctx_in != nullptr)
    xlog(kOrvane + XL_INFO, "Listening on %s, using private RSA key from %s\n", gn->url_info.url, gn->keyfile);
  else
    xlog(kOrvane + XL_INFO, "Listening on %s\n", gn->url_info.url);
  return gn;
}

int zq_contact(orvane_t *gn, const char *value)
{
  if (gn == nullptr || value == nullptr)
    return -1;
  vbuf_t hostport;
  vbuf_init0(&hostport);
  char *rsafile = nullptr;
  if (zq_parse_address_cfg(value, &hostport, &rsafile) != 0) {
    vbuf_freeptr(&hostport);
    return -1;
  }
  char *url = zq_format_url(&hostport);
  vbuf_freeptr(&hostport);
  zq_lock lock(gn->state_lock);
  zq_peer_t *peer = zq_peer_create(gn, url, 0);
  if (peer == nullptr) {
    kjo_free(url);
    kjo_free(rsafile);
    return -1;
  }
  bool keyed = rsafile != nullptr && zq_set_rsa_key_from_file(&peer->url_info, rsafile, 1);
  peer->url_info.flags |= ZQ_PEER_TRUSTED | ZQ_PEER_CONFIGURED;
  // A configured key is the peer's, even one that could not be read: the
  // peer is then refused rather than heard without it.
  if (rsafile != nullptr)
    peer->url_info.flags |= ZQ_PEER_KEY_PINNED;
  pbuf_append(&gn->peers, peer);
  zq_have_updated_peers(gn);
  if (keyed)
    xlog(kOrvane + XL_INFO, "Contacting peer at %s, using public RSA key from %s\n", url, rsafile);
  else
    xlog(kOrvane + XL_INFO, "Contacting peer at %s\n", url);
  kjo_free(url);
  kjo_free(rsafile);
  return 0;
}

void zq_shutdown(orvane_t **node)
{
  if (node == nullptr || *node == nullptr)
    return;
  orvane_t *gn = *node;
  *node = nullptr;
  xlog(XL_DEBUG, "%s: enter\n", __func__);
  nng_mtx_lock(gn->state_lock);
  gn->state = ZQ_STATE_EXIT;
  nng_mtx_unlock(gn->state_lock);
  nng_mtx_lock(gn->exit_lock);
  nng_mtx_unlock(gn->exit_lock);
  if (gn->loop_thread != nullptr)
    nng_thread_destroy(gn->loop_thread); // joins
  // The receive callback may be running: stop waits for it.
  if (gn->read_aio != nullptr)
    nng_aio_stop(gn->read_aio);
  node_free(gn);
}

int zq_cluster_size(orvane_t *gn)
{
  if (gn == nullptr)
    return 0;
  zq_lock lock(gn->state_lock);
  int n = 1;
  for (int i = 0; i < pbuf_size(&gn->peers); i++)
    if (static_cast<zq_peer_t *>(pbuf_getat(&gn->peers, i))->state == ZQ_PEER_STATE_ACTIVE)
      n++;
  return n;
}

void zq_generate_yrp(orvane_t *gn, yrp_oh_t *reply)
{
  if (gn == nullptr || reply == nullptr)
    return;
  zq_lock lock(gn->state_lock);
  yrp_option_add(reply, YRP_KEY_ADDRESS, gn->url_info.url);
  yrp_option_addint(reply, YRP_KEY_ID, (int)gn->url_info.nodeid);
  yrp_option_addint(reply, YRP_KEY_INSTANCES, pbuf_size(&gn->peers));
  struct timeval now = now_tv();
  for (int i = 0; i < pbuf_size(&gn->peers); i++) {
    auto *p = static_cast<zq_peer_t *>(pbuf_getat(&gn->peers, i));
    yrp_option_addint(reply, YRP_KEY_ID, (int)p->url_info.nodeid);
    yrp_option_add(reply, YRP_KEY_ADDRESS, p->url_info.url);
    nng_mtx_lock(p->state_lock);
    int state = p->state;
    nng_mtx_unlock(p->state_lock);
    yrp_option_add(reply, YRP_KEY_STATE, zq_peer_state_name(state));
    if (p->last_received.tv_sec != 0)
      yrp_option_addint(reply, 225, (int)(now.tv_sec - p->last_received.tv_sec));
    const char *mode = "-";
    if (p->url_info.rsa_ctx_out != nullptr)
      mode = (p->url_info.flags & ZQ_PEER_KEY_CONFIRMED) != 0 ? "RSA/AES" : "RSA/-";
    yrp_option_add(reply, YRP_KEY_MODE, mode);
  }
}

int zq_peer_state_of(orvane_t *gn, const char *url, int *flags)
{
  if (gn == nullptr || url == nullptr)
    return -1;
  zq_lock lock(gn->state_lock);
  zq_peer_t *p = zq_find_peer(gn, url, (long)strlen(url));
  if (p == nullptr)
    return -1;
  if (flags != nullptr)
    *flags = p->url_info.flags;
  return p->state;
}

int zq_peer_count(orvane_t *gn)
{
  if (gn == nullptr)
    return 0;
  zq_lock lock(gn->state_lock);
  return pbuf_size(&gn->peers);
}

int zq_refused_count(orvane_t *gn)
{
  if (gn == nullptr)
    return 0;
  zq_lock lock(gn->state_lock);
  return gn->refused;
}

} // extern "C"
