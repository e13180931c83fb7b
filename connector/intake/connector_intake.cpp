/*
 * connector_intake.cpp - intake of a received entry and the routing
 * decision: every message or report a driver receives becomes an entry
 * here, passes the intake checks in one fixed order (proxy drop, report
 * request, keyword parsing, automatic WAP push, flood filter, validity,
 * routing, charging) and is queued on the connector routing chose.
 *
 * Ownership: connector_handle_received takes the entry over. Every
 * refusal frees it (or ends it with a final status) before returning its
 * code; on 0 the entry belongs to a queue or to the routing threads.
 *
 * ROUTE pseudo-connectors route entries again. An entry sent round a ring
 * of them would circle for ever, so the passes of one entry through them
 * are counted and a ring is ended with code 20 like a direct loop.
 */
#include <sys/time.h>

#include <cstring>
#include <string>
#include <unordered_map>

// Has to come before pcre2.h is included: the header reads it to pick the 8-bit functions, which
// the plain pcre2_match and pcre2_code names below rely on.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "accessuser.h"
#include "registry/registry.h"
#include "intake.h"
#include "addqe.h"
#include "scoped.h"
#include "connector_routing.h"
#include "credits.h"
#include "dlrtype.h"
#include "flood.h"
#include "mime.h"
#include "mms.h"
#include "qe_db.h"
#include "qstats.h"
#include "queuetype.h"
#include "quzd.h"
#include "refresh.h"
#include "routing.h"
#include "seqno.h"
#include "textrules.h"
#include "wsp.h"
#include "xstring.h"
#include "xtime.h"

namespace {

// Passes through ROUTE pseudo-connectors an entry may make before it is
// taken for a routing ring.
constexpr int kMaxRouteHops = 16;

// Hop counts keyed by the entry's id text, so a count survives while the entry moves from one
// ROUTE connector to the next. Guarded by route_hops_lock.
std::unordered_map<std::string, int> route_hops;
mutex_t *route_hops_lock = nullptr;

// Counts one more pass of the entry through a ROUTE connector; the count.
int count_route_hop(const QE *qe)
{
  mutex_guard hold(route_hops_lock);
  // A bound on the table: entries ended elsewhere leave no trace here.
  if (route_hops.size() > 100000)
    route_hops.clear();
  return ++route_hops[qe_id_s(qe)];
}

// Drops the count once an entry has left the ROUTE connectors or is being ended. The key is read
// from the entry, so this has to run before the entry is freed or handed over.
void forget_route_hops(const QE *qe)
{
  mutex_guard hold(route_hops_lock);
  route_hops.erase(qe_id_s(qe));
}

// The admission check's shared count.
mutex_t *totalqslock = nullptr;
// The second in which csize was counted. csize holds for that second alone; 0 makes the next check
// count afresh. Both are guarded by totalqslock.
time_t countat = 0;
int csize = 0;

// connector_route2 lends the session-less instance a user for one call;
// the calls take turns so two users never meet on it.
mutex_t *route2lock = nullptr;

// An entry without the MSGTYPE option counts as a normal message.
int msgtype_of(const QE *qe)
{
  return qe_option_getint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL);
}

// Null answers false, so connector_doroute2 can ask this about a target that routing did not find.
bool is_route_connector(const connector_t *c)
{
  return c != nullptr && c->protocol == PROTOCOL_ROUTE;
}

} // namespace

/* ---- creation of received entries ---- */

udh_t *connector_createudh(connector_t *connector)
{
  (void)connector;
  return udh_create(1);
}

// The old name is deleted first, so an entry for a connector that is not incoming, or for a
// session without a user name, ends up with no USERNAME instead of a stale one. connector_route2
// later looks the user up by this option.
void connector_get_qe_username(connectorchild_t *cc, QE *qe)
{
  qe_option_delete(qe, YRP_KEY_USERNAME);
  if (cc == nullptr || cc->connector == nullptr || cc->connector->type != CONNECTOR_TYPE_INCOMING)
    return;
  vbuf_t name;
  vbuf_init0(&name);
  engine_calls.connector_get_username(cc, &name);
  if (vbuf_length(&name) > 0)
    qe_option_set_vbuf(qe, YRP_KEY_USERNAME, &name);
  vbuf_freeptr(&name);
}

