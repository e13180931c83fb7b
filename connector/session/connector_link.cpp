/*
 * connector_link.cpp - opening and closing the links of connector
 * instances, reads under a deadline, the administrator's open/close/bounce
 * and the table of sessions per user and remote address.
 *
 * The connection of an instance lives in its FaxData holder, which counts
 * its users: the open connection holds one reference of its own, the
 * reader and every writer take one while they use it. `connector_disconnect`
 * is the only way a link is closed: it drops the connection's own
 * reference, and the socket closes when the last user lets go, so a reader
 * still blocked in a read never reads a reused descriptor. The instance
 * thread asks its reader to end before it closes the link.
 */
#include <tcutil.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "registry/registry.h"
#include "send/send.h"
#include "session.h"
#include "tcdriver.h"
#include "connector_engine.h"
#include "instance_pass.h"
#include "scoped.h"
#include "accessuser.h"
#include "buff.h"
#include "connectorstate.h"
#include "csm.h"
#include "domain.h"
#include "dynconf3.h"
#include "queues.h"
#include "queuetype.h"
#include "modemline.h"
#include "url.h"
#include "xtime.h"

namespace {

void link_vbuf_clear(vbuf_t *v)
{
  vbuf_init(v);
}

// The keys of the session table are user name, a 0x01 separator and the
// remote address; a user name never holds the separator.
constexpr char SESSION_SEP = '\x01';

std::string session_key(const char *user, const char *ip)
{
  std::string key(user != nullptr ? user : "");
  key += SESSION_SEP;
  key += ip != nullptr ? ip : "";
  return key;
}

// Whether key (NULL: none) is session_key(user, ip), without building it.
bool same_session_key(const char *key, const vbuf_t *user, const char *ip)
{
  if (key == nullptr || strncmp(key, vbuf_notnull(user), user->len) != 0)
    return false;
  return key[user->len] == SESSION_SEP && strcmp(key + user->len + 1, ip) == 0;
}

// Context of one connect attempt over the URL alternatives.
struct connect_try_t {
  connectorthread_t *ct;
  const char *sourceip;
  int sourceport;
  int fd;
  int error;
};

} // namespace

/* One alternative of the connect step: 0 when connected (or when the
 * instance is to stop trying), -1 to go on with the next. */
int ct_make_connection_url(url_t *endpoint, void *arg)
{
  auto *t = static_cast<connect_try_t *>(arg);
  connectorchild_t *cc = t->ct->cc;
  errno = 0;
  int fd = tcp_make_connection_unblocked(&endpoint->host, &endpoint->port, t->sourceip, t->sourceport,
                                         nullptr, 60, connector_shouldterminate, cc);
  if (fd >= 0) {
    t->fd = fd;
    return 0;
  }
  t->error = errno != 0 ? errno : ECONNREFUSED;
  std::string host(vbuf_notnull(&endpoint->host));
  CCLOG(cc, XL_WARNING, "connect to %s:%s failed, error %d", host.c_str(), vbuf_notnull(&endpoint->port),
        -t->error);
  connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -t->error, host.c_str(), nullptr,
                              vbuf_notnull(&endpoint->port), nullptr);
  connector_log_link(XL_ERROR, CONNECTOR_EVENT_CONNECT, cc, -t->error, host.c_str());
  // A stopped attempt ends the failover: the instance is to end or park.
  return connector_shouldterminate(cc) ? 0 : -1;
}

namespace {

void set_holduntil(connector_t *c, int secs)
{
  struct timeval now;
  xgettime2(&now.tv_sec, &now.tv_usec);
  mutex_guard hold(c->reroutelock);
  c->holduntil.tv_sec = now.tv_sec + secs;
  c->holduntil.tv_usec = now.tv_usec;
}

// Waits up to 30 s for text from the peer; 0 when it came. The modem
// line's text wait serves TCP connections as well.
int wait_for_text(connectorchild_t *cc, const char *text)
{
  deadline_t deadline;
  deadline_init(300, &deadline);
  return mwait_for_message_stop(cc->FD, text, &deadline, connector_shouldterminate, cc);
}

} // namespace

