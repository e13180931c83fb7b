/*
 * sat.cpp - sender-address pools: configured sets of addresses put as
 * sender on messages in place of the real sender, so that a reply to the
 * pool address can be given back to the real sender. A session entry
 * remembers, per (real sender, destination), which pool address was used
 * and the threading data a reply gets; the index of the sessions is the
 * session core's (sat_core.cpp).
 *
 * An entry owns its buffers (the optional ones are created when first
 * filled), its legacy file name and its 16-byte record key (uuid).
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "accessuser.h"
#include "connector_services.h"
#include "connector.h"
#include "dynconf3.h"
#include "qe_db.h"
#include "queuetype.h"
#include "quzd.h"
#include "sat.h"
#include "sat_pool.h"
#include "scoped.h"
#include "storage.h"
#include "storedb.h"
#include "xlog.h"
#include "xstring.h"
#include "xtime.h"

// The entry comes zeroed, so the optional buffers (route, references, origmessage, the full names,
// subject), the file name and the uuid start as null, while the six embedded buffers are set up
// here and can be appended to at once. The caller owns the entry until it hands it to
// sat_add_entry.
satentry_t *satentry_create(void)
{
  auto *e = static_cast<satentry_t *>(kjo_calloc(1, sizeof(satentry_t)));
  vbuf_init0(&e->sourceaddr);
  vbuf_init0(&e->sat_sourceaddr);
  vbuf_init0(&e->reference);
  vbuf_init0(&e->username);
  vbuf_init0(&e->messageid);
  vbuf_init0(&e->destaddr);
  return e;
}

// Two kinds of buffer need two kinds of release: the embedded ones only give up their contents,
// the optional ones are objects of their own and go entirely. A field added to the entry must be
// released here in the way that matches how it is held. Null is accepted, which sat_add_entry
// relies on when it refuses a missing entry.
void satentry_free(satentry_t *entry)
{
  if (entry == nullptr)
    return;
  vbuf_freeptr(&entry->sourceaddr);
  vbuf_freeptr(&entry->sat_sourceaddr);
  vbuf_freeptr(&entry->reference);
  vbuf_freeptr(&entry->username);
  vbuf_freeptr(&entry->messageid);
  vbuf_freeptr(&entry->destaddr);
  vbuf_destroy(entry->route);
  vbuf_destroy(entry->references);
  vbuf_destroy(entry->origmessage);
  vbuf_destroy(entry->sourcefullname);
  vbuf_destroy(entry->destfullname);
  vbuf_destroy(entry->subject);
  kjo_free(entry->filename);
  kjo_free(entry->uuid);
  kjo_free(entry);
}

/* ---- the pools ----
 *
 * Pools are created at start-up and updated in place at each
 * configuration pass, never removed while the server runs; their address
 * ranges are read once, when a pool is first created. Pool fields change
 * only during a configuration pass, when the instances are parked.
 */


QUZ_ATOMIC(int) satpool_maxexpire{0};

