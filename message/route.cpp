/*
 * route.cpp - the route decision: which line of a routing list applies to
 * a message, which out of that line's target takes it, and what the line
 * sets on it.
 *
 * A decision holds the list's published lines for its whole run, so a
 * refresh that swaps the lines in the meantime frees the old ones only
 * after the decision let go. The lines are read-only; the round-robin
 * position of a target is read and written under the target's lock. A
 * keyword session found during the scan stays held (busy) until its
 * target is no longer used, so the expiry pass cannot free it under us.
 */
#include "routing.h"

#include <cctype>
#include <cstring>
#include <string>

#include "connector_services.h"
#include "connector.h"
#include "filterlist.h"
#include "kwsession.h"
#include "scoped.h"
#include "url.h"
#include "xlog.h"
#include "xstring.h"

namespace {

// Aggregate states of a connector that rule an out out.
constexpr int kStateError = 3;
constexpr int kStateDead = 4;

// Working state of one decision. The first fields are borrowed from the message; the
// routelistentry_t slots are filled by rle_match, and routelist_find_target then ranks them. All
// the pointers to lines stay valid only while routelist_route holds the set.
struct matcharg {
  const char *sourceaddr = nullptr;
  const char *destaddr = nullptr;
  const char *inconnector = nullptr;
  const char *keyword = nullptr;
  const char *destnetwork = nullptr;
  QE *qe = nullptr;
  connectorchild_t *cc = nullptr;
  // Tells "not looked up yet" from "looked up, no session", so that one decision searches the
  // sessions at most once.
  bool kwsession_checked = false;
  kwsession_t *kwsession = nullptr;
  // Non-zero when a plugin failed: the scan stops, no connector is chosen and the value goes to
  // the caller's err.
  int yrp_error = 0;
  routelistentry_t *kwrle = nullptr;
  routelistentry_t *kwrle_weak = nullptr;
  routelistentry_t *starrle = nullptr;
  routelistentry_t *connrle = nullptr;
  routelistentry_t *prefixrle = nullptr;
  // May be set while plugin_route is null, when a plugin answered without naming a route; its
  // target counts only if both are set.
  routelistentry_t *pluginrle = nullptr;
  char *plugin_route = nullptr; // owned
  bool used_session = false;
};

// A missing option and an empty one both come back as nullptr, so the matching code needs a single
// test for "the message has none".
const char *optional(const QE *qe, int key)
{
  const char *v = qe_option_get(qe, key);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// Tries the forms in a fixed order: regexp, wildcard, '=' for an exact address, then a plain
// prefix without regard to case. routeprefix_create settled at load time which of them applies.
bool rle_matchaddr(const matcharg *a, const routeprefix_t *p)
{
  // Runs once per prefix of every line scanned: the trace is formatted
  // only when someone reads it.
  if (xloglevel >= XL_DEBUG2)
    xlog(XF_GENERAL + XL_DEBUG2, "%s: type=%d, sourceaddr=`%s' destaddr=`%s' prefix=`%s', usewild=%s\n", __func__,
         p->option, a->sourceaddr != nullptr ? a->sourceaddr : "", a->destaddr != nullptr ? a->destaddr : "",
         p->prefix, p->usewildcardmatch ? "yes" : "no");
  const char *addr;
  if (p->option == ROUTEPREFIX_SOURCE)
    addr = a->sourceaddr;
  else if (p->option == ROUTEPREFIX_DEST)
    addr = a->destaddr;
  else {
    xlog(XF_GENERAL + XL_WARNING, "%s: Internal error, type = %d\n", __func__, p->option);
    return false;
  }
  if (addr == nullptr)
    return false;
  if (p->re != nullptr) {
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(p->re, nullptr);
    int rc = pcre2_match(p->re, reinterpret_cast<PCRE2_SPTR>(addr), PCRE2_ZERO_TERMINATED, 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    // The match data is sized from the pattern, so a match gives at least 1; no match and errors
    // are negative and count as no match.
    return rc > 0;
  }
  if (p->usewildcardmatch)
    return xstr_wildcardmatch(p->prefix, addr) != 0;
  // With the prefix "=4670" only the address 4670 matches, while plain "4670" also takes 46701234.
  if (p->prefix[0] == '=')
    return strcmp(p->prefix + 1, addr) == 0;
  // Most prefixes differ from the address at once: a first-byte check
  // saves the locale-aware comparison for the few that might match.
  if (p->len > 0 && tolower(static_cast<unsigned char>(p->prefix[0])) != tolower(static_cast<unsigned char>(addr[0])))
    return false;
  return strncasecmp(p->prefix, addr, static_cast<size_t>(p->len)) == 0;
}

// The first prefix that fits is enough. A message without a destination address matches no line
// here, not even by a source prefix.
bool routelist_matchingprefix(const matcharg *a, const routelistentry_t *e)
{
  if (a->destaddr == nullptr || e->prefixes == nullptr)
    return false;
  const int n = pbuf_size(e->prefixes);
  for (int i = 0; i < n; i++) {
    auto *p = static_cast<const routeprefix_t *>(pbuf_getat(e->prefixes, i));
    if (p != nullptr && rle_matchaddr(a, p))
      return true;
  }
  return false;
}

// A line without a keyword filter passes. Otherwise the keyword and the destination pattern must
// both fit, and a filter with an empty destination pattern fits nothing.
bool routelist_keywordok(const matcharg *a, const routelistentry_t *e)
{
  const char *kw = vbuf_notnull(&e->filter.kw);
  if (kw[0] == '\0')
    return true;
  const char *dest = vbuf_notnull(&e->filter.kwdestaddr);
  if (dest[0] == '\0')
    return false;
  xlog(XF_GENERAL + XL_DEBUG, "%s: rlekw=`%s' message kw=`%s'\n", __func__, kw,
       a->keyword != nullptr ? a->keyword : "");
  if (strcmp(kw, "*") != 0) {
    // Compared over the length of the line's keyword, so "STOP" also takes "stop now". A "*" skips
    // this test and accepts a message with no keyword too.
    if (a->keyword == nullptr || strncasecmp(a->keyword, kw, strlen(kw)) != 0)
      return false;
  }
  if (strcmp(dest, "*") != 0) {
    if (a->destaddr == nullptr || !xstr_wildcardmatch(dest, a->destaddr))
      return false;
  }
  return true;
}

// Called only once a keyword line has matched by prefix or connector, so a list without keyword
// lines costs no session lookup.
void rle_check_kwsession(matcharg *a)
{
  if (a->kwsession_checked)
    return;
  a->kwsession_checked = true;
  // What is found here stays held until routelist_route gives it back through kwsession_update or
  // kwsession_release.
  a->kwsession = kwsession_find(a->sourceaddr, a->destaddr);
}

// The slot a keyword line fills once its keyword test passed.
void set_keyword_slot(matcharg *a, routelistentry_t *e)
{
  // The star test comes first, so a weak line with keyword "*" lands in the star slot and not in
  // the weak one.
  if (strcmp(vbuf_notnull(&e->filter.kw), "*") == 0)
    a->starrle = e;
  else if (e->filter.flags & ROUTEFILTER_WEAK)
    a->kwrle_weak = e;
  else
    a->kwrle = e;
}

// 1 stops the scan at this line, 0 goes on with the next.
int rle_match(matcharg *a, routelistentry_t *e)
{
  if (a->yrp_error != 0)
    return 1;
  const char *in = vbuf_notnull(&e->in);
  // The connector filter is applied only to a message that has an incoming connector; one without
  // goes on to the tests below.
  if (in[0] != '\0' && a->inconnector != nullptr) {
    bool ok;
    if (e->in_re != nullptr) {
      pcre2_match_data *md = pcre2_match_data_create_from_pattern(e->in_re, nullptr);
      // Anchored at the start but not at the end: "smpp[12]" accepts smpp1 and also smpp10.
      ok = pcre2_match(e->in_re, reinterpret_cast<PCRE2_SPTR>(a->inconnector), PCRE2_ZERO_TERMINATED, 0,
                       PCRE2_ANCHORED, md, nullptr) > 0;
      pcre2_match_data_free(md);
    } else {
      ok = strcmp(in, a->inconnector) == 0;
    }
    if (!ok)
      return 0;
  }
  const char *net = vbuf_notnull(&e->filter.destnetwork);
  if (net[0] != '\0') {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: Require destnetwork %s\n", __func__, net);
    // A line that asks for a network needs an exact match, so a message without one is turned
    // away.
    if (a->destnetwork == nullptr || strcmp(a->destnetwork, net) != 0)
      return 0;
  }
  if (e->filter.conditions != nullptr) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: checking %d conditions for qe %s\n", __func__,
         pbuf_size(e->filter.conditions), qe_id_s(a->qe));
    // Matching conditions take the line at once, before its prefixes or keyword are looked at, and
    // share the prefix slot with its high rank. Conditions that fail fall through to the other
    // tests.
    if (conditions_match(e->filter.conditions, a->qe)) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: conditions matched!\n", __func__);
      a->prefixrle = e;
      return 1;
    }
  }
  if (e->plugin != nullptr) {
    const routing_calls_t *calls = routing_calls();
    int answered = 0;
    char *route = nullptr;
    // A plugin has three outcomes: an error stops everything, an answer with a route stops the
    // scan, and an answer without a route or no answer lets it go on. A missing hook counts as no
    // answer.
    int rc = calls->plugin_route != nullptr ? calls->plugin_route(a->cc, e->plugin, a->qe, &answered, &route) : 0;
    xlog(XF_GENERAL + XL_DEBUG2, "%s: plugin returned %d and route `%s'\n", __func__, rc,
         route != nullptr ? route : "");
    if (rc != 0) {
      kjo_free(route);
      a->yrp_error = rc;
      return 1;
    }
    if (answered) {
      a->pluginrle = e;
      kjo_free(a->plugin_route);
      // Ownership of the text passes to the matcharg here; the other branches free it themselves.
      a->plugin_route = route;
      if (route != nullptr)
        return 1;
    } else {
      kjo_free(route);
    }
  }
  const bool haskw = vbuf_notnull(&e->filter.kw)[0] != '\0';
  const bool star = haskw && strcmp(vbuf_notnull(&e->filter.kw), "*") == 0;
  if (routelist_matchingprefix(a, e)) {
    if (!haskw) {
      a->prefixrle = e;
      return 1;
    }
    // The lookup has to come before the star test: a "*" line steps aside for a running session,
    // so that a follow-up message reaches the session's target and not the catch-all.
    rle_check_kwsession(a);
    if (star && a->kwsession != nullptr)
      return 0;
    if (routelist_keywordok(a, e)) {
      set_keyword_slot(a, e);
      return 1;
    }
  }
  // From here on the line can match by its incoming connector alone. That name was already
  // compared above, so it is enough that both sides have one.
  if (in[0] == '\0' || a->inconnector == nullptr)
    return 0;
  if (!haskw) {
    a->connrle = e;
    return 1;
  }
  rle_check_kwsession(a);
  if (star && a->kwsession != nullptr)
    return 0;
  if (routelist_keywordok(a, e)) {
    set_keyword_slot(a, e);
    return 1;
  }
  return 0;
}