namespace {

void forget_domain(connectorchild_t *cc)
{
  domaininfo_t *d = cc->domaininfo;
  cc->domaininfo = nullptr;
  dns_releasedomain(d);
}

// A link that could not be made. The instance stops counting as in use
// before the failure is handled: the close that handling does then writes
// no DISCONNECT for a link that never was.
void link_failed(connectorchild_t *cc, int status)
{
  cc_unregister_instance(cc);
  connector_connect_error(cc, cc->qe, CONNECTOR_EVENT_CONNECT, 0, status);
}

void connected(connectorchild_t *cc, int fd, vbuf_t *host, vbuf_t *port)
{
  {
    mutex_guard hold(cc->userlock);
    kjo_free(cc->remoteip);
    kjo_free(cc->remoteport);
    cc->remoteip = xstrdup(vbuf_notnull(host));
    cc->remoteport = xstrdup(vbuf_notnull(port));
  }
  CCLOG(cc, XL_DEBUG2, "Connected with fd %d to %s:%s", fd, vbuf_notnull(host), vbuf_notnull(port));
}

// Mail-exchanger delivery: the addresses of the instance's mail domain in
// turn, 15 s each; the descriptor or -1 (reported).
int mx_connect(connectorthread_t *ct, const char *sourceip, int sourceport, vbuf_t *host, vbuf_t *port)
{
  connectorchild_t *cc = ct->cc;
  domaininfo_t *d = cc->domaininfo;
  if (d == nullptr) {
    CCLOG(cc, XL_WARNING, "no mail domain to connect to");
    link_failed(cc, 1);
    return -1;
  }
  quz_ipaddr_t addr;
  ipaddr_init(&addr);
  mutex_lock(d->lock);
  int have = domain_get_first(d, &addr);
  mutex_unlock(d->lock);
  int fd = -1;
  while (have) {
    char text[64] = "";
    ipaddr_name(&addr, text, sizeof text, 1);
    errno = 0;
    fd = tcp_make_connection_unblocked(&addr.name, &d->port, sourceip, sourceport, &addr, 15,
                                       connector_shouldterminate, cc);
    if (fd >= 0)
      break;
    CCLOG(cc, XL_WARNING, "connect to mail exchanger %s (%s) port %s failed, error %d", vbuf_notnull(&addr.name),
          text, vbuf_notnull(&d->port), 13);
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 13, text, nullptr,
                                vbuf_notnull(&d->port), nullptr);
    if (connector_shouldterminate(cc))
      break;
    mutex_lock(d->lock);
    have = domain_get_next(d, &addr);
    mutex_unlock(d->lock);
  }
  if (fd < 0) {
    CCLOG(cc, XL_DEBUG, "Domain %s is dead, disabling for %d seconds", d->domainname, d->retrytime);
    link_failed(cc, 1);
    ipaddr_destroy(&addr);
    return -1;
  }
  ipaddr_copy(&cc->inaddr, &addr);
  ipaddr_destroy(&addr);
  vbuf_init(host);
  vbuf_append(host, d->domainname);
  vbuf_init(port);
  vbuf_appendbuf(port, &d->port);
  connected(cc, fd, host, port);
  cc_setflags(cc, CCF_UNCONFIRMED);
  connector_log_link(XL_DEBUG, CONNECTOR_EVENT_CONNECT, cc, 0, d->domainname);
  cc_windowsize_init(cc, connector_getflags(cc->connector, 1) & CONNF2_AUTO_WINDOW);
  return fd;
}

// The error number a failed dial is reported with: the retry schemes and
// the logs see a busy line, a refused call and a silent line apart.
int dial_error(int result)
{
  switch (result) {
  case MODEM_BUSY:
    return EBUSY;
  case MODEM_NO_CARRIER:
    return ECONNREFUSED;
  case MODEM_NO_DIALTONE:
    return ENETUNREACH;
  case MODEM_ERROR:
    return EIO;
  default: // no answer, nothing at all, or the line could not be opened
    return ETIMEDOUT;
  }
}

// Dial-up over the connector's modem line. The number dialled is the host
// part of the URL being connected (the entry's own URL when it has one,
// else ADDRESS; its port only labels the log lines): the CONNECTOR section
// has no key for a number, and an ADDRESS of "number:port" keeps the
// failover and per-entry URLs working for dial-up connectors too. A failed
// dial hangs up and frees the line at once, so its lock is not held until
// the next attempt. The descriptor of the connected line, or -1 (reported).
int dial_connection(connectorthread_t *ct, url_t *url, vbuf_t *host, vbuf_t *port)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  url_t *target = url != nullptr ? url : c->full_url;
  link_vbuf_clear(host);
  link_vbuf_clear(port);
  if (target != nullptr) {
    vbuf_appendbuf(host, &target->host);
    vbuf_appendbuf(port, &target->port);
  }
  modem_set_line(cc);
  CCLOG(cc, XL_DEBUG, "before connect");
  modem_connect(cc, vbuf_notnull(host));
  int result = cc->FD->message;
  CCLOG(cc, XL_ERROR, "modem %d", result);
  BUFF *fb = result == MODEM_CONNECT ? fd_fb_get(cc->FD) : nullptr;
  int fd = fb != nullptr ? fb->fd : -1;
  fd_fb_release(cc->FD, fb);
  if (fd < 0) {
    int err = dial_error(result);
    connector_clear_connect_qe(cc);
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -err, vbuf_notnull(host), nullptr,
                                vbuf_notnull(port), nullptr);
    link_failed(cc, err);
    modem_disconnect(cc, 0);
    return -1;
  }
  cc_setflags(cc, CCF_UNCONFIRMED);
  connector_log_link(XL_DEBUG, CONNECTOR_EVENT_CONNECT, cc, 0, vbuf_notnull(host));
  cc_windowsize_init(cc, connector_getflags(c, 1) & CONNF2_AUTO_WINDOW);
  return fd;
}

} // namespace

/* ---- opening ---- */

int connector_usedomain(connectorthread_t *ct, domaininfo_t *domain)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if ((connector_getflags(c, 0) & CONNF_MX) == 0)
    return 0;
  if (domain != nullptr && domain != cc->domaininfo) {
    CCLOG(cc, XL_DEBUG, "switch domain to %s", domain->domainname);
    if (connector_isconnected(cc)) {
      if (connector_driver(c)->logout != nullptr)
        connector_driver(c)->logout(ct);
      connector_gentleclose(cc);
    }
    forget_domain(cc);
    dns_usedomain(domain);
    cc->domaininfo = domain;
    return 0;
  }
  if (cc->domaininfo != nullptr)
    return 0;
  CCLOG(cc, XL_WARNING, "Domain Missing");
  connector_failcurrent(cc);
  return -1;
}

