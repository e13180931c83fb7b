/*
 * connector_listen.cpp - the listeners of incoming connectors and the
 * accept loop of their instances.
 *
 * The instances of an incoming connector share its listening sockets and
 * take turns at them: one instance at a time holds the connector's accept
 * lock (`lock`), polls, accepts one connection and checks the peer's
 * address, then releases the lock before TLS and serving, so accepting is
 * serial and serving parallel. Lock order: connector `lock`, then the
 * instance's `threadlock` briefly, then its `refreshlock` when parking.
 */
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "connector.h"
#include "connector_engine.h"
#include "connector_private.h"
#include "accessuser.h"
#include "acl.h"
#include "buff.h"
#include "modemline.h"
#include "queues.h"
#include "url.h"
#include "xtime.h"
#include "yrpio.h"

namespace {

bool forced_closed(connector_t *c)
{
  return (connector_getflags(c, 1) & CONNF2_FORCED_CLOSED) != 0;
}

void forget_peer(connectorchild_t *cc)
{
  mutex_guard hold(cc->userlock);
  kjo_free(cc->remoteip);
  kjo_free(cc->remoteport);
  cc->remoteip = cc->remoteport = nullptr;
  cc->remoteaddr.addrlen = 0;
}

// Names each socket a listener opened with the address and port it is
// bound to, so that an operator sees where clients must connect.
void log_listeners(connector_t *c)
{
  for (int i = 0; i < c->fd.nfd; i++) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
    if (getsockname(c->fd.fds[i], reinterpret_cast<sockaddr *>(&ss), &len) == 0)
      getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV);
    CLOG(c, XL_INFO, "%s listening on %s port %s", c->name, host, port);
  }
}

} // namespace

int connector_register_incoming(connector_t *connector)
{
  connector_t *c = connector;
  if (c == nullptr || c->type != CONNECTOR_TYPE_INCOMING)
    return -1;
  if (c->instances == 0) {
    fdinfo_close(&c->fd);
    return 0;
  }
  if (c->conntype == CONNTYPE_TCP && !fdinfo_isopen(&c->fd)) {
    const char *host = c->full_url != nullptr ? vbuf_notnull(&c->full_url->host) : nullptr;
    int rc = c->full_url != nullptr ? tcp_make_listener(host, &c->full_url->port, &c->fd) : -1;
    if (rc != 0) {
      CLOG(c, XL_ERROR, "%s tcp_make_listener returned %d", c->name, rc);
      return rc;
    }
    log_listeners(c);
  }
  for (;;) {
    {
      mutex_guard hold(c->childlock);
      if (c->current_instances >= c->instances)
        break;
    }
    connectorchild_t *cc = connector_createchild(c);
    if (cc == nullptr)
      return -1;
    cc_attach_csm(cc);
    if (kjothread_create(connector_work_incoming, cc) != 0) {
      CLOG(c, XL_ERROR, "Could not create thread for connector %s, aborting", c->name);
      connector_retirechild(cc);
      return -1;
    }
    if ((connector_getflags(c, 1) & CONNF2_ROUTE_WORKER) != 0 && kjothread_create(connector_routeworker, cc) != 0)
      CLOG(c, XL_ERROR, "Could not create the routing thread for connector %s", c->name);
  }
  vbuf_t fds;
  vbuf_init0(&fds);
  fdinfo_print(&c->fd, &fds);
  CLOG(c, XL_DEBUG, "port=%s, fd=%s", c->full_url != nullptr ? vbuf_notnull(&c->full_url->port) : "",
       vbuf_notnull(&fds));
  vbuf_freeptr(&fds);
  return 0;
}

int connector_early_exit(connectorchild_t *cc, int idle)
{
  connector_t *c = cc->connector;
  if ((cc_getflags(cc) & CCF_TERMINATE) != 0 || (connector_getflags(c, 1) & CONNF2_GONE) != 0) {
    CCLOG(cc, XL_DEBUG, "terminating");
    return 1;
  }
  if (idle && cc->instance >= c->instances) {
    CCLOG(cc, XL_DEBUG, "max %d instances, closing down", c->instances);
    return 1;
  }
  return 0;
}