// Builds an entry stamped with the current time and filled from the connector's defaults. Without
// a connector it gets the start time alone: no id, user name or priority. Returns null when the
// entry cannot be created; otherwise the caller owns it.
QE *connector_createqe(connectorchild_t *cc)
{
  struct timeval now;
  xgettime2(&now.tv_sec, &now.tv_usec);
  QE *qe = qe_create_at2(now.tv_sec, now.tv_usec);
  if (qe == nullptr)
    return nullptr;
  if (cc != nullptr && cc->connector != nullptr) {
    connector_t *c = cc->connector;
    {
      // The peer's address and port are copied under the session's user lock, so the entry holds
      // no pointer into the session.
      mutex_guard hold(cc->userlock);
      if (cc->remoteip != nullptr) {
        vbuf_init0(&qe->remoteip);
        vbuf_append(&qe->remoteip, cc->remoteip);
      }
      if (cc->remoteport != nullptr)
        qe_option_replace(qe, YRP_KEY_REMOTEPORT, cc->remoteport);
    }
    connector_get_qe_username(cc, qe);
    if (c->default_vp != CONNECTOR_OPTION_ABSENT)
      qe_option_replaceint(qe, YRP_KEY_VP, c->default_vp);
    qe_option_replace(qe, YRP_KEY_CONNECTOR, c->name);
    qe_option_replaceint(qe, YRP_KEY_QPRIORITY, c->qpriority);
    udh_free(qe->udh);
    qe->udh = connector_createudh(c);
    qe->udh_flags |= QE_UDHFLAG_CHANGED;
    int len = 0;
    const char *origin = connector_option_get2(c, YRP_KEY_ORIGIN, &len);
    if (origin != nullptr)
      qe_option_replace2(qe, YRP_KEY_ORIGIN, origin, len);
    qe_db_getid(qe);
  }
  qe_option_replacetime(qe, YRP_KEY_STARTSECS, now.tv_sec);
  // Whole milliseconds, cut off and not rounded: 250999 microseconds are stored as 250.
  qe_option_replaceint(qe, YRP_KEY_STARTMSECS, static_cast<int>(now.tv_usec / 1000));
  return qe;
}

/* ---- report request ---- */

int connector_should_create_dlr2(connectorchild_t *cc, int requested)
{
  // Bit 0x8 of the proxy flags switches report requests off, whatever the message or the
  // connector's settings say.
  if ((engine_calls.cc_getproxyflags(cc) & 0x8) != 0)
    return 0;
  connector_t *c = cc->connector;
  int value;
  if (c->force_dlr_in < 0)
    value = requested < 0 ? c->default_dlr_in : requested;
  else {
    // Example with force_dlr_in 5, which contains bit 0x4: a message asking for 1 keeps 1, one
    // asking for 6 gets 5, and one asking for 0 or nothing (-1) gets 5 as well. With force_dlr_in
    // 1 the result is 1 for each of them.
    value = c->force_dlr_in;
    // A forced "intermediate reports" request keeps a real request that
    // did not ask for them.
    if ((c->force_dlr_in & 0x4) != 0 && requested > 0 && (requested & 0x4) == 0)
      value = requested;
  }
  // A negative value means neither the message nor the connector's default said anything, which
  // counts as no report.
  if (value < 0)
    value = 0;
  CCLOG(cc, XL_DEBUG, "dlr value %d", value);
  return value;
}

// Writes the decision back into the entry, so that its DLR option and the returned value agree:
// the option is present exactly when the result is above 0. A request of -1 stands for an absent
// option.
int connector_should_create_dlr(connectorchild_t *cc, QE *qe)
{
  int requested = qe_option_getint(qe, YRP_KEY_DLR, -1);
  int value = connector_should_create_dlr2(cc, requested);
  if (value > 0)
    qe_option_replaceint(qe, YRP_KEY_DLR, value);
  else
    qe_option_delete(qe, YRP_KEY_DLR);
  return value;
}

/* ---- keyword parsing ---- */

namespace {

// The text of the first "text/plain" part of an MMS, in ISO-8859-1.
bool mms_plain_text(QE *qe, vbuf_t *text)
{
  auto *mms = static_cast<mms_t *>(mms_createfromqe(qe));
  if (mms == nullptr || mms->body == nullptr)
    return false;
  pbuf_t *parts = mms->body->parts;
  for (int i = 0; i < pbuf_size(parts); i++) {
    // Parts without a body or with another content type are passed over. A part with charset 0 is
    // appended unconverted, since there is nothing to convert from.
    auto *part = static_cast<mimepart_t *>(pbuf_getat(parts, i));
    if (part == nullptr || part->content_type == nullptr || strcmp(part->content_type, "text/plain") != 0 ||
        part->body == nullptr)
      continue;
    if (part->charset != 0)
      xstrcharset2(vbuf_notnull(part->body), vbuf_length(part->body), part->charset, CHARCODE_LATIN1, text);
    else
      vbuf_appendbuf(text, part->body);
    return true;
  }
  return false;
}

} // namespace