int ct_make_connection(connectorthread_t *ct, url_t *url, vbuf_t *host, vbuf_t *port)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  int fd = -1;
  if (c->conntype != CONNTYPE_TCP)
    return dial_connection(ct, url, host, port);
  const char *sourceip = connector_option_get(c, YRP_KEY_TCPSOURCEIP);
  int sourceport = connector_option_getint(c, YRP_KEY_TCPSOURCEPORT, 0);
  sourceport = sourceport > 0 ? sourceport + (cc->instance > 0 ? cc->instance : 0) : 0;
  if ((connector_getflags(c, 0) & CONNF_MX) != 0)
    return mx_connect(ct, sourceip != nullptr && *sourceip != '\0' ? sourceip : nullptr, sourceport, host, port);
  url_t *target = url != nullptr ? url : c->full_url;
  connect_try_t t{ct, sourceip != nullptr && *sourceip != '\0' ? sourceip : nullptr, sourceport, -1, 0};
  url_t *done = target != nullptr ? url_perform(target, ct_make_connection_url, &t) : nullptr;
  if (done != nullptr && t.fd >= 0) {
    link_vbuf_clear(host);
    vbuf_appendbuf(host, &done->host);
    link_vbuf_clear(port);
    vbuf_appendbuf(port, &done->port);
  }
  fd = t.fd;
  if (fd < 0) {
    connector_clear_connect_qe(cc);
    link_failed(cc, t.error != 0 ? t.error : 1);
    return -1;
  }
  connected(cc, fd, host, port);
  cc_setflags(cc, CCF_UNCONFIRMED);
  connector_log_link(XL_DEBUG, CONNECTOR_EVENT_CONNECT, cc, 0, vbuf_notnull(host));
  cc_windowsize_init(cc, connector_getflags(c, 1) & CONNF2_AUTO_WINDOW);
  return fd;
}

void connector_tls_failed(connectorchild_t *cc, QE *qe, const char *host, const char *port)
{
  connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 13, host, nullptr, port, nullptr);
  CCLOG(cc, XL_ERROR, "TLS handshake with %s failed", host);
  connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, 13);
  cc_unregister_instance(cc);
  BUFF *fb = fd_fb_get_for_close(cc->FD);
  fd_fb_release(cc->FD, fb);
  fd_fb_release(cc->FD, fb);
}

void cc_new_connection(connectorchild_t *cc, int descriptor)
{
  connector_t *c = cc->connector;
  // A modem line is already buffered since its dial or answer: keep that
  // buffer, which may hold the peer's first bytes after CONNECT.
  BUFF *line = c->conntype == CONNTYPE_SERIAL ? fd_fb_get_for_close(cc->FD) : nullptr;
  bool keep = line != nullptr && line->fd == descriptor;
  fd_fb_release(cc->FD, line);
  if (!keep)
    fd_fb_create(cc->FD, descriptor);
  mutex_lock(cc->trnlock);
  cc->trn = c->first_trn;
  mutex_unlock(cc->trnlock);
  __atomic_store_n(&cc->unbindreceived, 0, __ATOMIC_RELEASE);
  if (connector_driver(c)->trninfo_init != nullptr)
    connector_driver(c)->trninfo_init(cc);
}

void connector_clear_connect_qe(connectorchild_t *cc)
{
  QE *qe;
  {
    mutex_guard hold(cc->queuelock);
    qe = cc->qe;
  }
  if (qe == nullptr || (qe_option_getint(qe, YRP_KEY_MSGTYPE, -1) != YRP_MSGTYPE_LOGIN &&
                        qe_option_getint(qe, YRP_KEY_MSGTYPE, -1) != YRP_MSGTYPE_RAW))
    return;
  CCLOG(cc, XL_DEBUG, "clear qe %s with msgtype %d", qe_id_s(qe), qe_option_getint(qe, YRP_KEY_MSGTYPE, -1));
  connector_clearcurrent(cc, qe);
}

void connector_readok(connectorchild_t *cc)
{
  if (cc == nullptr)
    return;
  if ((cc_clearflags(cc, CCF_UNCONFIRMED) & CCF_UNCONFIRMED) != 0) {
    CCLOG(cc, XL_DEBUG2, "");
    __atomic_store_n(&cc->failedconnects, 0, __ATOMIC_SEQ_CST);
  }
}