int cc_lock_connector(connectorchild_t *cc)
{
  connector_t *c = cc->connector;
  cc_setflags(cc, CCF_ACCEPT_WAIT);
  mutex_lock(c->lock);
  // Taking the lock and clearing the mark happen before any setting is
  // read, and a reload asks to park at once: a waiting instance may count
  // as paused.
  cc_clearflags(cc, CCF_ACCEPT_WAIT);
  if ((cc_getflags(cc) & CCF_PARK_WRITER) != 0)
    connector_checkrefresh(cc, 0);
  return (cc_getflags(cc) & CCF_TERMINATE) == 0;
}

int connector_check(connectorchild_t *cc)
{
  connector_t *c = cc->connector;
  CCLOG(cc, XL_DEBUG, "enter fd %d, state %d reader state %d flags 0x%02x", c->fd.nfd > 0 ? c->fd.fds[0] : -1,
        cc_getstate(cc), cc_getreaderstate(cc), cc_getflags(cc));
  if ((cc_getflags(cc) & CCF_TERMINATE) != 0 || (connector_getflags(c, 1) & CONNF2_GONE) != 0)
    return 0;
  connector_checkrefresh(cc, 0);
  if (forced_closed(c)) {
    CCLOG(cc, XL_DEBUG2, "forced being closed, not listening");
    xpause(1000);
    return 0;
  }
  int unlocked = 0;
  if (cc_poll(cc, 1000 + 10 * cc->instance, &unlocked) == 0)
    protocol_server(cc);
  return unlocked;
}

namespace {

// An incoming modem instance waits for a call by polling its open line
// for input (the modem's RING) for the accept step's time-out, so it
// sleeps in poll instead of spinning; what arrives is read by the answer.
// A line that reports an error or a hang-up is waited on by a plain pause.
int modem_poll(connectorchild_t *cc, int timeout, int *unlocked)
{
  BUFF *fb = fd_fb_get(cc->FD);
  int line = fb != nullptr && fb_isvalid(fb) ? fb->fd : -1;
  bool buffered = fb != nullptr && fb->n - fb->rinx > 0;
  fd_fb_release(cc->FD, fb);
  if (line < 0) {
    xpause(timeout);
    return -1;
  }
  if (!buffered) {
    struct pollfd p{line, POLLIN, 0};
    int n = poll(&p, 1, timeout);
    if (n <= 0)
      return -1;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || (p.revents & POLLIN) == 0) {
      xpause(timeout);
      return -1;
    }
  }
  return connector_checknet(line, cc, unlocked) == 1 ? 0 : 1;
}

} // namespace

int cc_poll(connectorchild_t *cc, int timeout, int *unlocked)
{
  connector_t *c = cc->connector;
  if (c->conntype == CONNTYPE_SERIAL)
    return modem_poll(cc, timeout, unlocked);
  if (!fdinfo_isopen(&c->fd)) {
    CCLOG(cc, XL_DEBUG, "no sockets open, returning immediately");
    // Nothing to wait on (a modem line): do not spin.
    xpause(timeout);
    return -1;
  }
  int count = 0;
  struct pollfd *fds = fdinfo_pollfd(&c->fd, &count);
  int n = fds != nullptr ? poll(fds, count, timeout) : -1;
  int rc = -1;
  for (int i = 0; n > 0 && i < count; i++) {
    bool fail = (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    bool input = (fds[i].revents & POLLIN) != 0;
    CCLOG(cc, XL_DEBUG2, "fd %d revents fail? %s connection? %s", fds[i].fd, fail ? "yes" : "no",
          input ? "yes" : "no");
    if (input && !fail) {
      rc = connector_checknet(fds[i].fd, cc, unlocked) == 1 ? 0 : n;
      break;
    }
  }
  kjo_free(fds);
  return rc;
}

int cc_is_remote_address_ok(connectorchild_t *cc, int *loglevel)
{
  connector_t *c = cc->connector;
  *loglevel = XL_WARNING;
  if (ipaccess_globally_denied(&cc->remoteaddr)) {
    *loglevel = XL_DEBUG;
    return 0;
  }
  if (ipaccess_globally_allowed(&cc->remoteaddr))
    return 1;
  return c->aah == nullptr || ipaccess_isok(c->aah, &cc->remoteaddr);
}

void cc_log_no_access(connectorchild_t *cc, int loglevel, const char *address, const char *port)
{
  connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, 10, address, nullptr, port, nullptr);
  connector_log(loglevel, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(0, 10, address));
  xlog_cb(connectorchild_logcheck, cc, &cc->connector->rotate_params, XF_GENERAL + loglevel,
          "%s: %s Connection from %s rejected.\n", __func__, cc->nameno, address != nullptr ? address : "");
}