// Runs the scan up to the first line that stops it, then picks the target by rank. Each line slot
// except pluginrle is filled together with a stop, so the ranking mainly settles how a session
// found on the way compares with the line that ended the scan.
routetarget_t *routelist_find_target(matcharg *a, const pbuf_t *entries)
{
  connectorchild_t *cc = a->cc;
  const char *in = a->inconnector != nullptr ? a->inconnector : "";
  const int n = pbuf_size(entries);
  for (int i = 0; i < n; i++) {
    auto *e = static_cast<routelistentry_t *>(pbuf_getat(entries, i));
    if (e != nullptr && rle_match(a, e))
      break;
  }
  if (a->pluginrle != nullptr && a->plugin_route != nullptr) {
    CCLOG(cc, XL_DEBUG, "%s route from a plugin", in);
    return a->pluginrle->target;
  }
  if (a->prefixrle != nullptr) {
    CCLOG(cc, XL_DEBUG, "%s matching prefix", in);
    return a->prefixrle->target;
  }
  if (a->kwrle != nullptr) {
    CCLOG(cc, XL_DEBUG, "%s matching keyword", in);
    // Opens a session for this pair of addresses, so that later messages without the keyword can
    // still reach the same target.
    if (a->kwrle->filter.kwsessionlifetime > 0)
      kwsession_add(a->sourceaddr, a->destaddr, a->kwrle->target, a->kwrle->filter.kwsessionlifetime);
    return a->kwrle->target;
  }
  // A session ranks below a prefix and a full keyword but above a weak keyword and a connector
  // line. After "GAME" opened one, a bare "yes" ends up here, while a new full keyword still wins.
  if (a->kwsession != nullptr) {
    CCLOG(cc, XL_DEBUG, "%s matching session", in);
    // Renewed (and let go) once the decision no longer reads its target.
    a->used_session = true;
    return a->kwsession->target;
  }
  if (a->kwrle_weak != nullptr) {
    CCLOG(cc, XL_DEBUG, "%s matching weak keyword", in);
    if (a->kwrle_weak->filter.kwsessionlifetime > 0)
      kwsession_add(a->sourceaddr, a->destaddr, a->kwrle_weak->target, a->kwrle_weak->filter.kwsessionlifetime);
    return a->kwrle_weak->target;
  }
  // A star line opens no session, whatever lifetime it carries.
  if (a->starrle != nullptr) {
    CCLOG(cc, XL_DEBUG, "%s match '*'", in);
    return a->starrle->target;
  }
  if (a->connrle != nullptr) {
    CCLOG(cc, XL_DEBUG, "%s matching connector", in);
    return a->connrle->target;
  }
  CCLOG(cc, XL_DEBUG, "%s no match", in);
  return nullptr;
}

