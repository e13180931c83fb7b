/*
 * yrpserver.cpp - one client session of an incoming YRP connector: the
 * session loop, the operation table, logon and logoff, submissions one by
 * one and in batches, pull delivery, and PDU logging.
 *
 * The loop polls for the first byte of a frame once a second, so that the
 * engine's checks (stop, idle time, a held connector) run at least that
 * often; a frame that has started is read to its end under its own longer
 * deadline. Every operation but LOGON needs a logged-on user, and a user
 * is one with a non-empty name. The connection is taken from its holder
 * around every read and write (a refresh, force close or bounce on another
 * thread may close it); a batch holds it for the whole batch.
 *
 * Ownership: an entry handed out by GETFIRSTMESSAGE is the instance's
 * current entry (`qe`, under `queuelock`) until the client confirms it;
 * when the session ends first it goes back to its queue. An entry pushed
 * after REQUESTMESSAGE belongs to the session until it is finished.
 */
#include "yrpserver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "accessuser.h"
#include "connector_driver.h"
#include "connector.h"
#include "credits.h"
#include "intake.h"
#include "pb.h"
#include "queues.h"
#include "queuetype.h"
#include "recode.h"
#include "refcount.h"
#include "refresh.h"
#include "seqno.h"
#include "version.h"
#include "xtime.h"