int connector_connect2(connectorthread_t *ct, url_t *url, QE *qe)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  CCLOG(cc, XL_DEBUG2, "enter state 0x%02x", cc_getstate(cc));
  vbuf_t host, port, tls;
  vbuf_init0(&host);
  vbuf_init0(&port);
  vbuf_init0(&tls);
  int fd = -1;
  url_t *target = url != nullptr ? url : c->full_url;
  // An MX connector always goes through the transport step, which reports
  // a missing mail domain as a failed connect.
  bool have_host = (target != nullptr && target->host.len > 0) || c->conntype != CONNTYPE_TCP ||
                   (connector_getflags(c, 0) & CONNF_MX) != 0;
  if (!have_host) {
    CCLOG(cc, XL_DEBUG, "no host defined, returning ok anyway");
  } else {
    if (cc_getstate(cc) == KJOTHREADSTATE_ERROR) {
      if (xgetsecs2(__func__) < cc->maxfailedtime) {
        xpause(1000);
        return -1;
      }
      cc_setstate(cc, KJOTHREADSTATE_IDLE);
    }
    cc->lastop = ct->now.tv_sec;
    cc->nopssentsession = 0;
    cc_register_instance(cc);
    if (c->simulate == 2) {
      __atomic_store_n(&cc->failedconnects, 0, __ATOMIC_SEQ_CST);
      cc_setstate(cc, KJOTHREADSTATE_BOUND);
      return 0;
    }
    BUFF *open = fd_fb_get_for_close(cc->FD);
    if (open != nullptr) {
      fd_fb_release(cc->FD, open);
      // The current entry is kept across the close of the old link.
      QE *keep;
      {
        mutex_guard hold(cc->queuelock);
        keep = cc->qe;
        cc->qe = nullptr;
      }
      connector_disconnect(cc);
      mutex_guard hold(cc->queuelock);
      cc->qe = keep;
    }
    cc_clearflags(cc, CCF_ABORT);
    if (c->waitbeforeconnect > 0) {
      CCLOG(cc, XL_DEBUG, "pausing before connect %d ms", c->waitbeforeconnect * 100);
      xpause(c->waitbeforeconnect * 100);
    }
    fd = ct_make_connection(ct, url, &host, &port);
    if (fd < 0) {
      cc_unregister_instance(cc);
      vbuf_freeptr(&host);
      vbuf_freeptr(&port);
      return -1;
    }
  }
  cc_new_connection(cc, fd);
  if (fd >= 0 && c->sslinfo != nullptr && c->tls == 0) {
    vbuf_t info;
    vbuf_init0(&info);
    int ok = fd_ssl_new(cc->FD, c->sslinfo, 1, vbuf_notnull(&host), &info, connector_shouldterminate, cc);
    vbuf_init(&tls);
    vbuf_appendbuf(&tls, &info);
    vbuf_freeptr(&info);
    if (!ok) {
      connector_tls_failed(cc, qe, vbuf_notnull(&host), vbuf_notnull(&port));
      vbuf_freeptr(&host);
      vbuf_freeptr(&port);
      vbuf_freeptr(&tls);
      return -1;
    }
  }
  connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 0, vbuf_notnull(&host), nullptr,
                              vbuf_notnull(&port), tls.len > 0 ? vbuf_notnull(&tls) : nullptr);
  std::string waithost(vbuf_notnull(&host)), waitport(vbuf_notnull(&port));
  vbuf_freeptr(&host);
  vbuf_freeptr(&port);
  vbuf_freeptr(&tls);
  if (c->waitdelay > 0)
    xpause(c->waitdelay * 100);
  if (c->waitfor != nullptr && *c->waitfor != '\0') {
    CCLOG(cc, XL_DEBUG2, "Waiting for `%s'", c->waitfor);
    if (wait_for_text(cc, c->waitfor) != 0) {
      connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -ETIMEDOUT, waithost.c_str(), nullptr,
                                  waitport.c_str(), nullptr);
      connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, ETIMEDOUT);
      CCLOG(cc, XL_ERROR, "waitfor failed, `%s'", c->waitfor);
      return -1;
    }
  }
  CCLOG(cc, XL_DEBUG2, "setstate connected, proxy state %d proxy flags 0x%02x", cc_getproxystate(cc),
        cc_getproxyflags(cc));
  cc_setstate(cc, KJOTHREADSTATE_CONNECTED);
  ct->state = KJOTHREADSTATE_CONNECTED;
  mutex_lock(cc->threadlock);
  if (cc->proxy_state == PROXY_CONNECTING)
    cc->proxy_state = PROXY_CONNECTED;
  mutex_unlock(cc->threadlock);
  if (connector_driver(c)->login != nullptr && cc_getproxystate(cc) == PROXY_FREE) {
    int rc = connector_driver(c)->login(ct, qe);
    connector_clear_connect_qe(cc);
    if (rc != 0) {
      connector_connect_error(cc, qe, CONNECTOR_EVENT_LOGIN, 0, rc);
      return -1;
    }
  }
  CCLOG(cc, XL_DEBUG2, "done");
  return 0;
}

int connector_connect_ct(connectorthread_t *ct)
{
  QE *qe;
  {
    mutex_guard hold(ct->cc->queuelock);
    qe = ct->cc->qe;
  }
  int rc = connector_connect2(ct, nullptr, qe);
  if (rc != 0)
    forget_domain(ct->cc);
  return rc;
}

int connector_connecturl(connectorthread_t *ct, url_t *url)
{
  return connector_connect2(ct, url, nullptr);
}

int connector_connectqe(connectorthread_t *ct, QE *qe)
{
  return connector_connect2(ct, qe != nullptr ? qe->url : nullptr, qe);
}

int connector_connect(connectorchild_t *cc)
{
  connectorthread_t *ct = connectorthread_create(cc, 0);
  ct_update(ct);
  int rc = connector_connect_ct(ct);
  connectorthread_free(ct);
  return rc;
}

