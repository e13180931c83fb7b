/*
 * dllout.cpp - connectors whose protocol lives in a driver library
 * (PROTOCOL "DLL").
 *
 * The library encodes and decodes; this module owns everything around it:
 * the instance loop (login, message, poll, logout, a periodic restart of
 * the driver), the connection, the transport step (the library's own, or
 * the HTTP transport), the queue entries and the intake of the messages
 * and reports the driver decodes.
 *
 * One exchange is a dialogue step: the driver encodes into the argument
 * record (call with `first` 1), and while it answers "more" the bytes are
 * written, the reply read back into the record and the driver called again
 * to decode it. Each instance has its own thread, argument record and
 * driver state, so calls into the library for one instance never overlap;
 * the instances of one connector call it concurrently.
 *
 * Ownership of the entry taken from the queue: the instance holds it until
 * it hands it to the engine (before_send refusal, connect error, retry or
 * after-send), or, for a driver that finishes its messages itself, to the
 * driver.
 *
 * Every configuration pass shuts the library down and loads it again while
 * the instances are parked. An instance keeps what it started its driver
 * with (the entry points of that load, and a use of its library so that
 * the code stays in memory) and, when it finds the library loaded anew,
 * ends its session without a dialogue and restarts its driver: the old
 * load frees the instance's driver state, the new load makes its own, and
 * the next message logs in first. No message is encoded on a session that
 * the driver's current load did not log in.
 *
 * A configuration pass that could not load the library (a file that is no
 * library, or none at all) leaves the connector without a driver: its
 * instances end their sessions, stop the driver of the earlier load and
 * hand every entry they take back to its queue, as a connector that cannot
 * connect does, until a later pass loads the library again.
 *
 * A message dialogue that fails in the transport (a negative code: no
 * answer, the connection gone, or a connect or write that failed) says
 * nothing about the message: it goes back to its queue as on a lost
 * connection. Failures the driver reports keep to the retry scheme.
 */
#include <climits>

#include "connector.h"
#include "dllout.h"
#include "dlrtype.h"
#include "message.h"
#include "plugin.h"
#include "qstats.h"
#include "queues.h"
#include "queuetype.h"
#include "throttle.h"
#include "ucp.h"
#include "xlog.h"
#include "xtime.h"