namespace {

// Null until the first satpool_createall and again after satpools_free. The list owns its pools:
// it is created with satpool_free as its element destructor, so a pool pointer taken from it is
// good only until the list is freed.
pbuf_t *satpools = nullptr;

// Runs both as the list's destructor and directly on a pool that turned out to have no addresses.
// In the second case first_address and last_address are still null from the zeroed allocation. The
// session core's part is cleared first, while the rest of the pool is still whole.
void satpool_free(void *element)
{
  auto *pool = static_cast<satpool_t *>(element);
  sat_db_pool_clear(pool);
  pbuf_free(pool->addresses);
  kjo_free(pool->first_address);
  kjo_free(pool->last_address);
  vbuf_freeptr(&pool->name);
  mutex_destroy(pool->lock);
  kjo_free(pool);
}

// The sort hands over pointers to the elements, and the elements are themselves char pointers,
// hence the double indirection. The order must stay that of strcmp, because sat_restore and
// sat_entry_can_be_added test an address against the pool's first and last address with strcmp.
int compare_text(const void *a, const void *b)
{
  return strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

// The pool gets its own copy, so callers may pass a temporary string.
void add_address(satpool_t *pool, const std::string &addr)
{
  pbuf_append(pool->addresses, xstrdup(addr.c_str()));
}

// One item: an address or a range low-high of equal lengths.
void add_item(satpool_t *pool, const std::string &item)
{
  const char *name = vbuf_notnull(&pool->name);
  size_t dash = item.find('-');
  // A dash at either end does not make a range: "-100" and "100-" are taken whole as single
  // addresses, as is an item with no dash. Only the first dash splits, so in "1-2-3" the upper
  // limit would be "2-3".
  if (dash == std::string::npos || dash == 0 || dash + 1 == item.size()) {
    xlog(XF_SAT + XL_DEBUG2, "%s: satpool %s uses address %s\n", "satpool_setaddresses", name, item.c_str());
    add_address(pool, item);
    return;
  }
  std::string low = item.substr(0, dash);
  std::string high = item.substr(dash + 1);
  xlog(XF_SAT + XL_DEBUG2, "%s: Range from `%s' to `%s'\n", "satpool_setaddresses", low.c_str(), high.c_str());
  // Numbers are written back with a fixed width, so both limits must have the same length for
  // every address between them to have it too.
  if (low.size() != high.size()) {
    xlog(XF_SAT + XL_ERROR, "%s: Range limits %s and %s has different lengths, ignored!\n", "satpool_setaddresses",
         low.c_str(), high.c_str());
    return;
  }
  // Equal limits are dealt with here because the common prefix would otherwise take up the whole
  // string and leave no digits to count with.
  if (low == high) {
    xlog(XF_SAT + XL_DEBUG, "%s: satpool %s has a singleton range (%s)\n", "satpool_setaddresses", name, low.c_str());
    add_address(pool, low);
    return;
  }
  // Only the part after the common prefix is counted, so the prefix may hold anything, such as a
  // plus sign or letters. For 4670100-4670199 the prefix is "46701", the width w is 2, and the
  // count runs from 00 to 99, giving 100 addresses.
  size_t common = 0;
  while (common < low.size() && low[common] == high[common])
    common++;
  std::string prefix = low.substr(0, common);
  int w = (int)(low.size() - common);
  std::string lowpart = low.substr(common);
  std::string highpart = high.substr(common);
  auto all_digits = [](const std::string &s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Eighteen digits always fit in a long long, so the stoll calls below cannot overflow, and the
  // digit check means they cannot fail on other characters either.
  if (!all_digits(lowpart) || !all_digits(highpart) || w > 18) {
    xlog(XF_SAT + XL_ERROR, "%s: satpool %s has invalid ADDRESSRANGE `%s'\n", "satpool_setaddresses", name,
         item.c_str());
    return;
  }
  long long lo = std::stoll(lowpart);
  long long hi = std::stoll(highpart);
  // At most a million addresses come from one range. A width of six digits or fewer cannot exceed
  // that, so the test starts at seven. For 0000000-9999999, lo is 0 and hi becomes 999999, which
  // is written as 0999999.
  if (w >= 7 && hi > lo + 999999) {
    hi = lo + 999999;
    xlog(XF_SAT + XL_WARNING, "%s: satpool %s has a very large address range (%s - %s), top set to %.*s%0*lld\n",
         "satpool_setaddresses", name, low.c_str(), high.c_str(), (int)common, prefix.c_str(), w, hi);
  }
  xlog(XF_SAT + XL_DEBUG2, "%s: satpool %s range %s/%0*lld - %s/%0*lld\n", "satpool_setaddresses", name,
       prefix.c_str(), w, lo, prefix.c_str(), w, hi);
  char digits[32];
  // Zero padding to w digits restores what the conversion to a number took away: with w 3, the
  // value 7 becomes "007" after the prefix. If the upper limit is below the lower one the loop
  // adds nothing, and satpool_createone refuses a pool that ends up with no address at all.
  for (long long v = lo; v <= hi; v++) {
    snprintf(digits, sizeof digits, "%0*lld", w, v);
    add_address(pool, prefix + digits);
  }
}

// A list of items separated by white space or commas.
void add_value(satpool_t *pool, const char *value)
{
  std::string item;
  // The terminating zero counts as a separator too, so the last item is added before the loop
  // ends. Empty items, as between the comma and the space in "100, 200", are passed over.
  for (const char *p = value;; p++) {
    if (*p == '\0' || *p == ',' || isspace((unsigned char)*p)) {
      if (!item.empty())
        add_item(pool, item);
      item.clear();
      if (*p == '\0')
        break;
    } else {
      item += *p;
    }
  }
}

} // namespace

// A value beginning with "@" names a file whose lines are values of their
// own; otherwise the value itself.
void satpool_setaddresses(satpool_t *pool, const char *value)
{
  if (value == nullptr)
    return;
  // Lines of the file go straight to add_value, so an "@" inside the file does not open another
  // file.
  if (value[0] != '@') {
    add_value(pool, value);
    return;
  }
  std::string path = value + 1;
  // A relative path is taken from quzdir when that is set, and otherwise from the working
  // directory.
  if (!path.empty() && path[0] != '/' && quzdir != nullptr)
    path = std::string(quzdir) + "/" + path;
  // A file that cannot be opened adds nothing and is not reported here; for a new pool
  // satpool_createone then finds no addresses and logs the ADDRESSRANGE value.
  FILE *fp = fopen(path.c_str(), "r");
  if (fp == nullptr)
    return;
  vbuf_t line;
  vbuf_init0(&line);
  while (vbuf_gets(&line, fp) >= 0) {
    std::string text = vbuf_notnull(&line);
    // Everything from the first "#" on is a comment, wherever it stands in the line. "100-199 #
    // test" is cut to "100-199", and a line holding only a comment becomes empty and is skipped.
    size_t hash = text.find('#');
    if (hash != std::string::npos)
      text.resize(hash);
    while (!text.empty() && isspace((unsigned char)text.back()))
      text.pop_back();
    if (!text.empty())
      add_value(pool, text.c_str());
    vbuf_freeptr(&line);
    vbuf_init0(&line);
    // End of file is tested after the line has been used, so a last line without a newline still
    // counts.
    if (feof(fp))
      break;
  }
  vbuf_freeptr(&line);
  fclose(fp);
}

// Hands out the list itself, not a copy; it stays owned here and may be null before the first
// configuration pass.
pbuf_t *satpool_list(void)
{
  return satpools;
}

// A linear search on the exact name. A null name skips the loop and ends like an unknown one, with
// null. The result is borrowed from the list.
satpool_t *satpool_find(const char *name)
{
  for (int i = 0; name != nullptr && i < pbuf_size(satpools); i++) {
    auto *pool = static_cast<satpool_t *>(pbuf_getat(satpools, i));
    if (vbuf_strcmp(&pool->name, name) == 0)
      return pool;
  }
  xlog(XF_SAT + XL_DEBUG2, "%s: did not find SAT pool `%s'\n", __func__, name != nullptr ? name : "");
  return nullptr;
}

namespace {

// Carries the results out of the section callback, which returns nothing itself.
struct createarg_t {
  int rc;
  int maxexpire; /* the longest EXPIRE of the pass so far */
};

// Called for each SATPOOL section of a pass. A name not yet in the list gets a new pool with its
// addresses read and sorted; for a known name that whole block is skipped, and only the flags and
// the expiry are set anew. Sessions and other holders therefore keep the same pool pointer across
// passes.
void satpool_createone(const char *name, conf_section_t *section, void *arg)
{
  auto *ca = static_cast<createarg_t *>(arg);
  xlog(XF_SAT + XL_DEBUG2, "%s: creating SAT pool %s\n", __func__, name);
  satpool_t *pool = satpool_find(name);
  if (pool == nullptr) {
    pool = static_cast<satpool_t *>(kjo_calloc(1, sizeof(satpool_t)));
    vbuf_init0(&pool->name);
    vbuf_append(&pool->name, name);
    pool->lock = mutex_create2(__func__);
    // Ranges can hold a million addresses: grow in large steps.
    pool->addresses = pbuf_create(16, 4096, nullptr);
    sat_tc_pool_init(pool);
    sat_db_pool_init(pool);
    vbuf_t *v = nullptr;
    dynconf3_section_get_string_value(section, CONF_SAT_ADDRESSRANGE, &v);
    satpool_setaddresses(pool, vbuf_notnull(v));
    // A pool without addresses never enters the list. The section is refused and rc is set to -1,
    // which later sections do not reset, so one bad pool makes the whole pass report failure even
    // though the good ones are kept.
    if (pbuf_size(pool->addresses) == 0) {
      xlog(XF_SAT + XL_ERROR, "%s: SATPOOL %s has invalid ADDRESSRANGE `%s'\n", __func__, name, vbuf_notnull(v));
      vbuf_destroy(v);
      satpool_free(pool);
      ca->rc = -1;
      return;
    }
    vbuf_destroy(v);
    // The sort must come before the next two statements: they take the lowest and highest address
    // from the ends of the list. Both are copied, so they keep bounding the range after the list
    // is shuffled below.
    pbuf_sort(pool->addresses, compare_text);
    pool->first_address = xstrdup(static_cast<const char *>(pbuf_getat(pool->addresses, 0)));
    pool->last_address =
        xstrdup(static_cast<const char *>(pbuf_getat(pool->addresses, pbuf_size(pool->addresses) - 1)));
    xlog(XF_SAT + XL_DEBUG2, "%s: got first `%s' last `%s'\n", __func__, pool->first_address, pool->last_address);
    pbuf_append(satpools, pool);
  }
  const struct {
    conf_name_t key;
    int flag;
  } flags[] = {{CONF_SAT_THREADED, SATPOOL_THREADED},
               {CONF_SAT_QUOTEDREPLY, SATPOOL_QUOTEDREPLY},
               {CONF_SAT_IGNORE_DESTADDR, SATPOOL_IGNORE_DESTADDR},
               {CONF_SAT_RANDOM, SATPOOL_RANDOM},
               {CONF_SAT_SOFTFAIL, SATPOOL_SOFTFAIL}};
  // Starting from zero lets a flag that has left the configuration go off in this pass; only
  // values above 0 turn one on.
  pool->flags = 0;
  for (const auto &f : flags)
    if (dynconf3_section_get_long_value(section, f.key, 0) > 0)
      pool->flags |= f.flag;
  // EXPIRE is given in minutes and kept in seconds. The default of 4320 becomes 259200 seconds,
  // which is three days.
  pool->expire = (int)dynconf3_section_get_long_value(section, CONF_SAT_EXPIRE, 4320) * 60;
  ca->maxexpire = std::max(ca->maxexpire, pool->expire);
  if (pool->flags & SATPOOL_RANDOM)
    pbuf_randomize(pool->addresses);
}

} // namespace

// Meant to be called at start-up and again for each configuration pass. Only the first call, which
// finds no list, creates it and, if init_db is set, prepares the session database; when that
// preparation fails no section is read. Returns 0, or the error of the preparation or of a refused
// pool.
int satpool_createall(dynconf3_t *conf, int init_db)
{
  int rc = 0;
  if (satpools == nullptr) {
    xlog(XF_SAT + XL_DEBUG, "%s: creating SAT pool list\n", __func__);
    satpools = pbuf_create(4, 0, satpool_free);
    if (init_db)
      rc = sat_db_init();
  }
  if (rc == 0) {
    createarg_t ca = {0, 0};
    dynconf3_foreach_section(conf, CONF_SECTION_SATPOOL, satpool_createone, &ca);
    // Stored once the pass is over: the spool clean-up never sees a
    // partial maximum that would let it remove live pool files.
    satpool_maxexpire = ca.maxexpire;
    rc = ca.rc;
  }
  xlog(XF_SAT + XL_DEBUG, "%s: returning %d\n", __func__, rc);
  return rc;
}

/* ---- what a session remembers ---- */

/* A user's own sender-address pool (SATPOOL_CREATE) and the route that
 * replies through it take (ROUTESAT), as the user record holds them: the
 * pool is this module's, so its readers are here. Callers hold the
 * instance's userlock and the user's lock, under which a re-read of a
 * database user replaces the fields; the pool lives as long as the user. */
satpool_t *accessuser_satpool(accessuser_t *user) { return user != nullptr ? user->satpool_create : nullptr; }

// An empty route counts as none, so callers need to test only for null. The pointer leads into the
// user record and must be copied before the user's lock is let go.
const char *accessuser_replyroute(accessuser_t *user)
{
  return user != nullptr && user->routesat != nullptr && *user->routesat != '\0' ? user->routesat : nullptr;
}

namespace {

// Keeps the rule for the optional buffers: null means no value, and an empty text is stored as
// null too. The old buffer is destroyed before the new one is made, so text must not point into
// the field being replaced.
void set_optional(vbuf_t **field, const char *text)
{
  vbuf_destroy(*field);
  *field = text != nullptr && *text != '\0' ? vbuf_createbuf(text) : nullptr;
}

// The counterpart for embedded buffers: null leaves the field empty but usable. As the old
// contents go first, text must not point into the same field.
void set_text(vbuf_t *field, const char *text)
{
  vbuf_freeptr(field);
  vbuf_init0(field);
  if (text != nullptr)
    vbuf_append(field, text);
}

} // namespace

// Fills or refreshes an entry from the message being sent, so that satentry_copy_to_qe can later
// put the data on a reply. What depends on the pool's flags comes first, then names and subject,
// the reply route, the user name and the new expiry. Without a message the reference, names and
// subject keep what they had, but the user name is cleared.
void satentry_populate_from_qe(const connectorchild_t *cc, satpool_t *pool, satentry_t *entry, QE *qe, time_t now)
{
  if (qe != nullptr && (pool->flags & SATPOOL_THREADED)) {
    qe_db_getid(qe);
    set_text(&entry->reference, qe_id_s(qe));
    CCLOG_OPT_AT(XF_SAT, cc, XL_DEBUG2, "saving reference `%s'", vbuf_notnull(&entry->reference));
    set_text(&entry->messageid, qe_option_get(qe, YRP_KEY_MESSAGEID));
    set_optional(&entry->references, qe_option_get(qe, YRP_KEY_REFERENCES));
    // The quoted text and the real destination below are saved only for a threaded pool, since
    // both tests sit inside the THREADED branch.
    if (pool->flags & SATPOOL_QUOTEDREPLY) {
      int len = 0;
      int flags = 0;
      const char *text = qe_get_message(qe, &len, &flags);
      int charcode = qe_option_getint(qe, YRP_KEY_CHARCODE, 0);
      vbuf_destroy(entry->origmessage);
      entry->origmessage = nullptr;
      if (text != nullptr && len > 0) {
        // The text is kept in UTF-8. If the conversion gives nothing, the original bytes are kept
        // rather than losing the quote; the message's own character code is recorded in either
        // case.
        entry->origmessage = xstrcharset(text, len, charcode, CHARCODE_UTF8);
        if (entry->origmessage == nullptr)
          entry->origmessage = vbuf_createbuf2(text, len);
      }
      entry->origmessage_charset = charcode;
    }
    if (pool->flags & SATPOOL_IGNORE_DESTADDR)
      set_text(&entry->destaddr, qe_option_get(qe, YRP_KEY_DESTADDR));
  }
  // These use set_optional, so a refresh from a message that lacks one of them also removes the
  // value left by an earlier message.
  if (qe != nullptr) {
    set_optional(&entry->sourcefullname, qe_option_get(qe, YRP_KEY_SOURCEFULLNAME));
    set_optional(&entry->destfullname, qe_option_get(qe, YRP_KEY_DESTFULLNAME));
    const char *subject = qe_option_get(qe, YRP_KEY_SUBJECT);
    // The subject is stored ready for the reply: "Order 17" becomes "Re: Order 17". The temporary
    // string lives until the call returns, and set_optional makes its own copy.
    set_optional(&entry->subject, subject != nullptr ? (std::string("Re: ") + subject).c_str() : nullptr);
  }
  // The reply route: the logged-in user's, replaced by the message's own.
  const char *route = nullptr;
  std::string userroute;
  if (cc != nullptr && cc->connector != nullptr && cc->connector->type == CONNECTOR_TYPE_INCOMING &&
      cc->userlock != nullptr) {
    // userlock keeps cc->au in place, and the user's own lock keeps its fields from being replaced
    // by a re-read. They are taken in this order, as in sat_create; taking them the other way
    // round elsewhere could deadlock. The route is copied to userroute because it is used after
    // both are released.
    mutex_guard hold(cc->userlock);
    if (cc->au != nullptr) {
      mutex_guard userhold(cc->au->lock);
      if (accessuser_replyroute(cc->au) != nullptr)
        userroute = accessuser_replyroute(cc->au);
    }
    if (!userroute.empty())
      route = userroute.c_str();
  }
  const char *routesat = qe != nullptr ? qe_option_get(qe, YRP_KEY_ROUTESAT) : nullptr;
  if (routesat != nullptr && *routesat != '\0')
    route = routesat;
  // With no route from either source the entry keeps the one it already had, unlike the names and
  // the subject.
  if (route != nullptr) {
    CCLOG_OPT_AT(XF_SAT, cc, XL_DEBUG, "replies will be routed to `%s'", route);
    set_optional(&entry->route, route);
  }
  const char *username = qe != nullptr ? qe_option_get(qe, YRP_KEY_USERNAME) : nullptr;
  set_text(&entry->username, username);
  CCLOG_OPT_AT(XF_SAT, cc, XL_DEBUG2, "saving username `%.*s'", vbuf_length(&entry->username),
               vbuf_notnull(&entry->username));
  // Each call starts the lifetime over from now, so a refreshed session lives on for the pool's
  // full EXPIRE.
  entry->expire = now + pool->expire;
}

// The reverse of satentry_populate_from_qe: the message was addressed to a pool address, so its
// destination becomes the real sender. If the pool ignores destinations and the entry holds the
// original one, that becomes the sender shown. The options follow only when there is a message to
// carry them.
void satentry_copy_to_qe(const connectorchild_t *cc, satpool_t *pool, satentry_t *entry, satinfo_t *info)
{
  CCLOG_OPT_AT(XF_SAT, cc, XL_DEBUG, "replacing destaddr with %s", vbuf_notnull(&entry->sourceaddr));
  vbuf_setvbuf(&info->destaddr, vbuf_notnull(&entry->sourceaddr), vbuf_length(&entry->sourceaddr));
  if ((pool->flags & SATPOOL_IGNORE_DESTADDR) && vbuf_length(&entry->destaddr) > 0) {
    CCLOG_OPT_AT(XF_SAT, cc, XL_DEBUG2, "replacing sourceaddr with `%s'", vbuf_notnull(&entry->destaddr));
    vbuf_setvbuf(&info->sourceaddr, vbuf_notnull(&entry->destaddr), vbuf_length(&entry->destaddr));
  }
  QE *qe = info->qe;
  if (qe == nullptr)
    return;
  // A report, message type 5, does not get the saved reference as its ORIGID.
  bool report = qe_option_getint(qe, YRP_KEY_MSGTYPE, 0) == 5;
  // The roles are crossed on purpose: the one who wrote first now receives, so sourcefullname
  // fills DESTFULLNAME and destfullname fills SOURCEFULLNAME. The saved route is offered only if
  // the message has no route of its own. Rows without a label are set but not logged.
  const struct {
    const vbuf_t *field;
    int key;
    const char *label;
  } fields[] = {{&entry->username, YRP_KEY_XUSERNAME, nullptr},
                {report ? nullptr : &entry->reference, YRP_KEY_ORIGID, "origid"},
                {&entry->messageid, YRP_KEY_INREPLYTO, "in-reply-to"},
                {entry->references, YRP_KEY_REFERENCES, "references"},
                {qe_option_get(qe, YRP_KEY_ROUTE) == nullptr ? entry->route : nullptr, YRP_KEY_ROUTE, "route"},
                {entry->origmessage, YRP_KEY_QUOTEDREPLY, "origmessage"},
                {entry->sourcefullname, YRP_KEY_DESTFULLNAME, "destfullname"},
                {entry->destfullname, YRP_KEY_SOURCEFULLNAME, "sourcefullname"},
                {entry->subject, YRP_KEY_SUBJECT, "subject"}};
  for (const auto &f : fields) {
    // An empty or absent field leaves the message's option as it is instead of overwriting it with
    // nothing.
    if (f.field == nullptr || vbuf_length(f.field) == 0)
      continue;
    if (f.label != nullptr)
      CCLOG_OPT_AT(XF_SAT, cc, XL_DEBUG2, "setting %s to `%s'", f.label, vbuf_notnull(f.field));
    qe_option_replace2(qe, f.key, vbuf_notnull(f.field), vbuf_length(f.field));
  }
}

/* ---- creation and restoration, as the connector engine calls them ---- */

int sat_create(const connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, const vbuf_t *destaddr)
{
  // Without a sender there is nothing to stand in for, and an entry with no sender would be
  // refused when loaded again.
  if (vbuf_length(sourceaddr) == 0)
    return 0;
  satpool_t *pool = nullptr;
  const connector_t *c = cc != nullptr ? cc->connector : nullptr;
  // For incoming messages the logged-in user's own pool comes before the connector's
  // satpool_create_in; outgoing ones use only the connector's satpool_create. With no pool found
  // the function returns 0 and leaves the sender untouched.
  if (incoming) {
    if (cc != nullptr && cc->userlock != nullptr) {
      mutex_guard hold(cc->userlock);
      if (cc->au != nullptr) {
        mutex_guard userhold(cc->au->lock);
        pool = accessuser_satpool(cc->au);
      }
    }
    if (pool == nullptr && c != nullptr)
      pool = c->satpool_create_in;
  } else if (c != nullptr) {
    pool = c->satpool_create;
  }
  if (pool == nullptr)
    return 0;
  if (pbuf_size(pool->addresses) == 0) {
    CCLOG_OPT_AT(XF_SAT, cc, XL_ERROR, "pool %s has no usable address range", vbuf_notnull(&pool->name));
    return 0;
  }
  vbuf_t key;
  vbuf_init0(&key);
  // The key under which the session is filed. With IGNORE_DESTADDR the destinations share the
  // fixed key "x", so one sender writing to two destinations uses the same key for both.
  // sat_restore must build its key by the same rule or it would look in the wrong place. The key
  // also has to be non-empty, as sat_entry_can_be_added refuses an entry without one.
  vbuf_append(&key, (pool->flags & SATPOOL_IGNORE_DESTADDR) ? "x" : vbuf_notnull(destaddr));
  CCLOG_OPT_AT(XF_SAT, cc, XL_DEBUG2, "looking for sessions for destaddr `%s'", vbuf_notnull(&key));
  int rc = sat_db_create(cc, qe, pool, sourceaddr, &key);
  vbuf_freeptr(&key);
  return rc;
}

// Looks for the session that a message to a pool address belongs to. It picks the first pool of
// the connector's lookup list whose range holds the address, then lets the session core search
// that pool only. When ranges overlap, the order of the list decides. Returns 0 if nothing
// applies, otherwise the rc left in info.
int sat_restore(const connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, vbuf_t *destaddr)
{
  const connector_t *c = cc != nullptr ? cc->connector : nullptr;
  const pbuf_t *pools = c == nullptr ? nullptr : incoming ? c->satpool_lookup_in : c->satpool_lookup;
  if (pbuf_size(pools) == 0 || sourceaddr == nullptr || destaddr == nullptr)
    return 0;
  bool report = qe != nullptr && qe_option_getint(qe, YRP_KEY_MSGTYPE, 0) == 5;
  // A report travels the other way: the lookup works on exchanged copies.
  vbuf_t *src = report ? vbuf_createbuf2(vbuf_notnull(destaddr), vbuf_length(destaddr)) : sourceaddr;
  vbuf_t *dst = report ? vbuf_createbuf2(vbuf_notnull(sourceaddr), vbuf_length(sourceaddr)) : destaddr;
  satpool_t *pool = nullptr;
  for (int i = 0; i < pbuf_size(pools) && pool == nullptr; i++) {
    auto *p = static_cast<satpool_t *>(pbuf_getat(pools, i));
    if (p == nullptr)
      continue;
    const char *d = vbuf_notnull(dst);
    CCLOG_OPT_AT(XF_SAT, cc, XL_DEBUG2, "looking for sessions for source `%s' destination `%s' in pool %s",
                 vbuf_notnull(src), d, vbuf_notnull(&p->name));
    // The comparison is of text, not numbers, and both ends belong to the range: with 4670100 to
    // 4670199, "4670150" matches, as do the two limits themselves.
    if (p->first_address != nullptr && strcmp(p->first_address, d) <= 0 && strcmp(d, p->last_address) <= 0)
      pool = p;
    else
      CCLOG_OPT_AT(XF_SAT, cc, XL_DEBUG2, "did not find %s in pool %s", d, vbuf_notnull(&p->name));
  }
  int rc = 0;
  if (pool != nullptr) {
    satinfo_t info = {cc, qe, src, dst, 0};
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, (pool->flags & SATPOOL_IGNORE_DESTADDR) ? "x" : vbuf_notnull(src));
    sat_db_restore(cc, pool, &info, &key);
    vbuf_freeptr(&key);
    // The buffers are read back from info because the functions it passes through get the address
    // of its pointers, as in satentry_copy_to_qe. src and dst must be current for the copying and
    // the destroying below.
    rc = info.rc;
    src = info.sourceaddr;
    dst = info.destaddr;
    // For a report the lookup worked on copies, so its results must be carried to the caller's
    // buffers; otherwise it was given those buffers themselves.
    if (report) {
      vbuf_setvbuf(&sourceaddr, vbuf_notnull(src), vbuf_length(src));
      vbuf_setvbuf(&destaddr, vbuf_notnull(dst), vbuf_length(dst));
    }
  }
  // The two copies exist whenever report is set, also when no pool matched, so this stands outside
  // the block above.
  if (report) {
    vbuf_destroy(src);
    vbuf_destroy(dst);
  }
  return rc;
}

/* ---- loading, saving, export ---- */

namespace {

// A loaded candidate is taken only when complete, still live and inside
// the pool's address range.
bool sat_entry_can_be_added(const satpool_t *pool, const vbuf_t *destkey, const satentry_t *entry, time_t now)
{
  const char *why = nullptr;
  if (vbuf_length(destkey) == 0)
    why = "no destination";
  else if (vbuf_length(&entry->sourceaddr) == 0)
    why = "no sender";
  else if (vbuf_length(&entry->sat_sourceaddr) == 0)
    why = "no pool address";
  else if (entry->expire == -1 || entry->expire <= now)
    why = "expired";
  if (why != nullptr) {
    xlog(XF_SAT + XL_DEBUG2, "%s: refusing SAT record: %s\n", __func__, why);
    return false;
  }
  const char *addr = vbuf_notnull(&entry->sat_sourceaddr);
  // Text order again, the same test as in sat_restore. A record saved under a range that the pool
  // no longer covers is refused here, because a reply to its address would not lead to this pool.
  if (pool->first_address == nullptr || strcmp(addr, pool->first_address) < 0 ||
      strcmp(addr, pool->last_address) > 0) {
    xlog(XF_SAT + XL_DEBUG, "%s: ignoring old SAT record with address %s\n", __func__, addr);
    return false;
  }
  return true;
}

// Writes one line of the export. An empty or null value gives no element at all. With hex set each
// byte becomes two digits, so "Hi" is written as 4869 and arbitrary message bytes cannot upset the
// XML.
void xml_element(vbuf_t *out, const char *tag, const char *text, int len, bool hex = false)
{
  if (text == nullptr || len <= 0)
    return;
  vbuf_append(out, " <");
  vbuf_append(out, tag);
  if (hex) {
    vbuf_append(out, " encoding='hex'>");
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < len; i++) {
      // The cast matters: where char is signed, a byte of 0x80 or more would give a negative
      // index.
      vbuf_appendbyte(out, digits[(unsigned char)text[i] >> 4]);
      vbuf_appendbyte(out, digits[(unsigned char)text[i] & 15]);
    }
  } else {
    // "]]>" inside the text closes one section and opens the next.
    vbuf_append(out, "><![CDATA[");
    std::string t(text, (size_t)len);
    size_t pos = 0;
    // "a]]>b" becomes "a]]]]><![CDATA[>b", which a reader joins back to the original text.
    while ((pos = t.find("]]>", pos)) != std::string::npos) {
      t.replace(pos, 3, "]]]]><![CDATA[>");
      // Steps over the 15 characters just put in. They contain "]]>" themselves, so searching
      // again from the same place would never end.
      pos += 15;
    }
    vbuf_append2(out, t.data(), (int)t.size());
    vbuf_append(out, "]]>");
  }
  vbuf_append(out, "</");
  vbuf_append(out, tag);
  vbuf_append(out, ">\n");
}

void xml_vbuf(vbuf_t *out, const char *tag, const vbuf_t *v, bool hex = false)
{
  if (v != nullptr)
    xml_element(out, tag, vbuf_notnull(v), vbuf_length(v), hex);
}

void xml_number(vbuf_t *out, const char *tag, long long n)
{
  std::string s = std::to_string(n);
  xml_element(out, tag, s.c_str(), (int)s.size());
}

} // namespace