/* ---- closing ---- */

int cc_socket_closed(connectorchild_t *cc)
{
  if (cc == nullptr)
    return 1;
  if (cc->connector != nullptr && cc->connector->protocol == PROTOCOL_ZUO)
    return 0;
  BUFF *fb = fd_fb_get_for_close(cc->FD);
  if (fb == nullptr)
    return 1;
  fd_fb_release(cc->FD, fb);
  return fb_is_closed(cc->FD);
}

namespace {

// Set while this thread reads the last answers of a link: a failure they
// cause may close the link (a nested connector_disconnect), which then
// reads nothing more itself.
thread_local bool t_reading_remaining = false;

// Reads and records what the peer sent before the link went down, while
// operations still wait for their answers: a centre that answers a window
// in one write and closes at once, or a write that failed (and aborted
// the reader) while answers were on their way, must not send the answered
// messages a second time when the rest goes back to the queue. Only
// without a reader: otherwise it reads them itself. The reads take what
// has arrived; on a link still open they wait a moment for the rest of an
// operation, and the whole stops after a few seconds of a peer that goes
// on sending.
void cc_read_remaining(connectorchild_t *cc)
{
  connector_t *c = cc->connector;
  if (t_reading_remaining || connector_driver(c)->readoperation == nullptr ||
      cc_list_count(cc->opssent, cc->opssent_lock) == 0)
    return;
  {
    mutex_guard hold(cc->readerlock);
    int rs = cc_getreaderstate(cc);
    if (cc->readerthread != nullptr || (rs != KJOTHREADSTATE_DEAD && rs != KJOTHREADSTATE_NULL))
      return;
  }
  BUFF *fb = fd_fb_get_for_close(cc->FD);
  if (fb == nullptr)
    return;
  bool readable = fb_isvalid(fb);
  fd_fb_release(cc->FD, fb);
  if (!readable)
    return;
  bool aborted;
  {
    mutex_guard hold(cc->FD->lock);
    aborted = (cc->FD->flags & FD_FLAG_ABORT) != 0;
  }
  t_reading_remaining = true;
  // The reader is gone and this thread closes the link: nobody else reads.
  if (aborted)
    fd_resume(cc->FD);
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_READER);
  int outstanding = cc_list_count(cc->opssent, cc->opssent_lock);
  int read = 0;
  time_t until = get_timing_secs() + 3;
  while (outstanding > 0 && get_timing_secs() <= until) {
    ct_update(ct);
    deadline_t deadline;
    deadline_init(1, &deadline);
    if (connector_driver(c)->readoperation(ct, &deadline) != 0)
      break;
    connector_readok(cc);
    read++;
    outstanding = cc_list_count(cc->opssent, cc->opssent_lock);
  }
  connectorthread_free(ct);
  if (aborted)
    fd_abort(cc->FD);
  t_reading_remaining = false;
  CCLOG(cc, XL_DEBUG, "read %d operations left on the connection, %d still unanswered", read, outstanding);
}

} // namespace

void connector_disconnect(connectorchild_t *cc)
{
  connector_t *c = cc->connector;
  CCLOG(cc, XL_DEBUG, "proxy state %d proxy flags 0x%02x cc state %d flags 0x%02x", cc_getproxystate(cc),
        cc_getproxyflags(cc), cc_getstate(cc), cc_getflags(cc));
  cc_read_remaining(cc);
  // An entry still waiting for this session was never sent: it is not
  // lost with the session.
  cc_giveback_current(cc);
  cc_clearflags(cc, CCF_ABORT | CCF_CLOSE_AFTER_REPLIES);
  bool proxied = cc_getproxystate(cc) > PROXY_FREE;
  if (proxied && cc->proxyinfo != nullptr) {
    mutex_guard hold(cc->proxyinfo->flaglock);
    cc->proxyinfo->flags |= PROXYF_DISCONNECTING;
  }
  BUFF *closing = fd_fb_get_for_close(cc->FD);
  connector_ccops_flush(cc);
  std::string ip;
  {
    mutex_guard hold(cc->userlock);
    ip = cc->remoteip != nullptr ? cc->remoteip : "";
    kjo_free(cc->systemid);
    kjo_free(cc->remoteip);
    kjo_free(cc->remoteport);
    cc->systemid = cc->remoteip = cc->remoteport = nullptr;
  }
  connector_logout(cc);
  cc_setstate(cc, KJOTHREADSTATE_IDLE);
  cc->nopssentsession = 0;
  CCLOG(cc, XL_DEBUG2, "close fd %d", closing != nullptr ? closing->fd : -1);
  if (closing != nullptr && c->conntype == CONNTYPE_SERIAL) {
    // A modem line is hung up. An incoming instance keeps its line open
    // and locked to wait for the next call; it closes it when it ends.
    fd_fb_release(cc->FD, closing);
    modem_disconnect(cc, c->type == CONNECTOR_TYPE_INCOMING);
  } else if (closing != nullptr) {
    // The connection's own reference, then the one taken for the close.
    fd_fb_release(cc->FD, closing);
    fd_fb_release(cc->FD, closing);
  }
  if (cc_unregister_instance(cc) && c->protocol != PROTOCOL_ZUO) {
    connector_logpdu_connection(cc, CONNECTOR_EVENT_DISCONNECT, c->type == CONNECTOR_TYPE_INCOMING, 0, ip.c_str(),
                                nullptr, nullptr, nullptr);
    connector_log_link(XL_DEBUG, CONNECTOR_EVENT_DISCONNECT, cc, 0, ip.c_str());
  }
  forget_domain(cc);
  if (proxied && cc->proxyinfo != nullptr) {
    mutex_guard hold(cc->proxyinfo->flaglock);
    cc->proxyinfo->flags &= ~PROXYF_DISCONNECTING;
  }
  if (c->type == CONNECTOR_TYPE_INCOMING || connector_option_getint(c, YRP_KEY_TCPSOURCEPORT, 0) > 0) {
    int sleep = (int)dynconf3_get_long_value(nullptr, CONF_REFRESH_SLEEP, 0);
    if (sleep > 0) {
      CCLOG(cc, XL_DEBUG, "delaying new connections %d seconds, waiting for sockets to close", sleep);
      set_holduntil(c, sleep);
    }
  }
  CCLOG(cc, XL_DEBUG2, "done");
}