namespace {

/* Seconds between restarts of the driver; each instance adds its number so
 * that the restarts of one connector's instances are spread. */
constexpr int kRestartSeconds = 300;

/* The transport's code of a connection that is gone (or could not be made
 * or written to). */
constexpr int kConnectionGone = -2;

/* The driver an instance started: the entry points of the load it
 * initialised its driver with, and its own use of that load's library
 * (none for a script driver), which keeps the code of those entry points
 * in memory until the instance stops that driver. load: the connector's
 * load it started with, -1 while none is started. */
struct started_driver {
  protodriver_t ops{};
  bool script = false;
  void *library = nullptr;
  int load = -1;
};

const rotate_params_t *rotate_of(const connectorchild_t *cc)
{
  return cc != nullptr && cc->connector != nullptr ? &cc->connector->rotate_params : nullptr;
}

const char *nameno_of(const connectorchild_t *cc)
{
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

bool has_call(const protodriver_t *d, int funcno)
{
  return d != nullptr && funcno >= 1 && funcno < PROTODRIVER_FUNCS && d->funcexists[funcno] != 0;
}

/* Whether the call has an entry point of the connector's own (the
 * built-in transport's, for a script driver). */
bool builtin_slot(const protodriver_t *d, int funcno)
{
  switch (funcno) {
  case DLL_FUNCNO_TRANSPORT_INIT:
    return d->transport_init != nullptr;
  case DLL_FUNCNO_TRANSPORT_FREE:
    return d->transport_free != nullptr;
  case DLL_FUNCNO_TRANSPORT_WRITE:
    return d->write != nullptr;
  case DLL_FUNCNO_TRANSPORT_WRITE2:
    return d->write2 != nullptr;
  case DLL_FUNCNO_TRANSPORT_READ:
    return d->read != nullptr;
  case DLL_FUNCNO_TRANSPORT_READ2:
    return d->read2 != nullptr;
  default:
    return false;
  }
}

const char *call_name(int funcno)
{
  switch (funcno) {
  case DLL_FUNCNO_DRIVER_INIT:
    return "driver_init";
  case DLL_FUNCNO_ENCODE_LOGIN:
    return "encodelogin";
  case DLL_FUNCNO_ENCODE_MESSAGE:
    return "encodemessage";
  case DLL_FUNCNO_ENCODE_POLL:
    return "encodepoll";
  case DLL_FUNCNO_ENCODE_LOGOUT:
    return "encodelogout";
  case DLL_FUNCNO_SET_MESSAGE_STATUS:
    return "setmessagestatus";
  case DLL_FUNCNO_SET_MESSAGE_STATUS2:
    return "setmessagestatus2";
  case DLL_FUNCNO_TRANSPORT_INIT:
    return "transport_init";
  case DLL_FUNCNO_TRANSPORT_FREE:
    return "transport_free";
  case DLL_FUNCNO_TRANSPORT_WRITE:
    return "transport_write";
  case DLL_FUNCNO_TRANSPORT_WRITE2:
    return "transport_write2";
  case DLL_FUNCNO_TRANSPORT_READ:
    return "transport_read";
  case DLL_FUNCNO_TRANSPORT_READ2:
    return "transport_read2";
  default:
    return "unknown";
  }
}

/* Empties what one dialogue step fills. */
void arg_reset(dll_encoder_arg_t *arg)
{
  vbuf_init(&arg->vbuf);
  vbuf_init(&arg->outbuf);
  vbuf_init(&arg->receipt);
  if (arg->httpdata != nullptr) {
    arg->httpdata->protocol = 0;
    arg->httpdata->contenttype = -1;
    vbuf_init(&arg->httpdata->urldata);
    vbuf_init(&arg->httpdata->headers);
  }
}

bool ignores_transport_status(connector_t *c)
{
  return (connector_getflags(c, 2) & CONNF3_DLL_IGNORE_TRANSPORT_STATUS) != 0;
}

/* One delivery report the driver decoded into a message record, for the
 * report matcher (which takes the parsed report over). */
void inject_dlr(connectorchild_t *cc, message_t *m)
{
  xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_DLR + XL_DEBUG2,
          "%s: %s sourceaddr=%s, destaddr=%s, keyword=%s\n", "dll_handle_dlr", nameno_of(cc),
          vbuf_notnull(&m->sourceaddr), vbuf_notnull(&m->destaddr), m->receipt != nullptr ? m->receipt : "");
  dlrinfo_t *info = dlrinfo_create();
  info->sdate = static_cast<time_t>(yrp_oh_gettime(&m->oh, YRP_KEY_SUBMITTS, 0));
  info->ddate = static_cast<time_t>(yrp_oh_gettime(&m->oh, YRP_KEY_DONETS, 0));
  info->status = m->status;
  info->received_at = xgetsecs2(__func__);
  if (m->receipt != nullptr)
    vbuf_append(&info->keyword, m->receipt);
  dlr_extract_and_send(cc, vbuf_notnull(&m->sourceaddr), vbuf_notnull(&m->destaddr), info, nullptr);
}

bool allows_inject(connectorchild_t *cc)
{
  return (connector_getflags(cc->connector, 1) & CONNF2_ALLOW_INJECT_DLR) != 0;
}

void set_current(connectorchild_t *cc, QE *qe)
{
  mutex_lock(cc->queuelock);
  cc->qe = qe;
  mutex_unlock(cc->queuelock);
}

/* Takes the entry back from the instance's current slot: true when it was
 * still there (nobody else handled it). */
bool take_current(connectorchild_t *cc, QE *qe)
{
  if (qe == nullptr)
    return false;
  bool ours = false;
  mutex_lock(cc->queuelock);
  if (cc->qe == qe) {
    cc->qe = nullptr;
    ours = true;
  }
  mutex_unlock(cc->queuelock);
  return ours;
}

/* A connect or write of a dialogue failed: the record's error says so
 * unless the transport left a code of its own. */
void transport_failed(dll_encoder_arg_t *arg)
{
  if (arg->error >= 0)
    arg->error = kConnectionGone;
}

/* Logs out and closes the connection when connected. */
void logout_if_connected(connectorthread_t *ct)
{
  dll_logout(ct);
}

/* One call through a driver's entry points: d of the connector's current
 * load, or the load an instance started with; script: a script driver. */
int call_driver(const protodriver_t *d, bool script, connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg)
{
  if (!has_call(d, funcno))
    return 0;
  // A script driver's calls go to its plugin process, except the transport
  // steps served by the built-in HTTP transport.
  if (script && !builtin_slot(d, funcno))
    return dll_yoz_call(cc, funcno, arg);
  switch (funcno) {
  case DLL_FUNCNO_TRANSPORT_INIT:
    if (d->transport_init != nullptr)
      d->transport_init(cc);
    return 0;
  case DLL_FUNCNO_TRANSPORT_FREE:
    if (d->transport_free != nullptr)
      d->transport_free(cc);
    return 0;
  case DLL_FUNCNO_TRANSPORT_WRITE2:
    return d->write2 != nullptr ? d->write2(cc, arg) : 0;
  case DLL_FUNCNO_TRANSPORT_READ2:
    return d->read2 != nullptr ? d->read2(cc, arg) : 0;
  default:
    break;
  }
  // A script driver (served by a plugin process) is not called here: its
  // connector has no library entry points.
  switch (funcno) {
  case DLL_FUNCNO_ENCODE_LOGIN:
    return d->encodelogin != nullptr ? d->encodelogin(cc, arg) : 0;
  case DLL_FUNCNO_ENCODE_MESSAGE:
    return d->encodemessage != nullptr ? d->encodemessage(cc, arg) : 0;
  case DLL_FUNCNO_ENCODE_POLL:
    return d->encodepoll != nullptr ? d->encodepoll(cc, arg) : 0;
  case DLL_FUNCNO_ENCODE_LOGOUT:
    return d->encodelogout != nullptr ? d->encodelogout(cc, arg) : 0;
  case DLL_FUNCNO_SET_MESSAGE_STATUS:
    if (d->setmessagestatus != nullptr)
      d->setmessagestatus(cc, arg->message, arg->error);
    return 0;
  case DLL_FUNCNO_SET_MESSAGE_STATUS2:
    return d->setmessagestatus2 != nullptr ? d->setmessagestatus2(cc, arg) : 0;
  case DLL_FUNCNO_TRANSPORT_WRITE:
    return d->write != nullptr ? d->write(cc, &arg->vbuf) : 0;
  case DLL_FUNCNO_TRANSPORT_READ:
    return d->read != nullptr ? d->read(cc, &arg->vbuf, &arg->forceclose, &arg->error) : 0;
  default:
    return 0;
  }
}

int driver_load(const connector_t *c)
{
  return __atomic_load_n(&c->driver_loads, __ATOMIC_ACQUIRE);
}

/* Whether the last configuration pass loaded the connector's driver. */
bool driver_ready(const connector_t *c)
{
  return __atomic_load_n(&c->driver_ready, __ATOMIC_ACQUIRE) != 0;
}

/* Starts the driver of the connector's current load for the instance;
 * nothing when no load is in place. */
void driver_start(connectorchild_t *cc, dll_encoder_arg_t *arg, started_driver *started)
{
  connector_t *c = cc->connector;
  if (!driver_ready(c))
    return;
  started->ops = *c->protodriver;
  started->script = c->perlinfo != nullptr;
  started->library = dll_hold(c->dllhandle);
  started->load = driver_load(c);
  if (started->ops.init != nullptr)
    started->ops.init(cc);
  arg->first = 1;
  call_driver(&started->ops, started->script, cc, DLL_FUNCNO_TRANSPORT_INIT, arg);
}

/* Stops the driver the instance started, with the entry points it was
 * started with, and gives back the instance's use of their library. */
void driver_stop(connectorchild_t *cc, dll_encoder_arg_t *arg, started_driver *started)
{
  if (started->load < 0)
    return;
  arg->first = 0;
  call_driver(&started->ops, started->script, cc, DLL_FUNCNO_TRANSPORT_FREE, arg);
  if (started->ops.func_free != nullptr)
    started->ops.func_free(cc);
  cc->driverinfo = nullptr;
  dll_close(started->library);
  *started = started_driver{};
}

/* After a park: when a configuration pass loaded the library anew, the
 * instance's session belongs to the earlier load, whose shutdown has run.
 * The session ends without a dialogue (no entry point of either load may
 * speak for it) and the driver starts again with the new load; the next
 * message logs in first. When the pass could not load the library, the
 * session ends and the driver stops, and none starts until a load is in
 * place again. */
void follow_reload(connectorthread_t *ct, dll_encoder_arg_t *arg, started_driver *started)
{
  connectorchild_t *cc = ct->cc;
  const bool ready = driver_ready(cc->connector);
  if (ready ? driver_load(cc->connector) == started->load : started->load < 0)
    return;
  if (ready)
    CCLOG(cc, XL_INFO, "driver library loaded anew: the session ends and the driver starts again");
  else
    CCLOG(cc, XL_ERROR,
          "driver library could not be loaded: the session ends, and messages wait in the queue until a refresh "
          "loads the library");
  if (connector_isconnected(cc))
    connector_disconnect(cc);
  else if (cc_getstate(cc) == KJOTHREADSTATE_BOUND)
    cc_setstate(cc, KJOTHREADSTATE_IDLE);
  driver_stop(cc, arg, started);
  driver_start(cc, arg, started);
}

} // namespace