// Runs the connector's parsemessage pattern over the text and copies the options it yields into
// the entry, replacing those already there. The text is first brought to ISO-8859-1, the charset
// the parser is told to expect. Other types than normal messages and MMS are left alone, as is an
// MMS with neither a subject nor a plain text part.
void connector_parse_message(connectorchild_t *cc, QE *qe)
{
  connector_t *c = cc->connector;
  if (c == nullptr || c->parsemessage == nullptr)
    return;
  int msgtype = msgtype_of(qe);
  vbuf_t text;
  vbuf_init0(&text);
  yrp_option_t *kept = nullptr;
  if (msgtype == YRP_MSGTYPE_NORMAL) {
    int charcode = qe_option_getint(qe, YRP_KEY_CHARCODE, CHARCODE_LATIN1);
    if (charcode == 0)
      charcode = CHARCODE_LATIN1;
    int len = 0;
    const char *msg = qe_get_message(qe, &len, nullptr);
    if (msg != nullptr)
      xstrcharset2(msg, len, charcode, CHARCODE_LATIN1, &text);
  } else if (msgtype == YRP_MSGTYPE_MMS) {
    // For an MMS the parser sees just the subject or a text part, so a MESSAGE it yields must not
    // replace the MMS body. The original option is saved here and put back after the parse.
    kept = qe_option_dup(qe, YRP_KEY_MESSAGE);
    int len = 0;
    const char *subject = qe_option_get2(qe, YRP_KEY_SUBJECT, &len);
    if (subject != nullptr)
      vbuf_append2(&text, subject, len);
    else if (!mms_plain_text(qe, &text)) {
      yrp_option_free(kept);
      vbuf_freeptr(&text);
      return;
    }
  } else {
    vbuf_freeptr(&text);
    return;
  }
  CCLOG(cc, XL_DEBUG, "parse %d chars in charset %d using '%s'", vbuf_length(&text), CHARCODE_LATIN1,
        c->parsemessage);
  yrp_oh_t oh;
  yrp_oh_init(&oh, 8);
  parse_message(&oh, c->parsemessage, vbuf_notnull(&text), vbuf_length(&text), 140, CHARCODE_LATIN1);
  bool message_set = false;
  for (int i = 0; i < oh.noptions; i++) {
    yrp_option_t *o = oh.options[i];
    // Empty slots, options without a valid key and deleted options are skipped, so the entry keeps
    // its own value for them.
    if (o == nullptr || o->key <= 0 || yrp_option_isdeleted(o))
      continue;
    int len = 0;
    const char *value = yrp_option_get2(o, &len);
    qe_option_replace2(qe, o->key, value, len);
    if (o->key == YRP_KEY_KEYWORD)
      CCLOG(cc, XL_DEBUG, "keyword %.*s", len, value != nullptr ? value : "");
    if (o->key == YRP_KEY_MESSAGE)
      message_set = true;
  }
  yrp_oh_destroy(&oh);
  vbuf_freeptr(&text);
  if (kept != nullptr) {
    qe_option_replace0(qe, kept);
  } else if (message_set) {
    // The parser's text is ISO-8859-1, so the charset has to follow it. If the parser set no
    // MESSAGE, the original text stays and must keep its original charset.
    qe_option_replaceint(qe, YRP_KEY_CHARCODE, CHARCODE_LATIN1);
  }
}

/* ---- automatic WAP push ---- */

namespace {

// The trimmed text of [start, stop) of msg.
std::string trimmed(const char *msg, int start, int stop)
{
  // xstrclean moves both ends inwards past what it strips. If nothing is left, the result is an
  // empty string, which connector_autowap tests for.
  int s = start, e = stop;
  xstrclean(msg, start, stop, &s, &e);
  return e > s ? std::string(msg + s, static_cast<size_t>(e - s)) : std::string();
}

} // namespace