void cc_closereader(connectorchild_t *cc)
{
  mutex_lock(cc->readerlock);
  if (cc->readerthread == nullptr) {
    mutex_unlock(cc->readerlock);
    return;
  }
  CCLOG(cc, XL_DEBUG, "Closing reader thread, readerstate 0x%02x, readerthread %p", cc_getreaderstate(cc),
        static_cast<void *>(cc->readerthread));
  int rs = cc_getreaderstate(cc);
  if (rs != KJOTHREADSTATE_NULL && rs != KJOTHREADSTATE_DEAD) {
    cc_signalreader(cc);
    int i = 0;
    for (; i < 300 && cc_getreaderstate(cc) != KJOTHREADSTATE_DEAD; i++) {
      mutex_unlock(cc->readerlock);
      connector_checkrefresh(cc, 0);
      xpause(100);
      sched_yield();
      mutex_lock(cc->readerlock);
      CCLOG(cc, XL_DEBUG2, "Reader thread is in state %d, with flags 0x%02x.", cc_getreaderstate(cc),
            cc_getflags(cc));
      if (cc->readerthread == nullptr)
        break;
    }
    if (i == 300 && cc->readerthread != nullptr) {
      CCLOG(cc, XL_INFO, "Closing reader thread failed, ended in state %d flags 0x%02x", cc_getreaderstate(cc),
            cc_getflags(cc));
      kjothread_cancelpthread(*cc->readerthread->thread);
      cc_setreaderstate(cc, KJOTHREADSTATE_DEAD);
    }
  }
  // The thread layer joins a finished thread itself; only forget it here.
  cc->readerthread = nullptr;
  mutex_unlock(cc->readerlock);
}

void connector_gentleclose(connectorchild_t *cc)
{
  CCLOG(cc, XL_DEBUG2, "enter readerstate %d", cc_getreaderstate(cc));
  if (cc_getreaderstate(cc) != KJOTHREADSTATE_DEAD) {
    cc_setflags(cc, CCF_ABORT);
    CCLOG(cc, XL_DEBUG2, "before pause-loop");
    time_t start = get_timing_secs();
    while (connector_isconnected(cc) && get_timing_secs() - start <= 9) {
      CCLOG(cc, XL_DEBUG2, "state %d readerstate %d", cc_getstate(cc), cc_getreaderstate(cc));
      if (cc_getreaderstate(cc) == KJOTHREADSTATE_DEAD)
        break;
      connector_checkrefresh(cc, 0);
      xpause(250);
    }
    cc_closereader(cc);
    CCLOG(cc, XL_DEBUG2, "reader joined");
  }
  connector_disconnect(cc);
}

/* ---- the administrator's open, close and bounce ---- */

int connector_force_close(connector_t *connector, int mode, int instance, const char *username)
{
  connector_t *c = connector;
  if (c == nullptr)
    return 5;
  CLOG(c, XL_DEBUG2, "enter connector `%s' mode %d instance %d userName `%s'", c->name, mode, instance,
       username != nullptr ? username : "");
  int rc = 0;
  switch (mode) {
  case 1:
    connector_setflags(c, 1, CONNF2_FORCED_CLOSED);
    connector_reroute_queue(c, 0);
    connector_wakeup(c, CSM_EVENT_UNBIND);
    break;
  case 2: {
    // The bounce closes the connector only for its own duration: what the
    // administrator had set before comes back afterwards.
    int was_closed = connector_getflags(c, 1) & CONNF2_FORCED_CLOSED;
    connector_setflags(c, 1, CONNF2_FORCED_CLOSED);
    if (instance < 0) {
      mutex_guard hold(c->childlock);
      for (int i = 0; i < pbuf_size(c->children); i++) {
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, i));
        if (cc == nullptr)
          continue;
        if (username != nullptr && *username != '\0') {
          mutex_guard user(cc->userlock);
          if (strcmp(vbuf_notnull(&cc->username), username) != 0)
            continue;
        }
        cc_bounce(cc);
      }
    } else {
      mutex_guard hold(c->childlock);
      auto *cc = instance < pbuf_size(c->children)
                     ? static_cast<connectorchild_t *>(pbuf_getat(c->children, instance))
                     : nullptr;
      if (cc != nullptr)
        cc_bounce(cc);
      else
        rc = 5;
    }
    if (!was_closed)
      connector_clearflags(c, 1, CONNF2_FORCED_CLOSED);
    break;
  }
  case 0:
    connector_clearflags(c, 1, CONNF2_FORCED_CLOSED);
    connector_wakeup(c, CSM_EVENT_OK_TO_CONNECT);
    break;
  default:
    return 5;
  }
  connectorstate_save(c);
  return rc;
}