extern "C" {

/* ---- the argument record ---- */

dll_encoder_arg_t *dll_encoder_arg_create(void)
{
  auto *arg = static_cast<dll_encoder_arg_t *>(kjo_calloc(1, sizeof(dll_encoder_arg_t)));
  vbuf_init0(&arg->vbuf);
  vbuf_init0(&arg->outbuf);
  vbuf_init0(&arg->receipt);
  vbuf_init0(&arg->errortext);
  arg->httpdata = static_cast<dll_http_request_t *>(kjo_calloc(1, sizeof(dll_http_request_t)));
  arg->httpdata->contenttype = -1;
  vbuf_init0(&arg->httpdata->urldata);
  vbuf_init0(&arg->httpdata->headers);
  arg->dlrs = pbuf_create(4, 0, message_free);
  arg->messages = pbuf_create(4, 0, message_free);
  // The script drivers' lists hand their elements on; they free none.
  arg->yoz_dlrs = pbuf_create(4, 0, PBUF_NOFREE);
  arg->qes = pbuf_create(4, 0, PBUF_NOFREE);
  return arg;
}

void dll_encoder_arg_free(dll_encoder_arg_t *arg)
{
  if (arg == nullptr)
    return;
  vbuf_freeptr(&arg->vbuf);
  vbuf_freeptr(&arg->outbuf);
  vbuf_freeptr(&arg->receipt);
  vbuf_freeptr(&arg->errortext);
  if (arg->httpdata != nullptr) {
    vbuf_freeptr(&arg->httpdata->urldata);
    vbuf_freeptr(&arg->httpdata->headers);
    kjo_free(arg->httpdata);
  }
  pbuf_free(arg->dlrs);
  pbuf_free(arg->messages);
  pbuf_free(arg->yoz_dlrs);
  pbuf_free(arg->qes);
  message_free(arg->message);
  kjo_free(arg->username);
  kjo_free(arg->password);
  kjo_free(arg);
}

/* ---- calls into the driver ---- */

int dll_call_func(connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg)
{
  return call_driver(cc->connector->protodriver, cc->connector->perlinfo != nullptr, cc, funcno, arg);
}

/* ---- what the driver returned ---- */

int dll_dohandle_message(message_t *message, connectorchild_t *cc)
{
  qeid_t id;
  memset(&id, 0, sizeof id);
  int result = connector_handle_message(cc, message, &id);
  message->status = static_cast<yrp_status_t>(result);
  if (result != 0)
    return 2;
  kjo_free(message->id);
  message->id = xstrdup(id.s);
  return 0;
}

void dll_handle_dlr(message_t *message, connectorchild_t *cc)
{
  if (message == nullptr || cc == nullptr || !allows_inject(cc))
    return;
  inject_dlr(cc, message);
}

void dll_handle_incoming(connectorchild_t *cc, dll_encoder_arg_t *arg)
{
  if (vbuf_length(&arg->receipt) > 0 && arg->qe != nullptr) {
    xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_DLR + XL_DEBUG, "%s: %s DLR updating qe %s with smscid `%s'\n",
            __func__, nameno_of(cc), qe_id_s(arg->qe), vbuf_notnull(&arg->receipt));
    qe_option_replace(arg->qe, YRP_KEY_SCTS, vbuf_notnull(&arg->receipt));
    dlr_update(cc, arg->qe, vbuf_notnull(&arg->receipt));
    vbuf_init(&arg->receipt);
  }
  // Reports from the peer reach the matcher only where the connector
  // allows injected reports; otherwise they are dropped.
  for (int i = 0; i < pbuf_size(arg->dlrs); i++)
    dll_handle_dlr(static_cast<message_t *>(pbuf_getat(arg->dlrs, i)), cc);
  pbuf_clear(arg->dlrs);
  if (pbuf_size(arg->yoz_dlrs) > 0) {
    xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG2, "%s: enter with %d received dlrs\n",
            __func__, pbuf_size(arg->yoz_dlrs));
    bool allowed = allows_inject(cc);
    if (!allowed)
      CCLOG_AT(XF_DLR, cc, XL_INFO, "injecting delivery report not allowed (consider using ALLOW_INJECT_DLR)");
    for (int i = 0; i < pbuf_size(arg->yoz_dlrs); i++) {
      auto *info = static_cast<dlrinfo_t *>(pbuf_getat(arg->yoz_dlrs, i));
      if (allowed)
        dlr_extract_and_send(cc, vbuf_notnull(&info->sourceaddr), vbuf_notnull(&info->destaddr), info, nullptr);
      else
        dlrinfo_free(info);
    }
    pbuf_clear(arg->yoz_dlrs);
  }
  if (pbuf_size(arg->messages) > 0) {
    // Taken out of the list first: the acknowledging call may decode more.
    pbuf_t *received = arg->messages;
    arg->messages = pbuf_create(4, 0, message_free);
    for (int i = 0; i < pbuf_size(received); i++) {
      auto *m = static_cast<message_t *>(pbuf_getat(received, i));
      int result = dll_dohandle_message(m, cc);
      message_t *previous = arg->message;
      arg->message = m;
      arg->error = result;
      arg->first = 1;
      dll_call_func(cc, DLL_FUNCNO_SET_MESSAGE_STATUS2, arg);
      arg->message = previous;
    }
    pbuf_free(received);
  }
}