// Takes over the entry whatever happens: it goes to the session core or is freed here. Callers
// must not use it after the call, whether the result is 0 or -1.
int sat_add_entry(satpool_t *pool, const vbuf_t *destkey, satentry_t *entry, time_t now)
{
  if (pool == nullptr || entry == nullptr || !sat_entry_can_be_added(pool, destkey, entry, now)) {
    satentry_free(entry);
    return -1;
  }
  if (sat_db_add_if_new(pool, destkey, entry) != 0) {
    satentry_free(entry);
    return -1;
  }
  return 0;
}

// Takes one stored record back into memory: the value is unpacked to an entry, a pool name and a
// destination key, the pool is looked up by name, and sat_add_entry makes the final checks.
// Returns -1 for a damaged record, an unknown pool or a refused entry, with everything allocated
// on the way released.
int sat_add_loaded(const void *key, int keylen, const void *value, int valuelen, int flags, time_t now)
{
  // Keys are the sessions' UUIDs: another length is a damaged record.
  if (key == nullptr || keylen != 16) {
    xlog(XF_SAT + XL_ERROR, "%s: refusing a SAT record with a key of %d bytes\n", __func__, keylen);
    return -1;
  }
  vbuf_t poolname;
  vbuf_t destkey;
  vbuf_init0(&poolname);
  vbuf_init0(&destkey);
  satentry_t *entry = storage_unpack_sat(static_cast<const char *>(value), valuelen, &poolname, &destkey);
  int rc = -1;
  if (entry != nullptr) {
    // The record's key replaces any uuid that unpacking may have left, so the entry keeps the
    // identity it is stored under. The length test above makes the copy of 16 bytes valid.
    kjo_free(entry->uuid);
    entry->uuid = static_cast<unsigned char *>(kjo_malloc(16));
    memcpy(entry->uuid, key, 16);
    entry->flags |= flags;
    satpool_t *pool = satpool_find(vbuf_notnull(&poolname));
    if (pool == nullptr)
      satentry_free(entry);
    else
      rc = sat_add_entry(pool, &destkey, entry, now);
    periodic_log("loaded SAT entry from the database", nullptr);
  }
  vbuf_freeptr(&poolname);
  vbuf_freeptr(&destkey);
  return rc;
}