// Turns a text or e-mail that contains a match of the connector's wap_regexp_in into a WAP push:
// the matched part becomes the link and the rest its description. Without a match, or when
// matching fails, the entry stays as it was.
void connector_autowap(connectorchild_t *cc, QE *qe)
{
  connector_t *c = cc->connector;
  if (c == nullptr || c->wap_regexp_in == nullptr)
    return;
  int msgtype = msgtype_of(qe);
  if (msgtype != YRP_MSGTYPE_NORMAL && msgtype != YRP_MSGTYPE_EMAIL) {
    CCLOG(cc, XL_DEBUG2, "will not handle msgtype %d", msgtype);
    return;
  }
  int len = 0;
  const char *msg = qe_get_message(qe, &len, nullptr);
  int charcode = qe_option_getint(qe, YRP_KEY_CHARCODE, CHARCODE_LATIN1);
  vbuf_t text;
  vbuf_init0(&text);
  if (msgtype == YRP_MSGTYPE_EMAIL) {
    vbuf_t mail;
    vbuf_init0(&mail);
    int hlen = 0;
    const char *header = qe_option_get2(qe, YRP_KEY_HEADER, &hlen);
    if (header != nullptr)
      vbuf_append2(&mail, header, hlen);
    // Header and text are stored apart, so they are joined again into one mail with a line feed
    // between them, and the MIME parser can then deliver the body as plain text.
    vbuf_appendbyte(&mail, '\n');
    if (msg != nullptr)
      vbuf_append2(&mail, msg, len);
    mimemail_t *parsed = mime_parse2(vbuf_notnull(&mail), vbuf_length(&mail), 30000, YRP_MSGTYPE_NORMAL, 0, 0,
                                     nullptr, CHARCODE_LATIN1);
    if (parsed != nullptr && parsed->body != nullptr)
      vbuf_appendbuf(&text, parsed->body);
    mimemail_free(parsed);
    vbuf_freeptr(&mail);
    charcode = CHARCODE_LATIN1;
  } else if (msg != nullptr) {
    if (charcode == CHARCODE_UCS2) {
      // The patterns are matched byte by byte or as UTF-8, so two-byte UCS-2 text has to be
      // converted first. charcode follows, as it selects the pattern below and the charset of the
      // push.
      xstrcharset2(msg, len, CHARCODE_UCS2, CHARCODE_UTF8, &text);
      charcode = CHARCODE_UTF8;
    } else
      vbuf_append2(&text, msg, len);
  }
  // UTF-8 text uses the UTF-8 pattern when there is one; without it, and for other charsets, the
  // plain pattern is used.
  pcre2_code *re = charcode == CHARCODE_UTF8 && c->wap_regexp_in_utf8 != nullptr ? c->wap_regexp_in_utf8
                                                                                 : c->wap_regexp_in;
  const char *subject = vbuf_notnull(&text);
  int slen = vbuf_length(&text);
  pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
  int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject), static_cast<PCRE2_SIZE>(slen), 0, 0, md, nullptr);
  if (rc < 0) {
    pcre2_match_data_free(md);
    vbuf_freeptr(&text);
    return;
  }
  // The first pair holds the start and end of the whole match. It points into the match data, so
  // both offsets are copied before that is freed.
  PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
  int mstart = static_cast<int>(ov[0]), mend = static_cast<int>(ov[1]);
  pcre2_match_data_free(md);
  std::string url = trimmed(subject, mstart, mend);
  CCLOG(cc, XL_DEBUG, "extracted URL: `%.*s' from message %s", static_cast<int>(url.size()), url.c_str(),
        qe_id_s(qe));
  std::string pre = trimmed(subject, 0, mstart);
  std::string post = trimmed(subject, mend, slen);
  std::string si;
  // Example: in "Get URL now" with "URL" matched, mstart is 4 and mend 7, so pre is "Get", post is
  // "now" and the description becomes "Get now". When the text is nothing but the link, the whole
  // text serves as the description, so that it is not empty.
  if (pre.empty() && post.empty())
    si.assign(subject, static_cast<size_t>(slen));
  else {
    si = pre;
    if (!pre.empty() && !post.empty())
      si += ' ';
    si += post;
  }
  wapdata_t *wap = wapdata_create2(charcode);
  wap->pushtype = WAP_PUSHTYPE_SI;
  vbuf_append2(&wap->href, url.data(), static_cast<int>(url.size()));
  wap->si_desc = xstrdup(si.c_str());
  // The push header is built from the entry's id, so the entry must have one before that call.
  qe_db_getid(qe);
  vbuf_t push;
  vbuf_init0(&push);
  wsp_buildheader_push(&push, static_cast<int>(qe_id_i(qe)), 0x2E, nullptr, 0, nullptr, 0, nullptr);
  wap_builddata_push(&push, 2, WAP_PUSHTYPE_SI, wap);
  qe_option_replace2(qe, YRP_KEY_MESSAGE, vbuf_notnull(&push), vbuf_length(&push));
  // Message, type and charset change together: MESSAGE now holds the binary push, which must no
  // longer be read as text in the old charset.
  qe_option_replaceint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_WAPPUSH);
  qe_option_replaceint(qe, YRP_KEY_CHARCODE, 2);
  vbuf_freeptr(&push);
  wapdata_free(wap);
  vbuf_freeptr(&text);
}

/* ---- the routing decision ---- */

namespace {

// Resolves a route name (connector or group), logging how it was found.
connector_t *resolve(const char *name, QE *qe, int *err)
{
  // *err is written only for a real error code, so callers must set it to 0 beforehand and can
  // pass null if they do not want it.
  int e = 0;
  connector_t *c = connector_get_routing_target(name, qe, &e);
  if (err != nullptr && e != 0)
    *err = e;
  return c;
}

// Copies the logged-in user's routing data into the entry.
void attach_user_routing(connectorchild_t *cc, QE *qe)
{
  // Lock order is the session's userlock, then the user's own lock. The values are copied into the
  // entry, so the later routing steps read them from there without holding either lock.
  mutex_guard hold(cc->userlock);
  accessuser_t *au = cc->au;
  if (au == nullptr)
    return;
  mutex_guard userhold(au->lock);
  if (au->route != nullptr && *au->route != '\0')
    qe_option_replace(qe, YRP_KEY_AUROUTE, au->route);
  if (au->routelist != nullptr && routelist_filename(au->routelist) != nullptr)
    qe_option_replace(qe, YRP_KEY_AUROUTELIST, routelist_filename(au->routelist));
  if (au->routesat != nullptr && *au->routesat != '\0')
    qe_option_replace(qe, YRP_KEY_ROUTESAT, au->routesat);
}

// Reports have a routing order of their own: the first non-empty name wins, and plugins, user
// routes and routing lists are not asked. If no name is found the result is null and *err stays
// untouched.
connector_t *route_report(connectorchild_t *cc, QE *qe, int *err)
{
  connector_t *c = cc->connector;
  const char *name = nullptr;
  const char *reason = nullptr;
  // Held until the name is copied: a refresh may replace it meanwhile.
  refobj_t *hold = nullptr;
  if ((name = qe_option_get(qe, YRP_KEY_ROUTE)) != nullptr && *name != '\0')
    reason = "ROUTE on dlr";
  else if ((name = connector_option_get(c, YRP_KEY_ROUTEDLR)) != nullptr && *name != '\0')
    reason = "ROUTEDLR on connector";
  else if ((name = vbuf_notnull(refcounter_get_text(engine_calls.routedlr, &hold))) != nullptr &&
           *name != '\0')
    reason = "global ROUTEDLR";
  else if ((name = qe_option_get(qe, YRP_KEY_ROUTEDLR)) != nullptr && *name != '\0')
    reason = "ROUTEDLR on dlr";
  std::string target(reason != nullptr ? name : ""); // the lookup may change the entry's options
  refobj_release(hold);
  if (reason == nullptr) {
    CCLOG(cc, XL_DEBUG, "unroutable dlr");
    return nullptr;
  }
  connector_t *out = resolve(target.c_str(), qe, err);
  CCLOG(cc, XL_DEBUG, "dlr routed to %s, %s", out != nullptr ? out->name : target.c_str(), reason);
  return out;
}

} // namespace