/* ---- the dialogue ---- */

int dll_dialog(connectorthread_t *ct, int funcno, dll_encoder_arg_t *arg, int *forceclose, int *error)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  protodriver_t *d = c->protodriver;
  *forceclose = 0;
  *error = 0;
  arg_reset(arg);
  if (funcno < 1 || funcno >= PROTODRIVER_FUNCS || !has_call(d, funcno)) {
    xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG2, "%s: %s function %d (%s) does not exist\n",
            __func__, nameno_of(cc), funcno, call_name(funcno));
    return 0;
  }
  const bool ignore_status = ignores_transport_status(c);
  arg->ct = ct;
  arg->flags = ((connector_getflags(c, 0) & CONNF_HOLD) != 0 ? DLL_ARG_ON_HOLD : 0) |
               (ignore_status ? DLL_ARG_IGNORE_TRANSPORT_STATUS : 0);
  arg->forceclose = 0;
  arg->first = 1;
  int status = dll_call_func(cc, funcno, arg);
  while (status == DLL_STATUS_MORE) {
    dll_handle_incoming(cc, arg);
    if ((cc_getflags(cc) & (CCF_BOUNCE | CCF_CLOSE_AFTER_REPLIES)) != 0)
      *forceclose = 1;
    if (!connector_isconnected(cc)) {
      xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG2, "%s: %s Connecting...\n", __func__,
              nameno_of(cc));
      if (connector_connectqe(ct, nullptr) != 0) {
        status = DLL_STATUS_FAILED;
        transport_failed(arg);
        break;
      }
      xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG, "%s: %s Connected!\n", __func__,
              nameno_of(cc));
    }
    arg->first = 0;
    int wrote = 0;
    if (has_call(d, DLL_FUNCNO_TRANSPORT_WRITE2))
      wrote = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_WRITE2, arg);
    else if (has_call(d, DLL_FUNCNO_TRANSPORT_WRITE))
      wrote = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_WRITE, arg);
    if (wrote == DLL_STATUS_FAILED) {
      status = DLL_STATUS_FAILED;
      transport_failed(arg);
      break;
    }
    arg_reset(arg);
    if (ignore_status)
      arg->flags |= DLL_ARG_IGNORE_TRANSPORT_STATUS;
    arg->forceclose = 0;
    arg->first = 0;
    if (has_call(d, DLL_FUNCNO_TRANSPORT_READ2))
      status = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_READ2, arg);
    else if (has_call(d, DLL_FUNCNO_TRANSPORT_READ))
      status = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_READ, arg);
    else
      status = 0;
    xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG,
            "%s: %s transport.read returned %d, error=%d flags=0x%02x\n", __func__, nameno_of(cc), status, arg->error,
            arg->flags);
    if (arg->forceclose != 0)
      *forceclose = arg->forceclose;
    if (arg->error != 0)
      *error = arg->error;
    if (status == DLL_STATUS_FAILED) {
      *forceclose = 1;
      break;
    }
    dll_handle_incoming(cc, arg);
    arg->first = 0;
    status = dll_call_func(cc, funcno, arg);
    xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG,
            "%s: %s got status %d, %d dlrs, %d messages, flags 0x%02x\n", __func__, nameno_of(cc), status,
            pbuf_size(arg->dlrs), pbuf_size(arg->messages), arg->flags);
    if (status == DLL_STATUS_FAILED || arg->forceclose != 0)
      *forceclose = arg->forceclose;
    dll_handle_incoming(cc, arg);
    if ((arg->flags & DLL_ARG_STOP_IF_TERMINATING) != 0 && connector_shouldterminate(cc)) {
      status = DLL_STATUS_FAILED;
      break;
    }
    if (status == DLL_STATUS_FAILED)
      break;
    const bool hold = (arg->flags & DLL_ARG_HOLD) != 0;
    if (hold != ((connector_getflags(c, 0) & CONNF_HOLD) != 0))
      connector_hold(cc, nullptr, hold ? 1 : 0);
  }
  dll_handle_incoming(cc, arg);
  xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG2, "%s: %s return for funcno=%d status=%d\n",
          __func__, nameno_of(cc), funcno, status);
  return status;
}