// Reads an entry from a file of "key: value" lines and deletes the file. A pool named in the file
// takes precedence over the one passed in, which serves when the file names none; pool must not be
// null if the file does name one. Unknown keys are ignored, and of a repeated key the last value
// stands.
int satentry_load(satpool_t *pool, const char *path, time_t now)
{
  FILE *fp = path != nullptr ? fopen(path, "r") : nullptr;
  if (fp == nullptr) {
    xlog(XF_SAT + XL_DEBUG, "%s: could not open SAT entry file %s\n", __func__, path != nullptr ? path : "");
    return -1;
  }
  satentry_t *entry = satentry_create();
  vbuf_t destkey;
  vbuf_init0(&destkey);
  std::string poolname;
  vbuf_t line;
  vbuf_init0(&line);
  while (vbuf_gets(&line, fp) >= 0) {
    std::string text = vbuf_notnull(&line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    xlog(XF_SAT + XL_DEBUG2, "%s: read: %s\n", __func__, text.c_str());
    // Only the first colon divides the line, so values may contain colons. For "sat: 46701" the
    // colon is at 3 and the value begins at 5. For a bare "sat:" that position would lie past the
    // end, where substr throws, so the length is tested first.
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
      std::string k = text.substr(0, colon);
      // The value starts one character after the colon.
      std::string v = colon + 2 <= text.size() ? text.substr(colon + 2) : "";
      // The embedded buffers, filled with set_text. "destaddr" is the key the session is filed
      // under, while "origdestaddr" is the real destination held in the entry; under
      // IGNORE_DESTADDR the two differ.
      const struct {
        const char *key;
        vbuf_t *field;
      } plain[] = {{"destaddr", &destkey},           {"sourceaddr", &entry->sourceaddr},
                   {"sat", &entry->sat_sourceaddr},  {"username", &entry->username},
                   {"reference", &entry->reference}, {"messageid", &entry->messageid},
                   {"origdestaddr", &entry->destaddr}};
      // The buffers that stay null when empty, hence the pointer to a pointer and set_optional.
      const struct {
        const char *key;
        vbuf_t **field;
      } optional[] = {{"references", &entry->references},   {"route", &entry->route},
                      {"sourcefullname", &entry->sourcefullname}, {"destfullname", &entry->destfullname},
                      {"subject", &entry->subject}};
      for (const auto &p : plain)
        if (k == p.key)
          set_text(p.field, v.c_str());
      for (const auto &o : optional)
        if (k == o.key)
          set_optional(o.field, v.c_str());
      if (k == "poolname") {
        poolname = v;
      } else if (k == "origmessage") {
        std::string bytes;
        // Two hex digits make one byte, so "4869" gives "Hi"; a single digit left at the end is
        // dropped.
        for (size_t i = 0; i + 1 < v.size(); i += 2)
          bytes += (char)strtol(v.substr(i, 2).c_str(), nullptr, 16);
        set_optional(&entry->origmessage, nullptr);
        entry->origmessage = vbuf_createbuf2(bytes.data(), (int)bytes.size());
      } else if (k == "origmessage_charset") {
        entry->origmessage_charset = atoi(v.c_str());
      } else if (k == "expire") {
        entry->expire = (time_t)atoll(v.c_str());
      }
    }
    vbuf_freeptr(&line);
    vbuf_init0(&line);
    if (feof(fp))
      break;
  }
  vbuf_freeptr(&line);
  fclose(fp);
  if (!poolname.empty() && vbuf_strcmp(&pool->name, poolname.c_str()) != 0) {
    pool = satpool_find(poolname.c_str());
    if (pool == nullptr)
      xlog(XF_SAT + XL_DEBUG2, "%s: can't find SAT pool %s wanted in file %s\n", __func__, poolname.c_str(), path);
  }
  int rc = -1;
  if (pool == nullptr) {
    satentry_free(entry);
  } else {
    // The flag must be set before sat_add_entry, since the entry no longer belongs to this
    // function afterwards.
    entry->flags |= SATENTRY_FLAG_SPOOLFILE;
    rc = sat_add_entry(pool, &destkey, entry, now);
  }
  vbuf_freeptr(&destkey);
  // The file goes whether or not its entry was accepted, so an expired or unknown one is not read
  // again at the next start. A file that is already gone is no error.
  if (unlink(path) != 0 && errno != ENOENT)
    xlog(XF_SAT + XL_ERROR, "%s: could not delete %s (errno %d)\n", __func__, path, errno);
  periodic_log("loaded SAT entry", nullptr);
  return rc;
}