int connector_checknet(int fd, connectorchild_t *cc, int *unlocked)
{
  connector_t *c = cc->connector;
  forget_peer(cc);
  int nfd = -1;
  char ip[64] = "";
  char port[16] = "";
  if (c->conntype == CONNTYPE_TCP) {
    nfd = fd_accept(fd, ip, sizeof ip, &cc->remoteaddr, port, sizeof port);
    if (nfd < 0) {
      int err = errno;
      CCLOG(cc, XL_ERROR, "accept() failed errno=%d", err);
      if (err == EMFILE || err == ENFILE)
        xpause(1000);
      return 0;
    }
    {
      mutex_guard hold(cc->userlock);
      cc->remoteip = xstrdup(ip);
      cc->remoteport = xstrdup(port);
    }
    int level = XL_WARNING;
    if (!cc_is_remote_address_ok(cc, &level)) {
      close(nfd);
      cc_log_no_access(cc, level, ip, port);
      forget_peer(cc);
      return 0;
    }
  } else {
    // A modem line: the call is answered on the line's own descriptor;
    // the line's name stands for the peer's address in the logs.
    BUFF *fb = fd_fb_get(cc->FD);
    nfd = fb != nullptr && fb_isvalid(fb) ? fb->fd : -1;
    fd_fb_release(cc->FD, fb);
    if (nfd < 0)
      return 0;
    if (modem_answer(cc) != 0) {
      CCLOG(cc, XL_ERROR, "modem answer failed");
      return 0;
    }
    snprintf(ip, sizeof ip, "%s", cc->FD->line != nullptr ? cc->FD->line : "");
    mutex_guard hold(cc->userlock);
    cc->remoteip = xstrdup(ip);
  }
  cc_clearflags(cc, CCF_ABORT);
  CCLOG(cc, XL_DEBUG, "Got new fd %d abortrequested=0", nfd);
  cc_register_instance(cc);
  mutex_unlock(c->lock);
  *unlocked = 1;
  cc_new_connection(cc, nfd);
  vbuf_t tls;
  vbuf_init0(&tls);
  if (c->sslinfo != nullptr && c->tls == 0) {
    vbuf_t info;
    vbuf_init0(&info);
    int ok = fd_ssl_new(cc->FD, c->sslinfo, 0, nullptr, &info, connector_shouldterminate, cc);
    vbuf_appendbuf(&tls, &info);
    vbuf_freeptr(&info);
    if (!ok) {
      cc_log_no_access(cc, XL_WARNING, ip, port);
      BUFF *fb = fd_fb_get_for_close(cc->FD);
      fd_fb_release(cc->FD, fb);
      fd_fb_release(cc->FD, fb);
      cc_unregister_instance(cc);
      forget_peer(cc);
      vbuf_freeptr(&tls);
      return 0;
    }
  }
  connector_log(XL_DEBUG, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(0, 0, ip));
  connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, 0, ip, nullptr, port,
                              tls.len > 0 ? vbuf_notnull(&tls) : nullptr);
  vbuf_freeptr(&tls);
  cc_setstate(cc, c->auh != nullptr ? KJOTHREADSTATE_CONNECTED : KJOTHREADSTATE_BOUND);
  access_autologin(cc, atoi(port));
  if (c->prompt.len > 0)
    fd_write_vbuf(cc->FD, &c->prompt);
  return 1;
}