// Picks the out that takes the message. A group decides for itself; otherwise the outs are tried
// in turn and the first usable one wins. Missing hooks count as "no flags, state 0, queue not
// full".
connector_t *rle_getnext(routetarget_t *t, QE *qe, int *err)
{
  const routing_calls_t *calls = routing_calls();
  if (t->group != nullptr)
    return calls->group_next != nullptr ? calls->group_next(static_cast<connectorgroup_t *>(t->group), qe, err)
                                        : nullptr;
  // Held over the whole choice, so two decisions at once cannot read the same last position and
  // both pick the same out.
  mutex_guard guard(t->lock);
  const int n = pbuf_size(t->outs);
  // Load balancing starts after the last pick: with three outs and a last pick of 2, start is 3
  // and the order is 0, 1, 2. Without it the list is a priority order, tried from the top.
  const int start = t->lb ? t->indexlastout + 1 : 0;
  // Drops what an earlier decision left on this message, so the list describes this choice alone.
  if (qe_preferredroute(qe) != nullptr)
    pbuf_clear(qe_preferredroute(qe));
  bool fullseen = false;
  time_t now = 0;
  int chosen = -1;
  for (int i = 0; i < n; i++) {
    int pos = (start + i) % n;
    auto *c = static_cast<connector_t *>(pbuf_getat(t->outs, pos));
    if (c == nullptr) {
      xlog(XF_GENERAL + XL_DEBUG, "%s: inx %d nouts %d => got NULL?\n", __func__, pos, n);
      continue;
    }
    int flags1 = calls->getflags != nullptr ? calls->getflags(c, 1) : 0;
    if (flags1 & (CONNF2_GONE | CONNF2_FORCED_CLOSED))
      continue;
    int state = (calls->getstate != nullptr ? calls->getstate(c) : 0) & 0x0f;
    if (state == kStateError || state == kStateDead)
      continue;
    if (calls->queue_full != nullptr && calls->queue_full(c, &now)) {
      // Remembered so that "usable but full" can be told from "nothing usable" after the loop.
      fullseen = true;
      continue;
    }
    chosen = pos;
    break;
  }
  if (chosen >= 0) {
    // In a priority list the outs passed over are noted on the message: with a, b, c and a down, b
    // is chosen and a is noted as preferred. The list borrows the connectors and does not free
    // them.
    if (!t->lb && chosen > 0) {
      if (qe_preferredroute(qe) == nullptr)
        qe_set_preferredroute(qe, pbuf_create(n, 0, PBUF_NOFREE));
      for (int pos = 0; pos < chosen; pos++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(t->outs, pos));
        if (c == nullptr)
          continue;
        xlog(XF_GENERAL + XL_DEBUG2, "%s: Sending qe to connector %d, adding %s to the preferred list.\n",
             __func__, chosen, calls->getname != nullptr ? calls->getname(c) : "");
        pbuf_append(qe_preferredroute(qe), c);
      }
    }
    t->indexlastout = chosen;
    return static_cast<connector_t *>(pbuf_getat(t->outs, chosen));
  }
  if (n > 0)
    t->indexlastout = start % n;
  // One full queue is enough to report INTAKE_FULL; the fallback to the first out below is then
  // not used.
  if (fullseen) {
    if (err != nullptr)
      *err = INTAKE_FULL;
    return nullptr;
  }
  if (n > 0) {
    auto *first = static_cast<connector_t *>(pbuf_getat(t->outs, 0));
    // With every out down and none full, the message still goes to the first one unless that
    // connector is gone.
    if (first != nullptr && !((calls->getflags != nullptr ? calls->getflags(first, 1) : 0) & CONNF2_GONE))
      return first;
  }
  return nullptr;
}

} // namespace