namespace {

constexpr int kPollTenths = 10;      /* the wait for a frame's first byte */
constexpr int kAnswerTenths = 300;   /* a client's answer to a pushed message */
constexpr int kBatchByteTenths = 300;
constexpr int kSystemTypeLen = 15;
constexpr int kAdminMask = PERM_LEVEL_ADMIN;

/* Gives the connection back when the scope ends. */
class ConnHold {
public:
  explicit ConnHold(connectorchild_t *cc) : fd_(cc->FD), fb_(cc->FD != nullptr ? fd_fb_get(cc->FD) : nullptr) {}
  ~ConnHold()
  {
    if (fb_ != nullptr)
      fd_fb_release(fd_, fb_);
  }
  ConnHold(const ConnHold &) = delete;
  ConnHold &operator=(const ConnHold &) = delete;
  BUFF *get() const { return fb_; }

private:
  FaxData *fd_;
  BUFF *fb_;
};

const char *keyword_of(int key) { return yrp_getkeyword(key); }

/* The user's charge balance text (empty when none). */
void credits_of(connectorchild_t *cc, vbuf_t *out)
{
  vbuf_init(out);
  if (access_get_charge_balance(cc, out, nullptr, nullptr) != 0)
    vbuf_init(out);
}

void add_credits(connectorchild_t *cc, yrp_oh_t *oh)
{
  vbuf_t credits;
  vbuf_init0(&credits);
  credits_of(cc, &credits);
  if (vbuf_length(&credits) > 0)
    yrp_option_addbuf(oh, YRP_KEY_CREDITS, &credits);
  vbuf_freeptr(&credits);
}

/* "QUZ" + release + "." + build id, blank-filled or cut to 15 characters. */
void system_type(vbuf_t *out)
{
  char version[64];
  version_get(version, QUZ_RELEASE);
  char *slash = strchr(version, '/');
  if (slash != nullptr)
    *slash = '\0';
  vbuf_append(out, "QUZ");
  vbuf_append(out, version);
  while ((int)vbuf_length(out) < kSystemTypeLen)
    vbuf_appendbyte(out, ' ');
  vbuf_truncateat(out, vbuf_tostring(out) + kSystemTypeLen);
}

/* Submission of one option list: the total-queue check, then the intake. */
int submit(yrp_session_t *s, yrp_oh_t *oh, qeid_t *id)
{
  if (connectors_totalqueuesizeexceeded(s->cc->connector, s->ct))
    return YRP_RC_QUEUE_FULL;
  return job_to_queue(s->cc, oh, id, 1);
}

/* Takes the instance's current (handed-out, unconfirmed) entry, or NULL. */
QE *take_current(connectorchild_t *cc, const char *id)
{
  mutex_lock(cc->queuelock);
  QE *qe = cc->qe;
  if (qe != nullptr && (id == nullptr || strcmp(qe_id_s(qe), id) == 0))
    cc->qe = nullptr;
  else
    qe = nullptr;
  mutex_unlock(cc->queuelock);
  return qe;
}

bool has_current(connectorchild_t *cc)
{
  mutex_lock(cc->queuelock);
  bool has = cc->qe != nullptr;
  mutex_unlock(cc->queuelock);
  return has;
}

/* An entry handed out and never confirmed goes back to its queue, untried. */
void requeue_current(yrp_session_t *s)
{
  QE *qe = take_current(s->cc, nullptr);
  if (qe == nullptr)
    return;
  CCLOG(s->cc, XL_DEBUG, "unconfirmed qe.id=%s back to its queue", qe_id_s(qe));
  if (connector_add_to_list(s->cc, qe, nullptr, 0) != 0)
    CCLOG(s->cc, XL_ERROR, "could not requeue an unconfirmed message");
}

void handle_logoff(yrp_session_t *s)
{
  if (!yrp_logged_on(s)) {
    yrp_post_operation(s->cc, YRP_OP_LOGOFF + YRP_OP_RESPONSE, nullptr, YRP_RC_NOT_AVAILABLE);
    return;
  }
  yrp_post_operation(s->cc, YRP_OP_LOGOFF + YRP_OP_RESPONSE, nullptr, YRP_RC_OK);
  connector_log(XL_INFO, CONNECTOR_EVENT_LOGOUT, s->cc, logdata_create2(LOGDATA_OK, 0, nullptr));
  s->ended = 1;
}

void handle_pb(yrp_session_t *s, int op)
{
  int mayadmin = yrp_permitted(s, PERM_PHONEBOOK_ADMIN);
  const char *user = vbuf_notnull(&s->ct->username);
  if (op != YRP_OP_PBLIST) {
    int rc = pb_action(&s->oh, op, user, mayadmin);
    yrp_post_operation(s->cc, op + YRP_OP_RESPONSE, nullptr, rc);
    return;
  }
  yrp_oh_t reply;
  yrp_oh_init(&reply, 10);
  pb_genlist_to(&s->oh, user, mayadmin, &reply);
  yrp_option_addint(&reply, YRP_KEY_RETCODE, reply.noptions == 0 ? YRP_RC_DB_FAILURE : YRP_RC_OK);
  yrp_post_operation(s->cc, op + YRP_OP_RESPONSE, &reply, 0);
  yrp_oh_destroy(&reply);
}

void handle_unknown(yrp_session_t *s, int op)
{
  CCLOG(s->cc, XL_WARNING, "Unknown command %d", op);
  yrp_post_operation(s->cc, op + YRP_OP_RESPONSE, nullptr, YRP_RC_NOT_AVAILABLE);
}

/* Who may run an operation. */
enum class Gate { None, Logon, Perm };

struct Operation {
  int op;
  Gate gate;
  int perm;
  void (*handler)(yrp_session_t *s);
};

void do_refresh(yrp_session_t *s) { yrp_do_reload(s, YRP_OP_REFRESH); }
void do_reload(yrp_session_t *s) { yrp_do_reload(s, YRP_OP_RELOAD); }
void get_routelog(yrp_session_t *s)
{
  yrp_post_operation(s->cc, YRP_OP_GETROUTELOG + YRP_OP_RESPONSE, nullptr, YRP_RC_NOT_AVAILABLE);
}

/* The operation table. Every operation but LOGON needs a logged-on user;
 * those limited to the user's own messages widen inside their handler. */
constexpr Operation kOperations[] = {
    {YRP_OP_LOGON, Gate::None, 0, yrp_handle_login},
    {YRP_OP_SENDMESSAGE, Gate::Logon, 0, yrp_handle_send_message},
    {YRP_OP_LOGOFF, Gate::None, 0, handle_logoff},
    {YRP_OP_BEGINBATCH, Gate::Logon, 0, yrp_process_batch},
    {YRP_OP_GETCONNECTORINFO, Gate::Logon, 0, yrp_handle_get_connector_info},
    {YRP_OP_REFRESH, Gate::Perm, PERM_RELOAD, do_refresh},
    {YRP_OP_GETCONNECTORQUEUE, Gate::Logon, 0, yrp_handle_get_connector_queue},
    {YRP_OP_GETORPHANS, Gate::Logon, 0, yrp_handle_get_orphans},
    {YRP_OP_QUERYMESSAGE, Gate::Logon, 0, yrp_handle_query_message},
    {YRP_OP_DELETEMESSAGE, Gate::Logon, 0, yrp_handle_delete_message},
    {YRP_OP_GETROUTELOG, Gate::Logon, 0, get_routelog},
    {YRP_OP_REQUESTMESSAGE, Gate::Logon, 0, yrp_handle_request_message},
    {YRP_OP_CONNECTORHOLD, Gate::Perm, PERM_CONNECTOR_HOLD, yrp_handle_connector_hold},
    {YRP_OP_DBREQUEST, Gate::Perm, PERM_DB_REQUEST, yrp_handle_db_request},
    {YRP_OP_GETFIRSTMESSAGE, Gate::Logon, 0, yrp_handle_get_first_message},
    {YRP_OP_CONFIRMMESSAGE, Gate::Logon, 0, yrp_handle_confirm_message},
    {YRP_OP_GETDBINFO, Gate::Logon, 0, yrp_handle_get_db_info},
    {YRP_OP_RELOAD, Gate::Perm, PERM_RELOAD, do_reload},
    {YRP_OP_MOVEMESSAGE, Gate::Perm, PERM_MOVE_MESSAGE, yrp_handle_move_message},
    {YRP_OP_FORCECLOSE, Gate::Perm, PERM_FORCE_CLOSE, yrp_handle_force_close},
    {YRP_OP_RESCHEDULEMESSAGE, Gate::Logon, 0, yrp_handle_reschedule_message},
    {YRP_OP_GETPLUGININFO, Gate::Logon, 0, yrp_handle_get_plugin_info},
    {YRP_OP_GETGROUPINFO, Gate::Logon, 0, yrp_handle_get_group_info},
    {YRP_OP_GETORVANEINFO, Gate::Logon, 0, yrp_handle_get_orvane_info},
};

const Operation *find_operation(int op)
{
  for (const Operation &o : kOperations)
    if (o.op == op)
      return &o;
  return nullptr;
}

void dispatch(yrp_session_t *s, int op)
{
  if (op >= YRP_OP_PBCREATE && op <= YRP_OP_PBLIST) {
    if (!yrp_logged_on(s))
      yrp_post_operation(s->cc, op + YRP_OP_RESPONSE, nullptr, YRP_RC_DENIED);
    else
      handle_pb(s, op);
    return;
  }
  const Operation *o = find_operation(op);
  if (o == nullptr) {
    handle_unknown(s, op);
    return;
  }
  bool allowed = o->gate == Gate::None || (o->gate == Gate::Logon && yrp_logged_on(s)) ||
                 (o->gate == Gate::Perm && yrp_permitted(s, o->perm));
  if (!allowed) {
    CCLOG(s->cc, XL_DEBUG, "operation %d (%s) refused: %s", op, yrp_opname(op),
          yrp_logged_on(s) ? "permission denied" : "not logged on");
    yrp_post_operation(s->cc, op + YRP_OP_RESPONSE, nullptr, YRP_RC_DENIED);
    return;
  }
  o->handler(s);
}

/* The engine's per-poll check: true when the session must end; *skip
 * while the connector is held. */
bool should_end(yrp_session_t *s, bool *skip)
{
  int dobreak = 0, docontinue = 0;
  ct_update_for_incoming(s->ct, &dobreak, &docontinue);
  *skip = docontinue != 0;
  return dobreak != 0;
}

} // namespace