void protocol_server(connectorchild_t *cc)
{
  connector_t *c = cc->connector;
  connectorthread_t *ct = connectorthread_create(cc, 0);
  ct_update(ct);
  cc->lastop = ct->now.tv_sec;
  switch (c->protocol) {
  case PROTOCOL_UCP:
  case PROTOCOL_SMPP:
  case PROTOCOL_CIMD2:
  case PROTOCOL_OIS:
    ct->flags = CT_ROLE_SENDER;
    connector_sms_serve(ct);
    break;
  default:
    // The other protocols serve the session with their driver's own
    // server, when they have one.
    if (connector_driver(c)->serve != nullptr)
      connector_driver(c)->serve(ct);
    else
      CCLOG(cc, XL_DEBUG, "no server for protocol %d", c->protocol);
    connector_disconnect(cc);
    break;
  }
  connector_reader_has_failed(cc);
  connectorthread_free(ct);
}

int connector_reader_has_failed(connectorchild_t *cc)
{
  if ((cc_getflags(cc) & CCF_READER_FAILED) == 0)
    return 0;
  mutex_lock(cc->threadlock);
  QE *qe = cc->failedqe;
  int level = cc->failedlevel, event = cc->failedevent, flags = cc->failedflags, status = cc->failedstatus;
  cc->failedqe = nullptr;
  cc->flags &= ~CCF_READER_FAILED;
  mutex_unlock(cc->threadlock);
  CCLOG(cc, XL_DEBUG, "event=%d, status=%d", event, status);
  // The recorded entry is handed over with the failure.
  connector_update_and_fail(cc, qe, level, event, flags, status);
  return 1;
}

void ct_incoming_loop(connectorchild_t *cc)
{
  // Each turn: wait for the accept lock, poll and accept (serving what was
  // accepted), and give the lock back unless the accept step already did.
  while (!connector_early_exit(cc, 1)) {
    if (cc_lock_connector(cc)) {
      if (!connector_check(cc))
        mutex_unlock(cc->connector->lock);
    } else {
      mutex_unlock(cc->connector->lock);
    }
  }
}

int connector_work_incoming(void *arg, kjothread_t *thread)
{
  (void)thread;
  auto *cc = static_cast<connectorchild_t *>(arg);
  connectorthread_t *ct = connectorthread_create(cc, 0);
  connector_pass_startgate();
  bool modem = cc->connector->conntype == CONNTYPE_SERIAL;
  if (modem) {
    // The line stays open and locked for the thread's life; calls are
    // hung up with it kept open.
    ct->flags = CT_ROLE_READER | CT_ROLE_SENDER;
    modem_set_line(cc);
    if (modem_open(cc) != 0) {
      cc_setflags(cc, CCF_TERMINATE);
      CCLOG(cc, XL_DEBUG, "could not open modem, terminating");
    }
  }
  if (cc->csm != nullptr && !modem)
    csm_serve(ct);
  else
    ct_incoming_loop(cc);
  if (modem)
    modem_disconnect(cc, 0);
  connectorthread_free(ct);
  CCLOG(cc, XL_DEBUG, "exit thread, states %d/%d flags 0x%02x proxy state %d proxy flags 0x%02x", cc_getstate(cc),
        cc_getreaderstate(cc), cc_getflags(cc), cc_getproxystate(cc), cc_getproxyflags(cc));
  connector_retire_self(cc);
  return 0;
}