// Handles one entry of a walk over the sessions. Format 0 saves it to the database; any other
// format writes it as a <sat> element, for which arg->poolname and arg->destkey must both be set,
// as their lengths are taken directly.
void satentry_persist(satarg_t *arg, satpool_t *pool, satentry_t *entry)
{
  (void)pool;
  if (arg->format == 0) {
    sat_db_save(entry);
    return;
  }
  vbuf_t out;
  vbuf_init0(&out);
  vbuf_append(&out, "<sat>\n");
  xml_element(&out, "pool", arg->poolname, (int)strlen(arg->poolname));
  xml_element(&out, "destaddr", arg->destkey, (int)strlen(arg->destkey));
  // id and origmessage_charset are left out when they are 0; the expiry is always written.
  if (entry->id != 0)
    xml_number(&out, "id", entry->id);
  if (entry->origmessage_charset != 0)
    xml_number(&out, "origmessage_charset", entry->origmessage_charset);
  xml_number(&out, "expire", (long long)entry->expire);
  xml_vbuf(&out, "sourceaddr", &entry->sourceaddr);
  xml_vbuf(&out, "sat_sourceaddr", &entry->sat_sourceaddr);
  xml_vbuf(&out, "reference", &entry->reference);
  xml_vbuf(&out, "username", &entry->username);
  xml_vbuf(&out, "route", entry->route);
  xml_vbuf(&out, "messageid", &entry->messageid);
  xml_vbuf(&out, "references", entry->references);
  // Written as hex because the message may hold bytes that are not valid text, since a failed
  // conversion keeps the original ones.
  xml_vbuf(&out, "origmessage", entry->origmessage, true);
  xml_vbuf(&out, "sourcefullname", entry->sourcefullname);
  xml_vbuf(&out, "destfullname", entry->destfullname);
  xml_vbuf(&out, "subject", entry->subject);
  // The real destination under its own name: a second "destaddr" would
  // overwrite the destination key when the file is read back.
  xml_vbuf(&out, "origdestaddr", &entry->destaddr);
  vbuf_append(&out, "</sat>\n");
  // The element is built whole in memory and goes out in one write.
  if (arg->fp != nullptr)
    fwrite(vbuf_notnull(&out), 1, (size_t)vbuf_length(&out), arg->fp);
  vbuf_freeptr(&out);
}