// Picks the target without queueing the entry. The order is: cmr, plugins, the route on the entry,
// the user's route, the connector's route, then a routing list. The first source that names a
// route decides, even if that name cannot be resolved: the result is then null and later sources
// are not tried. The entry's options may change on the way.
connector_t *connector_xroute2(connectorchild_t *cc, QE *qe, int use_connector_route, int *err)
{
  if (cc == nullptr || qe == nullptr || cc->connector == nullptr)
    return nullptr;
  connector_t *c = cc->connector;
  if (msgtype_of(qe) == YRP_MSGTYPE_DLR)
    return route_report(cc, qe, err);

  attach_user_routing(cc, qe);

  bool cmr_active = false;
  // A cmr hit is written as the entry's ROUTE, so it takes effect in the message-route step below.
  // Plugins are still asked first and may overrule it. cmr_active keeps those two steps from
  // adding the entry to cmr again.
  if (connector_t *conv = cmr_route(cc, qe)) {
    qe_option_replace(qe, YRP_KEY_ROUTE, conv->name);
    CCLOG(cc, XL_DEBUG, "cmr active, out=%s", conv->name);
    cmr_active = true;
  }

  int plugin_err = 0;
  char *plugin_route = connector_plugin_route(cc, qe, &plugin_err);
  // A plugin's error code ends routing here. A refusal without a code leaves plugin_err at 0 and
  // routing goes on, as connector_plugin_route arranges.
  if (plugin_err != 0) {
    CCLOG(cc, XL_WARNING, "plugin rejected the message with error code %d", plugin_err);
    kjo_free(plugin_route);
    if (err != nullptr)
      *err = plugin_err;
    return nullptr;
  }
  if (plugin_route != nullptr) {
    connector_t *out = resolve(plugin_route, qe, err);
    if (out != nullptr)
      CCLOG(cc, XL_DEBUG, "plugin routed to %s", plugin_route);
    else
      CCLOG(cc, XL_WARNING, "plugin routed to %s, which doesn't exist", plugin_route);
    kjo_free(plugin_route);
    if (!cmr_active)
      cmr_add(qe, c, out);
    return out;
  }

  if (const char *route = qe_option_get(qe, YRP_KEY_ROUTE); route != nullptr && *route != '\0') {
    // The name is copied because it points into the entry's options, which the lookup may change.
    std::string name(route);
    connector_t *out = resolve(name.c_str(), qe, err);
    CCLOG(cc, XL_DEBUG, "route on message, out=%s", out != nullptr ? out->name : "'not found'");
    if (!cmr_active)
      cmr_add(qe, c, out);
    return out;
  }

  if (const char *route = qe_option_get(qe, YRP_KEY_AUROUTE); route != nullptr && *route != '\0') {
    std::string name(route);
    connector_t *out = resolve(name.c_str(), qe, err);
    CCLOG(cc, XL_DEBUG, "route for user, out=%s", out != nullptr ? out->name : "'not found'");
    // No cmr_active check is needed from here on: an active cmr has set ROUTE, and the step above
    // has then already returned.
    cmr_add(qe, c, out);
    return out;
  }

  routelist_t *list = routelist_global();
  if (c->routelist != nullptr) {
    CCLOG(cc, XL_DEBUG, "using connector routelist");
    list = c->routelist;
  }
  // The user's routing file comes before both the connector's list and the connector's fixed
  // route. Example: with a file on the user and a route on the connector, the file's list is used
  // and c->route is not looked at.
  if (const char *file = qe_option_get(qe, YRP_KEY_AUROUTELIST); file != nullptr && *file != '\0') {
    // The user's routing file is registered once and read on first use.
    list = routelist_load(nullptr, file);
    routelist_loadall();
  } else if (use_connector_route && vbuf_length(&c->route) > 0) {
    std::string name(vbuf_notnull(&c->route));
    connector_t *out = resolve(name.c_str(), qe, err);
    CCLOG(cc, XL_DEBUG, "route for connector, out=%s", out != nullptr ? out->name : "'not found'");
    cmr_add(qe, c, out);
    return out;
  }
  return routelist_route(cc, list, qe, err);
}