// Copies onto the message what the chosen line sets. A null target or message is a no-op.
void routelist_apply_target(const connectorchild_t *cc, QE *qe, routetarget_t *target)
{
  if (target == nullptr || qe == nullptr)
    return;
  if (vbuf_length(&target->username) > 0)
    qe_option_replace(qe, YRP_KEY_XUSERNAME, vbuf_tostring(&target->username));
  if (target->urltext != nullptr) {
    CCLOG(cc, XL_DEBUG, "Message using URL %s", target->urltext);
    url_free(qe->url);
    // Parsed anew for each message, because a message frees its own url and the target's text is
    // shared by all decisions.
    qe->url = url_create(target->urltext);
  }
  if (target->pluginarg != nullptr)
    qe_option_replace(qe, YRP_KEY_PLUGINARG, target->pluginarg);
  if (target->options != nullptr) {
    // All keys are deleted before any is added. In a single pass, a line that sets the same key
    // twice would lose its first value to the second delete.
    for (int i = 0; i < pbuf_size(target->options); i++) {
      auto *o = static_cast<const yrp_option_t *>(pbuf_getat(target->options, i));
      if (o != nullptr)
        qe_option_delete(qe, o->key);
    }
    for (int i = 0; i < pbuf_size(target->options); i++) {
      auto *o = static_cast<const yrp_option_t *>(pbuf_getat(target->options, i));
      if (o == nullptr)
        continue;
      int len = 0;
      const char *text = yrp_option_get2(o, &len);
      xlog(XF_GENERAL + XL_DEBUG2, "%s: add option %d = `%.*s'\n", __func__, o->key, len, text);
      qe_option_add2(qe, o->key, text, len);
    }
  }
}