// Runs the session core's walk with format 0, which makes satentry_persist save to the database,
// and passes on the walk's result.
int satpools_persistall(void)
{
  satarg_t arg = {};
  arg.format = 0;
  arg.now = xgetsecs2(__func__);
  return sat_db_persist(&arg);
}

// The same walk as satpools_persistall, but format 1 sends the entries to fp as XML. The stream
// stays the caller's to close, and the result of the walk is not reported.
void sat_export(FILE *fp)
{
  xlog(XF_SAT + XL_DEBUG, "%s: enter, %d pools\n", __func__, pbuf_size(satpools));
  satarg_t arg = {};
  arg.format = 1;
  arg.fp = fp;
  arg.now = xgetsecs2(__func__);
  sat_db_persist(&arg);
}

/* ---- life cycle ---- */

void satpools_expire(void)
{
  if (pbuf_size(satpools) > 0)
    sat_db_expire(xgetsecs2(__func__));
}

// Entries are saved before the session core is shut down, as the walk needs its sessions. With
// persistfiles set the save is left out. The pools themselves stay until satpools_free.
void satpools_shutdown(void)
{
  xlog(XF_SAT + XL_DEBUG, "%s: saving %d SAT pools\n", __func__, pbuf_size(satpools));
  if (!persistfiles)
    satpools_persistall();
  sat_db_shutdown();
}

// Freeing the list runs satpool_free on each pool, so pool pointers held elsewhere are dead after
// this. Setting the list to null lets a later satpool_createall start afresh.
void satpools_free(void)
{
  xlog(XF_SAT + XL_DEBUG, "%s: clear %d SAT pools\n", __func__, pbuf_size(satpools));
  pbuf_free(satpools);
  satpools = nullptr;
}

// Gives an empty string for a null pool, so the result can go straight into a log line. It belongs
// to the pool and must not be freed.
const char *satpool_getname(const satpool_t *pool)
{
  return pool != nullptr ? vbuf_notnull(&pool->name) : "";
}

// Calls func in the order the pools were created, passing arg through unchanged; a null func does
// nothing. No lock is taken here, so func must take the pool's own if it needs it.
void sat_for_all_pools(void (*func)(satpool_t *pool, void *arg), void *arg)
{
  for (int i = 0; func != nullptr && i < pbuf_size(satpools); i++)
    func(static_cast<satpool_t *>(pbuf_getat(satpools, i)), arg);
}