// Answers where the entry would go, redirect included, without queueing it. Null stands for no
// route, a refusal or a connector that is gone; the error code is dropped, so callers that need it
// use connector_xroute2.
connector_t *connector_xroute(connectorchild_t *cc, QE *qe, int flag)
{
  connector_t *target = connector_xroute2(cc, qe, flag, nullptr);
  if (target == nullptr || (connector_getflags(target, 1) & CONNF2_GONE) != 0)
    return nullptr;
  return connector_follow_redirect(cc, target, qe);
}

// Routes an entry when there is no session, using the connector's dummy instance and the user
// named on the entry. With no name, or one that finds no user, routing runs without user data.
connector_t *connector_route2(connector_t *connector, QE *qe, int flag)
{
  if (connector == nullptr || qe == nullptr)
    return nullptr;
  connectorchild_t *cc = connector_getdummychild(connector);
  if (cc == nullptr)
    return nullptr;
  mutex_guard turn(route2lock);
  const char *username = qe_option_get(qe, YRP_KEY_USERNAME);
  accessuser_t *au = username != nullptr && *username != '\0' ? accessuser_getau(cc, username) : nullptr;
  {
    mutex_guard hold(cc->userlock);
    cc->au = au;
  }
  connector_t *target = connector_xroute(cc, qe, flag);
  {
    mutex_guard hold(cc->userlock);
    // The user is detached from the shared instance before the reference is released, so that
    // nobody reads a released user through cc->au.
    cc->au = nullptr;
  }
  if (au != nullptr)
    accessuser_release(cc, au);
  return target;
}

/* ---- enqueue ---- */

connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *connector, QE *qe)
{
  if (connector == nullptr)
    return nullptr;
  // A named redirect comes first; if that name is unknown, the redirect list is tried, and failing
  // that the connector itself is kept. One step is followed: if A redirects to B and B to C, the
  // answer for A is B.
  if (connector->redirect != nullptr && *connector->redirect != '\0') {
    if (connector_t *to = connector_getbyname(connector->redirect)) {
      CCLOG(cc, XL_DEBUG, "redirected qe `%s' from %s to %s", qe != nullptr ? qe_id_s(qe) : "", connector->name,
            to->name);
      return to;
    }
  }
  if (connector->redirect_routelist != nullptr && qe != nullptr) {
    if (connector_t *to = routelist_route(cc, connector->redirect_routelist, qe, nullptr)) {
      CCLOG(cc, XL_DEBUG, "redirected qe `%s' from %s to %s", qe_id_s(qe), connector->name, to->name);
      return to;
    }
  }
  return connector;
}

// A null target is passed on as it is, and the enqueue step gives the answer for it.
int connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *target, qeid_t *id)
{
  if (qe == nullptr)
    return 0;
  target = connector_follow_redirect(cc, target, qe);
  // Hand-over: the enqueue step owns the entry from here, whatever it answers.
  return engine_calls.connector_addqe_and_log(cc, target, qe, flags, id);
}

// Routes the entry and queues it, handing it over in every case: it is queued, freed or ended when
// this returns. A proxy partner is asked first and bypasses normal routing altogether.
int connector_doroute2(connectorchild_t *cc, QE *qe, int flags, qeid_t *id)
{
  connector_t *c = cc->connector;
  int partner_instance = -1;
  if (connector_t *partner = engine_calls.proxy_nextroutingtarget(cc, qe, &partner_instance, nullptr)) {
    connector_t *to;
    // A report goes to the connector's own ROUTEDLR if one is set, not to the partner. Other
    // entries are marked as proxied and tied to the partner's instance.
    const char *routedlr_name = connector_option_get(c, YRP_KEY_ROUTEDLR);
    if (msgtype_of(qe) == YRP_MSGTYPE_DLR && routedlr_name != nullptr && *routedlr_name != '\0')
      to = connector_getbyname(routedlr_name);
    else {
      qe->instance = partner_instance;
      qe->flags |= QE_FLAG_PROXIED;
      to = partner;
    }
    return connector_routeto(cc, qe, flags, to, id);
  }
  int err = 0;
  connector_t *target = connector_xroute2(cc, qe, 1, &err);
  // An error code means refused, so the entry is freed here. A null target without a code is not
  // handled here but travels on to the enqueue step.
  if (err != 0) {
    forget_route_hops(qe);
    qe_free2(qe, 1);
    return err;
  }
  if (is_route_connector(c)) {
    bool loop = target == c;
    // The hop is counted only when a ROUTE connector sends the entry to another ROUTE connector.
    // With a limit of 16, the 17th such hop ends the entry.
    if (!loop && is_route_connector(target) && count_route_hop(qe) > kMaxRouteHops) {
      CCLOG(cc, XL_ERROR, "message `%s' passed %d routing connectors and is therefore killed to avoid a loop",
            qe_id_s(qe), kMaxRouteHops);
      loop = true;
    } else if (loop) {
      CCLOG(cc, XL_ERROR, "message `%s' routed back to the same connector and is therefore killed to avoid a loop",
            qe_id_s(qe));
    }
    if (loop) {
      forget_route_hops(qe);
      engine_calls.connector_terminateqe2(cc, qe, CONNECTOR_EVENT_REJECT, 0, YRP_STATUS_REJECTED, 20, nullptr);
      return 20;
    }
    if (!is_route_connector(target))
      forget_route_hops(qe);
  }
  return connector_routeto(cc, qe, flags, target, id);
}