// Returns the connector, or nullptr when none takes the message. When no line matches, err is left
// as the caller set it.
connector_t *routelist_route(connectorchild_t *cc, routelist_t *list, QE *qe, int *err)
{
  if (list == nullptr || qe == nullptr)
    return nullptr;
  refobj_t *hold = nullptr;
  // Lines and targets are read through this hold, so each return below has to release it, and only
  // after the last use of target.
  const pbuf_t *entries = routelist_hold(list, &hold);
  const int n = pbuf_size(entries);
  const char *inconnector = optional(qe, YRP_KEY_CONNECTOR);
  CCLOG(cc, XL_DEBUG, "in=%s n=%d", inconnector != nullptr ? inconnector : "", n);
  if (n <= 0) {
    routelist_release(hold);
    return nullptr;
  }
  matcharg a;
  // These point to the message's own option texts. routelist_apply_target may replace those, so
  // nothing below reads them after it.
  a.sourceaddr = optional(qe, YRP_KEY_SOURCEADDR);
  a.destaddr = optional(qe, YRP_KEY_DESTADDR);
  a.inconnector = inconnector;
  a.keyword = optional(qe, YRP_KEY_KEYWORD);
  a.destnetwork = optional(qe, YRP_KEY_DESTNETWORK);
  a.qe = qe;
  a.cc = cc;
  routetarget_t *target = routelist_find_target(&a, entries);
  connector_t *out = nullptr;
  const routing_calls_t *calls = routing_calls();
  if (a.yrp_error != 0) {
    if (err != nullptr)
      *err = a.yrp_error;
  } else {
    // The connector named by the plugin goes first; if that name is unknown, the outs of the
    // plugin's own line are tried.
    if (a.plugin_route != nullptr)
      out = calls->getbyname != nullptr ? calls->getbyname(a.plugin_route) : nullptr;
    if (out == nullptr && target != nullptr)
      out = rle_getnext(target, qe, err);
    // The line's settings are applied only once a connector is found, so a message that could not
    // be routed keeps its options as they were.
    if (out != nullptr) {
      CCLOG(cc, XL_DEBUG, "routing to %s", calls->getname != nullptr ? calls->getname(out) : "");
      routelist_apply_target(cc, qe, target);
      cmr_add_target(qe, cc != nullptr ? cc->connector : nullptr, out, target);
    }
  }
  kjo_free(a.plugin_route);
  // The session's target is no longer read: renew it when it routed the
  // message (which also lets it go), else just let it go.
  if (a.used_session)
    kwsession_update(a.kwsession);
  else
    kwsession_release(a.kwsession);
  routelist_release(hold);
  return out;
}