/* ---- reading ---- */

// The peer may be waiting for the answers of what it sent so far before
// it sends more: they leave before any read that may wait.
int cc_read_until(connectorchild_t *cc, vbuf_t *vbuf, int stop, int maxlen, const deadline_t *deadline)
{
  return fd_read_until_waiting(cc->FD, vbuf, stop, maxlen, deadline, ct_burst_flush);
}

int cc_skip_until(connectorchild_t *cc, int stop, const deadline_t *deadline)
{
  return fd_read_until_waiting(cc->FD, nullptr, stop, -1, deadline, ct_burst_flush);
}

int cc_interruptable_read(connectorchild_t *cc, vbuf_t *buffer, int length, deadline_t *deadline)
{
  if (length <= 0)
    return 0;
  BUFF *fb = fd_fb_get(cc->FD);
  if (fb == nullptr)
    return -2;
  int target = (int)buffer->len + length;
  vbuf_ensure(buffer, target + 1);
  struct timeval left_at_start = {0, 0};
  if (deadline != nullptr)
    deadline_remains(deadline, &left_at_start);
  long total_tenths = left_at_start.tv_sec * 10 + left_at_start.tv_usec / 100000;
  bool got_data = false;
  int rc = 0;
  char area[1024];
  for (;;) {
    int missing = target - (int)buffer->len;
    if (missing <= 0) {
      rc = 0;
      break;
    }
    struct timeval left = {0, 0};
    if (deadline != nullptr && deadline_remains(deadline, &left) != 0) {
      rc = missing;
      break;
    }
    // Each read waits at most the sub-second part of the time left, so the
    // loop wakes at least once a second. Without a deadline the caller
    // only takes what has come (the state machine reads on until its
    // socket is empty, then sends): a millisecond while nothing of this
    // request is there, which was a tenth and held every session of the
    // state machine to a few windows a second; once part of it is there,
    // a tenth for the rest, as a header split across segments may take.
    deadline_t step;
    if (deadline != nullptr)
      deadline_init_usecs(0, left.tv_usec > 0 ? (int)left.tv_usec : 1000000, &step);
    else if ((int)buffer->len > target - length)
      deadline_init(1, &step);
    else
      deadline_init_usecs(0, 1000, &step);
    int want = missing < (int)sizeof area ? missing : (int)sizeof area;
    // Nothing buffered: what already waits on the socket is the rest of
    // the burst, taken in without waiting. Only when nothing is there does
    // this read wait for the peer, who may be waiting for the answers of
    // the burst read so far: they leave first.
    if (fb->rinx >= fb->n && xbtake_waiting(fb) == 0)
      ct_burst_flush();
    errno = 0;
    // A buffered read: what the peer sent beyond this request (the next
    // PDUs of a window) stays in the connection's buffer for the next
    // call, so a burst costs one system call instead of two per PDU. Only
    // this instance's reader reads the connection.
    int n = xbreadt(fb, area, want, &step);
    if (n == -2) {
      rc = -2;
      break;
    }
    if (n <= 0) {
      if (errno == EINTR && deadline != nullptr) {
        if ((cc_getflags(cc) & CCF_TERMINATE) != 0) {
          rc = missing;
          break;
        }
        if (connector_checkrefresh(cc, 1)) {
          long tenths = left.tv_sec * 10 + left.tv_usec / 100000;
          deadline_init((int)tenths, deadline);
        }
      }
      if (deadline == nullptr) {
        rc = missing;
        break;
      }
      continue;
    }
    vbuf_append2(buffer, area, n);
    if (!got_data && deadline != nullptr) {
      // A slow sender has the full time again for the rest.
      got_data = true;
      deadline_init((int)total_tenths, deadline);
    }
  }
  fd_fb_release(cc->FD, fb);
  return rc;
}

/* ---- users on an instance ---- */

void connector_set_username_locked(connectorchild_t *cc, const char *name)
{
  CCLOG(cc, XL_DEBUG2, "enter for `%s'", name != nullptr ? name : "");
  link_vbuf_clear(&cc->username);
  if (name != nullptr)
    vbuf_append(&cc->username, name);
}

void connector_set_username(connectorchild_t *cc, const char *name)
{
  mutex_guard hold(cc->userlock);
  connector_set_username_locked(cc, name);
}

int connector_proxied_error(connectorchild_t *cc, int code, int defval, vbuf_t *message)
{
  if (message != nullptr)
    link_vbuf_clear(message);
  connectorchild_t *partner = connector_getmyproxycc(cc);
  if (cc == nullptr || partner == nullptr)
    return defval;
  const connector_t *mine = cc->connector;
  const connector_t *theirs = partner->connector;
  if (mine->protocol == theirs->protocol)
    return code;
  if (mine->protocol == PROTOCOL_SMPP && theirs->protocol == PROTOCOL_UCP)
    return map_get(mine->ucp_to_smpp_map, code, defval);
  if (mine->protocol == PROTOCOL_UCP && theirs->protocol == PROTOCOL_SMPP)
    return map_get_int_string(mine->smpp_to_ucp_ec_map, code, defval, message);
  return defval;
}