// With routing threads, 0 means accepted for routing, not routed: a refusal that comes later does
// not reach this caller. Without them, the entry is routed on the calling thread and the result is
// the final one.
int connector_doroute(connectorchild_t *cc, QE *qe, int flags, qeid_t *id)
{
  connector_t *c = cc->connector;
  // Only connectors whose plugins route before queueing have routing threads.
  if (c != nullptr && c->unrouted != nullptr && (connector_getflags(c, 1) & CONNF2_ROUTE_WORKER) != 0) {
    CCLOG(cc, XL_DEBUG2, "Queueing %s for routing", qe_id_s(qe));
    // The id is answered now, long before routing queues the entry, so
    // the entry is stored first: a crash before its routing thread ran must
    // not lose what was accepted. It is stored under no connector; routing
    // stores it again under its target, and a start hands it back to the
    // routing threads (connector_load_one).
    if (persistfiles && (qe_db_getid(qe) != 0 || qe_db_save(nullptr, qe, nullptr) != 0)) {
      CCLOG(cc, XL_ERROR, "could not store message %s, dropped", qe_id_s(qe));
      qe_free2(qe, 1);
      return ADDQE_FAILED;
    }
    // The id is copied out before the entry goes on the list, because a routing thread may take
    // and free the entry as soon as it is there.
    if (id != nullptr) {
      id->i = qe_id_i(qe);
      snprintf(id->s, sizeof id->s, "%s", qe_id_s(qe));
    }
    // Hand-over: a routing thread of the connector takes the entry.
    list_insert(c->unrouted, qe);
    return 0;
  }
  return connector_doroute2(cc, qe, flags, id);
}

/* ---- intake ---- */

int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id)
{
  if (qe == nullptr)
    return 0;
  if (id != nullptr) {
    id->i = 0;
    id->s[0] = '\0';
  }
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  if ((engine_calls.cc_getproxyflags(cc) & (PROXYF_LOGGED_OUT | PROXYF_DISCONNECTING)) != 0) {
    qe_free2(qe, 1);
    return INTAKE_PROXY_GONE;
  }
  int msgtype = msgtype_of(qe);
  // Reports and requests must not ask for a report themselves, so their DLR option is removed. A
  // modify request keeps the option but wants no report of its own.
  switch (msgtype) {
  case YRP_MSGTYPE_DLR:
  case YRP_MSGTYPE_QUERY:
  case YRP_MSGTYPE_DELETE:
  case YRP_MSGTYPE_DELETE_RESP:
  case YRP_MSGTYPE_LOGIN:
    qe_option_delete(qe, YRP_KEY_DLR);
    qe->wants_dlr = 0;
    break;
  case YRP_MSGTYPE_MODIFY:
    qe->wants_dlr = 0;
    break;
  default:
    qe->wants_dlr = c != nullptr ? connector_should_create_dlr(cc, qe) : 0;
    if (qe->wants_dlr != 0 && !dlr_allow_new()) {
      qe_free2(qe, 1);
      return INTAKE_FULL;
    }
  }
  if (qe->udh != nullptr && udh_length(qe->udh) == 0)
    qe_update_udh(qe, nullptr, nullptr, 0, 0);
  if (c != nullptr) {
    // Parsing has to precede the WAP step: that step changes the type to WAP push, which the
    // parser would skip. The flood filter then sees the entry in its final form.
    connector_parse_message(cc, qe);
    connector_autowap(cc, qe);
    time_t now = xgetsecs2(__func__);
    if (int rc = flood_isok(cc, qe, now); rc != 0) {
      qe_free2(qe, 1);
      return rc;
    }
    // Counted after the flood filter, so entries it refuses do not show in the statistics of the
    // instance or the connector.
    qstats_inc(cc->qstats, now);
    qstats_inc(c->qstats, now);
    if (c->destport_in > 0)
      qe_option_replaceint(qe, YRP_KEY_DESTPORT, c->destport_in);
    if (c->sourceport_in > 0)
      qe_option_replaceint(qe, YRP_KEY_SOURCEPORT, c->sourceport_in);
  }
  // An absent validity does not count as expired, while 0 or less does. connector_createqe may
  // have put the connector's default_vp here.
  int vp = qe_option_getint(qe, YRP_KEY_VP, CONNECTOR_OPTION_ABSENT);
  if (!no_expire && cc_getproxystate(cc) == PROXY_FREE && vp != CONNECTOR_OPTION_ABSENT && vp <= 0) {
    qe_free2(qe, 1);
    return INTAKE_EXPIRED;
  }
  // The user's charge is taken before the entry is queued, in one step
  // with the check that the balance covers it: an entry the balance does
  // not cover is refused, not answered.
  const bool charged = msgtype != YRP_MSGTYPE_HLR_LOOKUP;
  if (charged) {
    if (int rc = access_charge(cc); rc != 0) {
      qe_free2(qe, 1);
      return rc;
    }
  }
  // Hand-over: routing owns the entry from here.
  if (int rc = connector_doroute(cc, qe, msgtype == YRP_MSGTYPE_DLR ? 5 : 1, id); rc != 0) {
    // Routing refused the entry, so the charge taken above is given back. The entry is not freed
    // here, because routing already owned it.
    if (charged)
      access_uncharge(cc);
    return rc;
  }
  return 0;
}