extern "C" {

int yrp_logged_on(const yrp_session_t *s)
{
  return s != nullptr && vbuf_length(&s->ct->username) > 0;
}

int yrp_permitted(const yrp_session_t *s, int bits)
{
  return yrp_logged_on(s) && connector_havepermission(s->cc, bits);
}

void yrp_profile_note(yrp_session_t *s, const char *label, const char *text)
{
  if (!profiling_enabled || s == nullptr)
    return;
  vbuf_append(&s->profdesc, label);
  vbuf_append(&s->profdesc, text);
}

int yrp_read_operation2(connectorchild_t *cc, yrp_oh_t *oh)
{
  ConnHold conn(cc);
  if (conn.get() == nullptr)
    return -2;
  deadline_t first;
  deadline_init(kPollTenths, &first);
  int rc = yrp_read_operation_bounded(conn.get(), oh, &first, YRP_FRAME_TIMEOUT, YRP_MAX_FRAME);
  if (rc == -3) {
    // A frame that big is no request of this protocol: the stream is
    // given up (as a broken one) rather than held in memory.
    CCLOG(cc, XL_WARNING, "frame longer than %d bytes, closing", YRP_MAX_FRAME);
    return -2;
  }
  return rc;
}

int yrp_post_operation(connectorchild_t *cc, int operation, const yrp_oh_t *oh, int code)
{
  yrp_oh_t own;
  yrp_oh_init(&own, 1);
  if (oh == nullptr) {
    yrp_option_addint(&own, YRP_KEY_RETCODE, code);
    oh = &own;
  }
  yrp_pdudump(cc, operation, oh, 0);
  int rc = -1;
  {
    ConnHold conn(cc);
    if (conn.get() != nullptr)
      rc = yrp_send_operation(conn.get(), operation, oh);
  }
  yrp_oh_destroy(&own);
  CCLOG(cc, XL_DEBUG2, "post operation %d (%s) returned %d", operation, yrp_opname(operation), rc);
  return rc;
}

void yrp_pdudump_text(int operation, const yrp_oh_t *oh, int incoming, vbuf_t *header, vbuf_t *options)
{
  vbuf_append(header, "op:");
  vbuf_appendint(header, operation);
  vbuf_append(header, " (");
  vbuf_append(header, yrp_opname(operation));
  vbuf_append(header, ")");
  // A written frame carries the raw bytes of MESSAGE and UDH; a read one
  // already holds them as hex text.
  static const int kBinary[] = {YRP_KEY_MESSAGE, YRP_KEY_UDH, YRP_KEY_ORIGINAL_UDH, -1};
  yrp_print(oh, options, keyword_of, incoming ? nullptr : kBinary);
}

void yrp_pdudump(connectorchild_t *cc, int operation, const yrp_oh_t *oh, int incoming)
{
  if (cc == nullptr || cc->connector == nullptr)
    return;
  int where = connector_logpdu(cc);
  if (where == 0)
    return;
  connector_t *c = cc->connector;
  vbuf_t header, options;
  vbuf_init0(&header);
  vbuf_init0(&options);
  yrp_pdudump_text(operation, oh, incoming, &header, &options);
  if (where & 1)
    xlog_cb3(connectorchild_logcheck, cc, c->name, &c->rotate_params, XF_PDU + XL_INFO, "%s %s %s%s%s\n",
             cc->nameno != nullptr ? cc->nameno : "", incoming ? "Read" : "Write", vbuf_notnull(&header),
             vbuf_length(&options) > 0 ? " " : "", vbuf_notnull(&options));
  if (where & 2)
    connector_logpdu_db(cc, incoming, 0, oh != nullptr ? yrp_oh_getint(oh, YRP_KEY_RETCODE, 0) : 0,
                        vbuf_notnull(&header), vbuf_notnull(&options));
  vbuf_freeptr(&header);
  vbuf_freeptr(&options);
}

void yrp_handle_login(yrp_session_t *s)
{
  connectorchild_t *cc = s->cc;
  const char *user = yrp_oh_get(&s->oh, YRP_KEY_USERNAME);
  const char *password = yrp_oh_get(&s->oh, YRP_KEY_PASSWORD);
  yrp_profile_note(s, " for user ", user != nullptr ? user : "");
  int rc = YRP_RC_BAD_LOGIN;
  if (user != nullptr && *user != '\0')
    rc = accessuser_login(cc, user, password != nullptr ? password : "");
  ct_update2(s->ct, CT_UPDATE_STATE);
  if (rc != LOGIN_OK || !yrp_logged_on(s)) {
    if (rc == LOGIN_OK)
      rc = YRP_RC_DENIED; // a user without a name has no rights
    yrp_post_operation(cc, YRP_OP_LOGON + YRP_OP_RESPONSE, nullptr, rc);
    s->ended = 1;
    return;
  }
  cc_setstate(cc, KJOTHREADSTATE_BOUND);
  yrp_oh_t reply;
  yrp_oh_init(&reply, 10);
  yrp_option_addint(&reply, YRP_KEY_RETCODE, YRP_RC_OK);
  vbuf_t text;
  vbuf_init0(&text);
  system_type(&text);
  yrp_option_addbuf(&reply, YRP_KEY_SYSTEMTYPE, &text);
  yrp_option_add(&reply, YRP_KEY_CHARCODE, "UTF-8");
  {
    // A hold: a refresh on another thread may replace the name meanwhile.
    refobj_t *hold = nullptr;
    const vbuf_t *name = servername_hold(&hold);
    if (vbuf_length(name) > 0)
      yrp_option_addbuf(&reply, YRP_KEY_NAME, name);
    refobj_release(hold);
  }
  credits_of(cc, &text);
  if (vbuf_length(&text) > 0) {
    CCLOG(s->cc, XL_DEBUG2, "sends credits `%s'", vbuf_notnull(&text));
    yrp_option_addbuf(&reply, YRP_KEY_CREDITS, &text);
  }
  vbuf_freeptr(&text);
  mutex_lock(cc->userlock);
  if (cc->au != nullptr && cc->au->clientconfig != nullptr)
    yrp_option_add(&reply, YRP_KEY_CLIENTCONFIG, cc->au->clientconfig);
  if (cc->remoteip != nullptr)
    yrp_option_add(&reply, YRP_KEY_REMOTEIP, cc->remoteip);
  mutex_unlock(cc->userlock);
  int perms = access_getpermission(cc);
  if ((perms & kAdminMask) == kAdminMask)
    yrp_option_addint(&reply, YRP_KEY_ISADMIN, 1);
  yrp_option_addint(&reply, YRP_KEY_USERRESPONSECODE, perms);
  yrp_post_operation(cc, YRP_OP_LOGON + YRP_OP_RESPONSE, &reply, 0);
  yrp_oh_destroy(&reply);
}

void yrp_handle_send_message(yrp_session_t *s)
{
  qeid_t id{};
  int rc = submit(s, &s->oh, &id);
  yrp_oh_t reply;
  yrp_oh_init(&reply, 3);
  yrp_option_addint(&reply, YRP_KEY_RETCODE, rc);
  if (rc == 0) {
    yrp_option_add(&reply, YRP_KEY_ID, id.s[0] != '\0' ? id.s : "0");
    yrp_profile_note(s, " with message ", id.s);
  }
  add_credits(s->cc, &reply);
  yrp_post_operation(s->cc, YRP_OP_SENDMESSAGE + YRP_OP_RESPONSE, &reply, 0);
  yrp_oh_destroy(&reply);
}

void yrp_process_batch(yrp_session_t *s)
{
  connectorchild_t *cc = s->cc;
  yrp_post_operation(cc, YRP_OP_BEGINBATCH + YRP_OP_RESPONSE, nullptr, YRP_RC_OK);
  int result = 0;
  int frames = 0;
  {
    ConnHold conn(cc);
    vbuf_t frame;
    vbuf_init3(&frame, 1024, 0);
    bool inframe = false;
    bool endbatch = false;
    int linefeeds = 0;
    while (conn.get() != nullptr) {
      deadline_t deadline;
      deadline_init(kBatchByteTenths, &deadline);
      char b = 0;
      if (xbreadt(conn.get(), &b, 1, &deadline) <= 0)
        break; // as if ENDBATCH had come
      if (!inframe) {
        if (b == YRP_STX) {
          inframe = true;
          endbatch = false;
          linefeeds = 0;
          vbuf_init(&frame);
        }
        continue;
      }
      vbuf_appendbyte(&frame, b);
      if (b == '\n')
        linefeeds++;
      if (vbuf_length(&frame) == 4) {
        const char *f = vbuf_tostring(&frame);
        char digits[4] = {f[0], f[1], f[2], 0};
        endbatch = atoi(digits) == YRP_OP_ENDBATCH;
      }
      if (b != YRP_ETX)
        continue;
      inframe = false;
      if (endbatch)
        break;
      yrp_oh_t oh;
      yrp_oh_init(&oh, linefeeds + 1);
      yrp_process_chunk(vbuf_notnull(&frame), (int)vbuf_length(&frame), &oh);
      std::string digits(vbuf_notnull(&frame), std::min<size_t>(3, vbuf_length(&frame)));
      yrp_pdudump(cc, atoi(digits.c_str()), &oh, 1);
      int rc = submit(s, &oh, nullptr);
      if (rc != 0 && result == 0)
        result = rc;
      frames++;
      yrp_oh_destroy(&oh);
    }
    vbuf_freeptr(&frame);
  }
  CCLOG(s->cc, XL_DEBUG, "batch of %d messages, result %d", frames, result);
  yrp_oh_t reply;
  yrp_oh_init(&reply, 2);
  yrp_option_addint(&reply, YRP_KEY_RETCODE, result);
  add_credits(cc, &reply);
  yrp_post_operation(cc, YRP_OP_ENDBATCH + YRP_OP_RESPONSE, &reply, 0);
  yrp_oh_destroy(&reply);
}

void yrpserver_qe_to_oh(connectorchild_t *cc, QE *qe, yrp_oh_t *oh)
{
  yrp_option_addint(oh, YRP_KEY_RETCODE, YRP_RC_OK);
  qe_foreach_option(
      qe,
      [](yrp_option_t *o, void *arg) {
        if (o->key != YRP_KEY_MESSAGE && !yrp_option_isdeleted(o))
          yrp_oh_add0(static_cast<yrp_oh_t *>(arg), yrp_option_dup(o));
      },
      oh);
  vbuf_t text;
  vbuf_init0(&text);
  connector_formatmessage_out(cc, qe, connector_getcharcode(cc->connector, qe), nullptr, &text);
  if (vbuf_length(&text) > 0)
    yrp_option_addbuf(oh, YRP_KEY_MESSAGE, &text);
  vbuf_freeptr(&text);
}

void yrpserver_confirmqe(connectorchild_t *cc, QE *qe, int code)
{
  CCLOG(cc, XL_DEBUG, "Got qe.id=%s, yrp.rc=%d", qe_id_s(qe), code);
  if (code == 0)
    connector_terminateqe(cc, qe, CONNECTOR_EVENT_SEND, LOGDATA_OK, YRP_STATUS_DELIVERED, 0);
  else
    connector_retry_or_terminate(cc, qe, YRP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, code, nullptr);
}

void yrpserver_sendmessage(yrp_session_t *s, QE *qe)
{
  connectorchild_t *cc = s->cc;
  yrp_oh_t oh;
  yrp_oh_init(&oh, 20);
  yrpserver_qe_to_oh(cc, qe, &oh);
  yrp_post_operation(cc, YRP_OP_SENDMESSAGE, &oh, 0);
  yrp_oh_clear(&oh);
  int code = YRP_RC_MISSING;
  {
    ConnHold conn(cc);
    deadline_t deadline;
    deadline_init(kAnswerTenths, &deadline);
    int op = conn.get() != nullptr ? yrp_read_operation_with_deadline(conn.get(), &oh, &deadline) : -2;
    if (op >= 0) {
      yrp_pdudump(cc, op, &oh, 1);
      code = yrp_oh_getint(&oh, YRP_KEY_RETCODE, YRP_RC_MISSING);
    }
  }
  yrp_oh_destroy(&oh);
  yrpserver_confirmqe(cc, qe, code);
}

void yrp_handle_request_message(yrp_session_t *s)
{
  QE *qe = nullptr;
  if (yrp_oh_getint(&s->oh, YRP_KEY_QUEUESIZE, 0) > 0)
    qe = ct_getqeorwait(s->ct, 0, nullptr);
  yrp_oh_t reply;
  yrp_oh_init(&reply, 2);
  yrp_option_addint(&reply, YRP_KEY_RETCODE, YRP_RC_OK);
  yrp_option_addint(&reply, YRP_KEY_QUEUESIZE, connectorchild_queuesize(s->cc));
  yrp_post_operation(s->cc, YRP_OP_REQUESTMESSAGE + YRP_OP_RESPONSE, &reply, 0);
  yrp_oh_destroy(&reply);
  if (qe != nullptr)
    yrpserver_sendmessage(s, qe);
}

void yrp_handle_get_first_message(yrp_session_t *s)
{
  connectorchild_t *cc = s->cc;
  if (has_current(cc)) {
    yrp_post_operation(cc, YRP_OP_GETFIRSTMESSAGE + YRP_OP_RESPONSE, nullptr, YRP_RC_NOT_AVAILABLE);
    return;
  }
  QE *qe = ct_getqeorwait(s->ct, 0, nullptr);
  yrp_oh_t reply;
  yrp_oh_init(&reply, 20);
  if (qe != nullptr)
    yrpserver_qe_to_oh(cc, qe, &reply);
  else
    yrp_option_addint(&reply, YRP_KEY_RETCODE, YRP_RC_OK);
  yrp_option_addint(&reply, YRP_KEY_QUEUESIZE, connectorchild_queuesize(cc));
  if (qe != nullptr) {
    // The entry waits here for the client's confirmation.
    mutex_lock(cc->queuelock);
    cc->qe = qe;
    mutex_unlock(cc->queuelock);
  }
  yrp_post_operation(cc, YRP_OP_GETFIRSTMESSAGE + YRP_OP_RESPONSE, &reply, 0);
  yrp_oh_destroy(&reply);
}

void yrp_handle_confirm_message(yrp_session_t *s)
{
  connectorchild_t *cc = s->cc;
  const char *id = yrp_oh_get(&s->oh, YRP_KEY_ID);
  int rc = YRP_RC_OK;
  if (!has_current(cc)) {
    rc = YRP_RC_NOT_AVAILABLE;
  } else {
    QE *qe = id != nullptr ? take_current(cc, id) : nullptr;
    if (qe == nullptr) {
      rc = YRP_RC_NO_MESSAGE;
    } else {
      yrp_profile_note(s, " for message ", id);
      yrpserver_confirmqe(cc, qe, yrp_oh_getint(&s->oh, YRP_KEY_RETCODE, YRP_RC_MISSING));
    }
  }
  yrp_post_operation(cc, YRP_OP_CONFIRMMESSAGE + YRP_OP_RESPONSE, nullptr, rc);
}

void yrp_server(connectorthread_t *ct)
{
  if (ct == nullptr || ct->cc == nullptr)
    return;
  yrp_session_t session{};
  yrp_session_t *s = &session;
  s->ct = ct;
  s->cc = ct->cc;
  yrp_oh_init(&s->oh, 10);
  vbuf_init0(&s->requser);
  vbuf_init0(&s->profdesc);
  profiling_init(&s->prof);
  ct_update2(ct, CT_UPDATE_STATE);
  while (!s->ended) {
    bool skip = false;
    if (should_end(s, &skip))
      break;
    if (skip) {
      xpause(100);
      continue;
    }
    int op = yrp_read_operation2(s->cc, &s->oh);
    if (op == -1) {
      yrp_oh_clear(&s->oh);
      continue;
    }
    if (op < 0)
      break;
    ct_update2(ct, 0);
    s->cc->lastop = ct->now.tv_sec;
    yrp_pdudump(s->cc, op, &s->oh, 1);
    vbuf_init(&s->requser);
    vbuf_append(&s->requser, yrp_oh_get(&s->oh, YRP_KEY_USERNAME));
    if (profiling_enabled) {
      vbuf_init(&s->profdesc);
      vbuf_append(&s->profdesc, "operation ");
      vbuf_append(&s->profdesc, yrp_opname(op));
      profiling_start(&s->prof);
    }
    CCLOG(s->cc, XL_DEBUG2, "operation %d (%s)", op, yrp_opname(op));
    {
      // An operation read whole is carried out and answered before an
      // abort (a refresh closing every session) takes the connection: a
      // submission already queued must not go unanswered, or the client
      // sends it again.
      fd_exchange_hold exchange(s->cc->FD);
      dispatch(s, op);
    }
    if (profiling_enabled) {
      vbuf_append(&s->profdesc, " on ");
      vbuf_append(&s->profdesc, s->cc->nameno);
      profiling_complete(&s->prof, &s->profdesc);
    }
    yrp_oh_clear(&s->oh);
  }
  requeue_current(s);
  yrp_oh_destroy(&s->oh);
  vbuf_freeptr(&s->requser);
  vbuf_freeptr(&s->profdesc);
  profiling_release(&s->prof);
  CCLOG(s->cc, XL_DEBUG, "exit");
}

/* A connection refused while every instance is busy: the first frame's
 * reply (its operation plus 100) with RETCODE 17: the gateway is too busy
 * for it now, as when its queues are full. */
int yrp_refuse_busy(int fd, const unsigned char *bytes, size_t len)
{
  const unsigned char *stx = static_cast<const unsigned char *>(memchr(bytes, YRP_STX, len));
  if (stx == nullptr || static_cast<size_t>(bytes + len - stx) < 4)
    return 0;
  int op = 0;
  for (int i = 1; i <= 3; i++) {
    if (stx[i] < '0' || stx[i] > '9')
      return 0;
    op = 10 * op + (stx[i] - '0');
  }
  yrp_oh_t oh;
  yrp_oh_init(&oh, 1);
  yrp_option_addint(&oh, YRP_KEY_RETCODE, YRP_RC_QUEUE_FULL);
  vbuf_t out;
  vbuf_init0(&out);
  yrp_encode(op + 100, &oh, &out);
  connector_write_refusal(fd, out.ptr, out.len, __func__);
  vbuf_freeptr(&out);
  yrp_oh_destroy(&oh);
  return 1;
}

const connector_driver_t yrp_driver = {
    .name = "YRP",
    .setup = nullptr,
    .login = nullptr,
    .send = nullptr,
    .keepalive = nullptr,
    .pollreceive = nullptr,
    .readoperation = nullptr,
    .logout = nullptr,
    .serve = yrp_server,
    .refuse = yrp_refuse_busy,
    .run = nullptr,
    .update_id = nullptr,
    .update_retries = nullptr,
    .clear_trn = nullptr,
    .trninfo_init = nullptr,
    .trninfo_free = nullptr,
    .load_maps = nullptr,
    .map_readers = nullptr,
    .cleanup = nullptr,
    .configure = nullptr,
    .configured = nullptr,
    .transport = nullptr,
    .refuse_answer = nullptr,
};

} // extern "C"