/* ---- slots ---- */

void dll_poll(connectorthread_t *ct, void *argument)
{
  auto *arg = static_cast<dll_encoder_arg_t *>(argument);
  connectorchild_t *cc = ct->cc;
  if (arg == nullptr)
    return;
  arg->smscop = cc->connector->smscop;
  xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG, "%s: %s polling\n", __func__,
          nameno_of(cc));
  int forceclose = 0, error = 0;
  dll_dialog(ct, DLL_FUNCNO_ENCODE_POLL, arg, &forceclose, &error);
  if (forceclose != 0)
    arg->forceclose = forceclose;
}

int dll_logout(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  if (!connector_isconnected(cc))
    return 0;
  xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG, "%s: %s logging out\n", __func__,
          nameno_of(cc));
  dll_encoder_arg_t *arg = dll_encoder_arg_create();
  arg->smscop = cc->connector->smscop;
  int forceclose = 0, error = 0;
  dll_dialog(ct, DLL_FUNCNO_ENCODE_LOGOUT, arg, &forceclose, &error);
  dll_encoder_arg_free(arg);
  connector_disconnect(cc);
  return 0;
}

const connector_driver_t dll_driver = {
    .name = "DLL",
    .setup = dll_func_setup,
    .login = nullptr,
    .send = nullptr,
    .keepalive = nullptr,
    .pollreceive = dll_poll,
    .readoperation = nullptr,
    .logout = dll_logout,
    .serve = nullptr,
    .refuse = nullptr,
    .run = dll_serve,
    .update_id = nullptr,
    .update_retries = nullptr,
    .clear_trn = nullptr,
    .trninfo_init = ucp_trninfo_init,
    .trninfo_free = ucp_trninfo_free,
    .load_maps = nullptr,
    .map_readers = nullptr,
    .cleanup = nullptr,
    .configure = nullptr,
    .configured = nullptr,
    .transport = nullptr,
    .refuse_answer = nullptr,
};