/* ---- admission on the total queue size ---- */

void connector_totalqueuesize_init(void)
{
  // Existing locks are kept, so a second call does no harm. This has to run before the first entry
  // is routed or the total size is checked, since those paths take these locks.
  if (totalqslock == nullptr)
    totalqslock = mutex_create2("totalqslock");
  if (route2lock == nullptr)
    route2lock = mutex_create2("route2lock");
  if (route_hops_lock == nullptr)
    route_hops_lock = mutex_create2("route_hops");
  countat = 0;
  csize = 0;
}

void connector_totalqueuesize_clear(void)
{
  mutex_destroy(totalqslock);
  totalqslock = nullptr;
  mutex_destroy(route2lock);
  route2lock = nullptr;
  {
    // The guard sits in its own block so that the lock is released before it is destroyed. No
    // other thread may still be routing at this point.
    mutex_guard hold(route_hops_lock);
    route_hops.clear();
  }
  mutex_destroy(route_hops_lock);
  route_hops_lock = nullptr;
}

int connectors_totalqueuesizeexceeded(connector_t *connector, connectorthread_t *ct)
{
  // One reading of each limit: a refresh may change them meanwhile.
  const long hard = maxtotalqueuesize;
  const long soft = maxtotalqueuesize_soft;
  if (hard <= 0 && soft <= 0)
    return 0;
  int flags0 = ct != nullptr ? ct->connector_flags[0] : connector_getflags(connector, 0);
  if ((flags0 & CONNF_IGNOREMAXTOTALQUEUESIZE) != 0) {
    CLOG(connector, XL_DEBUG2, "%s ignored", connector_getname(connector));
    return 0;
  }
  int total;
  {
    mutex_guard hold(totalqslock);
    time_t now = xgetsecs2(__func__);
    // The queues are counted at most once for each second and the result is shared by all callers,
    // so the total can lag within that second. The lock is held while counting, so other threads
    // wait for this count and do not start their own.
    if (now != countat) {
      csize = engine_calls.connectors_totalqueuesize(now);
      countat = now;
    }
    total = csize;
  }
  if (hard > 0 && total > hard)
    return 1;
  if (soft > 0 && total > soft) {
    CLOG(connector, XL_DEBUG, "%s Total size %d, sleeping 0.1 second", connector_getname(connector), total);
    // Sleeps after the lock is released, so one slowed thread does not hold up the checks of the
    // others.
    xpause(100);
  }
  return 0;
}

/* ---- forwarded delete requests ---- */

QE *connector_build_forward_delete_qe(connectorchild_t *cc, dlr_messageinfo_t *info, int ton, int npi)
{
  QE *qe = connector_createqe(cc);
  // Without message information the bare new entry is returned, not yet marked as a delete
  // request. The caller owns whatever is returned.
  if (qe == nullptr || info == nullptr)
    return qe;
  qe_option_replaceint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_DELETE);
  if (info->id != nullptr)
    qe_option_replace(qe, YRP_KEY_MESSAGEID, info->id);
  vbuf_t source, dest;
  vbuf_init0(&source);
  vbuf_init0(&dest);
  if (info->destaddr != nullptr)
    vbuf_append(&dest, info->destaddr);
  const char *kw = info->keyword != nullptr ? info->keyword : "";
  // Both values negative means no address type is given: the source address is left empty and no
  // type is set. If just one of them is negative, the other branch runs and passes both on.
  if (ton < 0 && npi < 0) {
    CCLOG(cc, XL_INFO, "forwarding delete request for `%s', id `%s', keyword `%s'", vbuf_notnull(&dest),
          info->id != nullptr ? info->id : "", kw);
  } else {
    if (info->sourceaddr != nullptr)
      vbuf_append(&source, info->sourceaddr);
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    connector_setaddrton(c, qe, 0, 0, ton);
    connector_setaddrnpi(c, qe, 0, 0, npi);
    CCLOG(cc, XL_INFO, "forwarding delete request for `%s' -> `%s', keyword `%s'", vbuf_notnull(&source),
          vbuf_notnull(&dest), kw);
  }
  connector_setformattedaddresses(cc, qe, &source, &dest);
  vbuf_freeptr(&source);
  vbuf_freeptr(&dest);
  return qe;
}