void connector_set_au(connectorchild_t *cc, accessuser_t *au, const char *name)
{
  CCLOG(cc, XL_DEBUG2, "enter for `%s' at %p", name != nullptr ? name : "", static_cast<void *>(au));
  {
    mutex_guard hold(cc->userlock);
    cc->au = au;
    connector_set_username_locked(cc, name);
  }
  CCLOG(cc, XL_DEBUG2, "done");
}

/* ---- sessions per user and remote address ---- */

namespace {

int session_change(connectorchild_t *cc, int delta, bool create)
{
  connector_t *c = cc->connector;
  std::string user(vbuf_notnull(&cc->username));
  std::string ip(cc->remoteip != nullptr ? cc->remoteip : "");
  if (user.empty())
    return -1;
  std::string key = session_key(user.c_str(), ip.c_str());
  int count = -1;
  {
    mutex_guard hold(c->sessions_lock);
    auto *map = static_cast<TCMAP *>(c->sessions);
    int size = 0;
    const void *v = tcmapget(map, key.data(), (int)key.size(), &size);
    if (v == nullptr && !create)
      return -1;
    count = v != nullptr && size == (int)sizeof(int) ? *static_cast<const int *>(v) : 0;
    count += delta;
    tcmapput(map, key.data(), (int)key.size(), &count, (int)sizeof count);
    __atomic_add_fetch(&c->sessions_gen, 1, __ATOMIC_RELEASE);
  }
  CCLOG(cc, XL_DEBUG, "user `%s' IP `%s' gets new session count %d", user.c_str(), ip.c_str(), count);
  return count;
}

} // namespace

void cc_add_session(connectorchild_t *cc)
{
  mutex_guard hold(cc->userlock);
  session_change(cc, 1, true);
}

void cc_remove_session(connectorchild_t *cc)
{
  mutex_guard hold(cc->userlock);
  session_change(cc, -1, false);
}

int cc_session_count(connector_t *connector, const char *user, const char *ip)
{
  std::string key = session_key(user, ip);
  mutex_guard hold(connector->sessions_lock);
  int size = 0;
  const void *v = tcmapget(static_cast<TCMAP *>(connector->sessions), key.data(), (int)key.size(), &size);
  return v != nullptr && size == (int)sizeof(int) ? *static_cast<const int *>(v) : -1;
}

void cc_get_other_ips(connectorchild_t *cc, pbuf_t *list)
{
  if (cc == nullptr || list == nullptr)
    return;
  // The caller holds the instance's userlock (the queue's matching reads
  // the user fields under it too).
  if (cc->remoteip == nullptr || cc->username.len == 0)
    return;
  connector_t *c = cc->connector;
  // Every look for an entry to send asks this, and sessions come and go
  // rarely: the list read last time stands while no session changed and
  // the instance has the same user and address, so that the instances
  // of a connector do not queue for its sessions' lock per entry.
  uint64_t gen = __atomic_load_n(&c->sessions_gen, __ATOMIC_ACQUIRE) + 1;
  if (cc->other_ips_gen != gen || !same_session_key(cc->other_ips_key, &cc->username, cc->remoteip)) {
    std::string user(vbuf_notnull(&cc->username)), ip(cc->remoteip);
    pbuf_t *seen = pbuf_create(2, 0, nullptr);
    std::string prefix = user + SESSION_SEP;
    {
      mutex_guard hold(c->sessions_lock);
      // Read under the lock: a change after this is a new generation.
      gen = __atomic_load_n(&c->sessions_gen, __ATOMIC_ACQUIRE) + 1;
      auto *map = static_cast<TCMAP *>(c->sessions);
      tcmapiterinit(map);
      int ksize = 0;
      const char *k;
      while ((k = static_cast<const char *>(tcmapiternext(map, &ksize))) != nullptr) {
        std::string key(k, ksize);
        if (key.compare(0, prefix.size(), prefix) != 0)
          continue;
        std::string other = key.substr(prefix.size());
        int vsize = 0;
        const void *v = tcmapget(map, k, ksize, &vsize);
        int count = v != nullptr && vsize == (int)sizeof(int) ? *static_cast<const int *>(v) : 0;
        if (other == ip || count <= 0)
          continue;
        CCLOG(cc, XL_DEBUG2, "found ip `%s' with %d sessions", other.c_str(), count);
        pbuf_append(seen, xstrdup(other.c_str()));
      }
    }
    pbuf_free(cc->other_ips_seen);
    cc->other_ips_seen = seen;
    kjo_free(cc->other_ips_key);
    cc->other_ips_key = xstrdup(session_key(user.c_str(), ip.c_str()).c_str());
    cc->other_ips_gen = gen;
  }
  for (int i = 0; i < pbuf_size(cc->other_ips_seen); i++)
    pbuf_append(list, xstrdup(static_cast<const char *>(pbuf_getat(cc->other_ips_seen, i))));
}