void dll_func_setup(connector_t *connector)
{
  if (connector != nullptr)
    connector->driver = &dll_driver;
}

/* ---- the instance loop ---- */

void dll_serve(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  protodriver_t *d = c->protodriver;
  dll_encoder_arg_t *arg = dll_encoder_arg_create();
  started_driver started;
  driver_start(cc, arg, &started);
  time_t restarted = get_timing_secs();
  profiling_t prof;
  profiling_init(&prof);
  for (;;) {
    int dobreak = 0, docontinue = 0;
    ct_update_for_outgoing(ct, &dobreak, &docontinue);
    follow_reload(ct, arg, &started);
    if (dobreak)
      break;
    if ((ct->cc_flags & (CCF_DRAIN | CCF_BOUNCE)) != 0) {
      // A stopping server takes nothing new and logs out; a bounce logs
      // out and starts over.
      logout_if_connected(ct);
      if ((ct->cc_flags & CCF_BOUNCE) != 0)
        cc_clearflags(cc, CCF_BOUNCE);
      else {
        xpause(100);
        continue;
      }
    }
    if (docontinue) {
      xpause(100);
      continue;
    }
    QE *qe = ct_getqeorwait(ct, QE_MATCH_WAIT, nullptr);
    if (qe == nullptr && check_pollreceive(ct, 1, nullptr) == 0)
      continue;
    ct_update_for_outgoing(ct, &dobreak, &docontinue);
    follow_reload(ct, arg, &started);
    cc_register_instance(cc);
    if (!driver_ready(c)) {
      // No driver to speak for the entry: it goes back to its queue as
      // from a connector that cannot connect.
      if (qe != nullptr) {
        CCLOG(cc, XL_DEBUG, "entry %s back to its queue: no driver library loaded", qe_id_s(qe));
        connector_update_and_fail(cc, qe, RETRY_LEVEL_CONNECTION, CONNECTOR_EVENT_SEND, 0, kConnectionGone);
      }
      continue;
    }
    // The instance holds the entry from here until it hands it on.
    if (qe != nullptr && connector_plugin_before_send2(cc, qe) != 0)
      continue;
    xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG2,
            "%s: %s checking if we should connect, qe is `%s' at %p, state is 0x%02x\n", __func__, nameno_of(cc),
            qe != nullptr ? qe_id_s(qe) : "", static_cast<void *>(qe), cc_getstate(cc));
    if (ct_should_connect(ct)) {
      // A failed connect hands the instance's current entry to the retry
      // decision: make this entry the current one for it.
      set_current(cc, qe);
      int rc = connector_connectqe(ct, qe);
      bool ours = take_current(cc, qe);
      if (rc != 0) {
        // A connect refused without a report (the pause after failed
        // connects) leaves the entry here: it goes back to its queue.
        if (ours)
          retryornotbusy(qe, cc);
        continue;
      }
      ct_update(ct);
    }
    message_free(arg->message);
    arg->message = nullptr;
    throttle_control_cc(cc);
    int forceclose = 0;
    if (qe != nullptr && (d->flags & DLL_DRIVER_RAW_QE) == 0) {
      message_t *m = message_create();
      int status = 0;
      if (qe_unpack(ct, qe, m, &status) != 0) {
        xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_INFO,
                "%s: %s could not unpack message id=%s status=%d\n", __func__, nameno_of(cc), qe_id_s(qe), status);
        message_free(m);
        connector_retry_or_terminate(cc, qe, YRP_SMSCOP_BEFORESEND, CONNECTOR_EVENT_SEND, 0, status, nullptr);
        continue;
      }
      arg->message = m;
    }
    arg->qe = qe;
    if (cc_getstate(cc) != KJOTHREADSTATE_BOUND) {
      if (d->encodelogin != nullptr) {
        int error = 0;
        int status = dll_dialog(ct, DLL_FUNCNO_ENCODE_LOGIN, arg, &forceclose, &error);
        xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG, "%s: %s login %s status %d\n",
                __func__, nameno_of(cc), c->authusername != nullptr ? c->authusername : "", status);
        if (status != 0) {
          message_free(arg->message);
          arg->message = nullptr;
          arg->qe = nullptr;
          connector_connect_error(cc, qe, CONNECTOR_EVENT_LOGIN, 0, error != 0 ? error : status);
          dll_logout(ct);
          continue;
        }
        cc_setstate(cc, KJOTHREADSTATE_BOUND);
        connector_log(XL_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create2(LOGDATA_OK, 0, vbuf_notnull(&ct->username)));
      } else {
        cc_setstate(cc, KJOTHREADSTATE_BOUND);
      }
    }
    if (qe != nullptr) {
      arg->qe = qe;
      arg->smscop = qe_option_getint(qe, YRP_KEY_SMSCOP, c->smscop);
      qe_option_replaceint(qe, YRP_KEY_PDUSEQMAX, 1);
      qe->npdusacked = 0;
      qe->npdusnaked = 0;
      arg->error = 0;
      vbuf_init(&arg->errortext);
      profiling_start(&prof);
      int error = 0;
      int status = dll_dialog(ct, DLL_FUNCNO_ENCODE_MESSAGE, arg, &forceclose, &error);
      xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG, "%s: %s job done, status %d error %d\n",
              __func__, nameno_of(cc), status, arg->error);
      connector_profile_send(&prof, cc, qe);
      if (status != 0 && arg->error < 0) {
        // The transport failed: the connection is gone, and no logout can
        // be said on it; the entry goes back to its queue.
        if (connector_isconnected(cc))
          connector_disconnect(cc);
        connector_update_and_fail(cc, qe, RETRY_LEVEL_CONNECTION, CONNECTOR_EVENT_SEND, 0, arg->error);
      } else if (status != 0) {
        qe->npdusnaked = 1;
        connector_after_send(ct, qe, arg->smscop, arg->error,
                             vbuf_length(&arg->errortext) > 0 ? vbuf_tostring(&arg->errortext) : nullptr, 0);
        forceclose = 1;
      } else if ((d->flags & DLL_DRIVER_FINISHES) != 0) {
        // The driver keeps the entry and finishes it itself.
        time_t now = xgetsecs2(__func__);
        qstats_inc(c->qstats, now);
        qstats_inc(cc->qstats, now);
      } else {
        qe->npdusacked = 1;
        connector_after_send(ct, qe, arg->smscop, 0, nullptr, QE_AFTER_SEND_FROM_UNLOCK);
      }
      message_free(arg->message);
      arg->message = nullptr;
      arg->qe = nullptr;
      vbuf_init(&arg->errortext);
    }
    ct_update(ct);
    cc->lastop = ct->now.tv_sec;
    if (forceclose != 0) {
      logout_if_connected(ct);
      forceclose = 0;
    }
    if (connector_isconnected(cc)) {
      ct_update(ct);
      arg->forceclose = 0;
      if (check_pollreceive(ct, 0, arg) != 0 && arg->forceclose != 0)
        logout_if_connected(ct);
    }
    time_t now = get_timing_secs();
    if (now - restarted > kRestartSeconds + (cc->instance > 0 ? cc->instance : 0)) {
      logout_if_connected(ct);
      driver_stop(cc, arg, &started);
      driver_start(cc, arg, &started);
      restarted = now;
    } else if (c->msgdelay > 0) {
      xpause(c->msgdelay);
    }
  }
  xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG, "%s: %s exit, state=%d\n", __func__,
          nameno_of(cc), cc_getstate(cc));
  cc_unregister_instance(cc);
  logout_if_connected(ct);
  driver_stop(cc, arg, &started);
  dll_encoder_arg_free(arg);
  profiling_release(&prof);
  ucp_trninfo_free(cc);
  xlog_cb(connectorchild_logcheck, cc, rotate_of(cc), XF_GENERAL + XL_DEBUG, "%s: %s exit done\n", __func__,
          nameno_of(cc));
}

} // extern "C"
