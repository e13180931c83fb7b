/*
 * acl.cpp - IP access lists and black and white address lists.
 *
 * An IP entry is a network: the address and how many leading bits of it
 * must agree. Names are resolved when the list is built, never when it is
 * used, and an entry wider than its address is refused at load, so a
 * match never reads beyond the address bytes.
 *
 * An address list keeps its entries in file order per address type; a run
 * of plain addresses shares one trie (address -> action), so a long list
 * of numbers costs one look-up, while wildcard entries keep their place
 * between the groups: the first entry in file order that matches decides.
 *
 * A list is built whole before anyone reads it and never changed after.
 * A connector's lists live as long as the connector; the general lists
 * and the global IP lists, which a refresh replaces while instance threads
 * check against them, are held by reference count: a check holds what it
 * reads, and the replaced lists go with their last reader.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acl.h"
#include "connector_services.h"
#include "connector.h"
#include "dynconf3.h"
#include "queuetype.h"
#include "refcount.h"
#include "std.h"
#include "xlog.h"
#include "xstring.h"
#include "yrp.h"

namespace {

// The general BLACKLIST and WHITELIST lists, swapped together.
struct general_lists_t {
  acl_t *black;
  acl_t *white;
};
mutex_t general_lists_lock = MUTEX_INITIALIZER;
refcounter_t general_lists = REFCOUNTER_INITIALIZER(&general_lists_lock);

// PERMIT_LOCALHOST and the IP_DENY and IP_ALLOW lists.
std::atomic<int> permit_localhost{0};
mutex_t globally_denied_lock = MUTEX_INITIALIZER;
refcounter_t globally_denied = REFCOUNTER_INITIALIZER(&globally_denied_lock);
mutex_t globally_allowed_lock = MUTEX_INITIALIZER;
refcounter_t globally_allowed = REFCOUNTER_INITIALIZER(&globally_allowed_lock);
/* HTTP_TRUSTED_PROXIES: peers whose X-Forwarded-For names the client. */
mutex_t trusted_proxies_lock = MUTEX_INITIALIZER;
refcounter_t trusted_proxies = REFCOUNTER_INITIALIZER(&trusted_proxies_lock);

void general_lists_free(void *p)
{
  auto *lists = static_cast<general_lists_t *>(p);
  acl_destroy(lists->black);
  acl_destroy(lists->white);
  kjo_free(lists);
}

void iplist_free(void *p)
{
  pbuf_free(static_cast<pbuf_t *>(p));
}

/* The general lists with a hold (NULL when neither is set). */
const general_lists_t *general_lists_hold(refobj_t **hold)
{
  void *p = nullptr;
  *hold = refcounter_get(&general_lists, &p);
  return static_cast<const general_lists_t *>(p);
}

/* Whether the client matches the IP list in the holder. */
int iplist_match(refcounter_t *holder, const quz_ipaddr_t *client)
{
  void *p = nullptr;
  refobj_t *hold = refcounter_get(holder, &p);
  int rc = ipaccess_match(static_cast<const pbuf_t *>(p), client);
  refobj_release(hold);
  return rc;
}

bool blank(char c)
{
  return c == ' ' || c == '\t';
}

void ipaccess_free(void *element)
{
  auto *e = static_cast<ipaccess_t *>(element);
  vbuf_freeptr(&e->addr.name);
  kjo_free(e);
}

// The address bytes of a socket address and their count; NULL for a
// family we do not know.
const unsigned char *address_bytes(const quz_ipaddr_t *a, int *len)
{
  const auto *sa = reinterpret_cast<const struct sockaddr *>(&a->addr);
  if (sa->sa_family == AF_INET) {
    *len = 4;
    return reinterpret_cast<const unsigned char *>(&reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr);
  }
  if (sa->sa_family == AF_INET6) {
    *len = 16;
    return reinterpret_cast<const unsigned char *>(&reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr);
  }
  *len = 0;
  return nullptr;
}

std::string numeric_host(const quz_ipaddr_t *a)
{
  char host[NI_MAXHOST] = "";
  if (a->addrlen == 0 ||
      getnameinfo(reinterpret_cast<const struct sockaddr *>(&a->addr), a->addrlen, host, sizeof host, nullptr, 0,
                  NI_NUMERICHOST) != 0)
    return "";
  return host;
}

bool entry_matches(const ipaccess_t *e, const quz_ipaddr_t *client)
{
  int family = e->addr.addr.ss_family;
  if (family != AF_INET && family != AF_INET6) {
    xlog(XF_GENERAL + XL_WARNING, "%s: unknown address family %d\n", __func__, family);
    return false;
  }
  if (client->addr.ss_family != family)
    return false;
  int elen = 0;
  int clen = 0;
  const unsigned char *ebytes = address_bytes(&e->addr, &elen);
  const unsigned char *cbytes = address_bytes(client, &clen);
  xlog(XF_GENERAL + XL_DEBUG, "%s: Comparing %d bytes from ip %s (family %d) with %s/%d (family %d)\n", __func__,
       clen, numeric_host(client).c_str(), client->addr.ss_family, numeric_host(&e->addr).c_str(),
       (int)e->ipwidth, family);
  unsigned full = e->ipwidth / 8;
  // Widths above the address were refused when the entry was added.
  if ((int)full > clen || (full == (unsigned)clen && e->ipwidth % 8 != 0)) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: address just %d bytes, required match %d bytes\n", __func__, clen,
         (int)full);
    return false;
  }
  if (memcmp(ebytes, cbytes, full) != 0)
    return false;
  unsigned rest = e->ipwidth % 8;
  if (rest == 0)
    return true;
  auto mask = (unsigned char)(0xFF << (8 - rest));
  return (ebytes[full] & mask) == (cbytes[full] & mask);
}

} // namespace

/* ---- IP access lists ---- */

pbuf_t *ipaccess_createlist(void)
{
  return pbuf_create(16, 0, ipaccess_free);
}

int ipaccess_add(pbuf_t *list, const char *address, int prefixlen)
{
  if (list == nullptr || address == nullptr)
    return -1;
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ALL | AI_ADDRCONFIG;
  struct addrinfo *res = nullptr;
  int rc = getaddrinfo(address, nullptr, &hints, &res);
  if (rc != 0) {
    xlog(XF_GENERAL + XL_WARNING, "%s: getaddrinfo host `%s' failed errno=%d error %d: %s\n", __func__, address,
         errno, rc, gai_strerror(rc));
    return -1;
  }
  // A width wider than the address would compare bytes beyond it: such an
  // entry is refused whole rather than given a meaning of our own.
  for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    int maxwidth = ai->ai_family == AF_INET ? 32 : ai->ai_family == AF_INET6 ? 128 : -1;
    if (maxwidth > 0 && prefixlen > maxwidth) {
      xlog(XF_GENERAL + XL_ERROR, "%s: prefix width %d of `%s' is wider than the address (%d bits)\n", __func__,
           prefixlen, address, maxwidth);
      freeaddrinfo(res);
      return -1;
    }
  }
  for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
      continue;
    if (ai->ai_addrlen > sizeof(struct sockaddr_storage))
      continue;
    auto *e = static_cast<ipaccess_t *>(kjo_calloc(1, sizeof(ipaccess_t)));
    vbuf_init0(&e->addr.name);
    memcpy(&e->addr.addr, ai->ai_addr, ai->ai_addrlen);
    e->addr.addrlen = ai->ai_addrlen;
    e->ipwidth = prefixlen >= 0 ? (unsigned)prefixlen : (ai->ai_family == AF_INET ? 32u : 128u);
    pbuf_append(list, e);
  }
  freeaddrinfo(res);
  return 0;
}

// Entries are cut at the first blank; a value without blank at the first
// comma. So blanks or commas separate entries, and a comma followed later
// by a blank stays inside its entry.
void accessaddr_parse_to_pbuf(const char *value, pbuf_t **list)
{
  if (list == nullptr)
    return;
  if (*list == nullptr)
    *list = ipaccess_createlist();
  if (value == nullptr)
    return;
  std::string rest = value;
  while (!rest.empty()) {
    size_t cut = std::string::npos;
    for (size_t i = 0; i < rest.size() && cut == std::string::npos; i++)
      if (blank(rest[i]))
        cut = i;
    if (cut == std::string::npos)
      cut = rest.find(',');
    std::string entry = rest.substr(0, cut);
    rest = cut == std::string::npos ? "" : rest.substr(cut + 1);
    if (entry.empty())
      continue;
    int bits = -1;
    size_t slash = entry.find('/');
    bool bad_width = false;
    if (slash != std::string::npos) {
      const char *w = entry.c_str() + slash + 1;
      char *end = nullptr;
      long n = strtol(w, &end, 10);
      if (end == w || n < 0 || n > 128) {
        // No number at all would become width 0, which lets every
        // address of the family through: refused.
        bad_width = true;
      } else {
        if (*end != '\0')
          xlog(XF_GENERAL + XL_DEBUG, "%s: invalid number of bits in %s\n", __func__, entry.c_str());
        bits = (int)n;
      }
      entry.resize(slash);
    }
    xlog(XF_GENERAL + XL_DEBUG, "%s: addr=%s bits=%d\n", __func__, entry.c_str(), bits);
    if (bad_width || ipaccess_add(*list, entry.c_str(), bits) != 0)
      xlog(XF_GENERAL + XL_ERROR, "%s: Invalid format: %s.\n", __func__, value);
  }
}

pbuf_t *ipaccess_parse_vbufs(const pbuf_t *values, pbuf_t *list)
{
  if (list == nullptr)
    list = ipaccess_createlist();
  for (int i = 0; i < pbuf_size(values); i++) {
    const auto *v = static_cast<const vbuf_t *>(pbuf_getat(values, i));
    if (v != nullptr)
      accessaddr_parse_to_pbuf(vbuf_tostring(v), &list);
  }
  return list;
}

int ipaccess_match(const pbuf_t *list, const quz_ipaddr_t *client)
{
  if (list == nullptr || client == nullptr)
    return 0;
  for (int i = 0; i < pbuf_size(list); i++) {
    const auto *e = static_cast<const ipaccess_t *>(pbuf_getat(list, i));
    if (e != nullptr && entry_matches(e, client))
      return 1;
  }
  return 0;
}

int ipaccess_isok(const pbuf_t *list, const quz_ipaddr_t *client)
{
  if (client == nullptr)
    return 0;
  if (permit_localhost != 0) {
    std::string host = numeric_host(client);
    xlog(XF_GENERAL + XL_DEBUG2, "%s: check ip address `%s'\n", __func__, host.c_str());
    if (host == "127.0.0.1" || host == "::1")
      return 1;
  }
  return ipaccess_match(list, client);
}

int ipaccess_globally_denied(const quz_ipaddr_t *client)
{
  return iplist_match(&globally_denied, client);
}

int ipaccess_globally_allowed(const quz_ipaddr_t *client)
{
  return iplist_match(&globally_allowed, client);
}

int ipaccess_trusted_proxy(const quz_ipaddr_t *client)
{
  return iplist_match(&trusted_proxies, client);
}

void ipaccess_refresh(dynconf3_t *conf)
{
  permit_localhost = dynconf3_get_long_value(conf, CONF_PERMIT_LOCALHOST, 0) > 0;
  const struct {
    conf_name_t key;
    refcounter_t *holder;
  } lists[] = {{CONF_IP_DENY, &globally_denied}, {CONF_IP_ALLOW, &globally_allowed},
                 {CONF_HTTP_TRUSTED_PROXIES, &trusted_proxies}};
  for (const auto &l : lists) {
    pbuf_t *values = pbuf_create(4, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    dynconf3_append_pbuf(conf, l.key, CONF_TYPE_STRING, values);
    refcounter_set(l.holder, ipaccess_parse_vbufs(values, nullptr), iplist_free);
    pbuf_free(values);
  }
}

void ipaccess_cleanup(void)
{
  refcounter_set(&globally_denied, nullptr, nullptr);
  refcounter_set(&globally_allowed, nullptr, nullptr);
  refcounter_set(&trusted_proxies, nullptr, nullptr);
}

/* ---- address lists ---- */

namespace {

void aclentry_free(void *element)
{
  auto *e = static_cast<aclentry_t *>(element);
  kjo_free(e->user);
  tree_free(e->tree);
  kjo_free(e);
}

pbuf_t **typelist(acl_t *acl, int addrtype)
{
  return addrtype == ACL_USER_DESTADDR ? &acl->destaddrlist : &acl->sourceaddrlist;
}

void tree_put(tree_t *tree, const char *address, acl_action_t action)
{
  vbuf_t key;
  vbuf_init0(&key);
  vbuf_append(&key, address);
  tree_setvalue(tree, &key, reinterpret_cast<void *>((intptr_t)action));
  vbuf_freeptr(&key);
}

struct loadarg_t {
  acl_t *acl;
};

// "address<TAB>[ACTION[ TYPE]]": the address is everything up to the first
// TAB, blanks included; what follows and does not form an action word is
// ignored.
int acl_readline(void *arg, vbuf_t *line)
{
  acl_t *acl = static_cast<loadarg_t *>(arg)->acl;
  std::string text = vbuf_notnull(line);
  size_t tab = text.find('\t');
  std::string address = text.substr(0, tab);
  if (address.empty())
    return 0;
  std::string word;
  std::string typeword;
  if (tab != std::string::npos) {
    size_t p = tab;
    while (p < text.size() && isspace((unsigned char)text[p]))
      p++;
    for (const char *w : {"OK", "LOG", "REJECT"})
      if (text.compare(p, strlen(w), w) == 0) {
        word = w;
        break;
      }
    if (!word.empty()) {
      p += word.size();
      size_t q = p;
      while (q < text.size() && isspace((unsigned char)text[q]))
        q++;
      if (q > p && q < text.size()) {
        size_t e = q;
        while (e < text.size() && !isspace((unsigned char)text[e]))
          e++;
        typeword = text.substr(q, e - q);
      }
    }
  }
  int addrtype = ACL_USER_SOURCEADDR;
  if (!typeword.empty()) {
    if (strcasecmp(typeword.c_str(), "destaddr") == 0)
      addrtype = ACL_USER_DESTADDR;
    else if (strcasecmp(typeword.c_str(), "sourceaddr") != 0)
      xlog(XF_GENERAL + XL_ERROR, "%s: Invalid usertype `%s' for address `%s' forcing SOURCEADDR\n", __func__,
           typeword.c_str(), address.c_str());
  }
  acl_action_t action = acl->type == ACL_TYPE_WHITE ? ACL_ACCESS_OK : ACL_ACCESS_REJECT;
  if (word == "LOG") {
    action = ACL_ACCESS_LOG;
  } else if (!word.empty()) {
    bool valid = acl->type == ACL_TYPE_WHITE ? word == "OK" : word == "REJECT";
    if (!valid)
      xlog(XF_GENERAL + XL_ERROR, "%s: Invalid action `%s' for address `%s' forcing REJECT\n", __func__,
           word.c_str(), address.c_str());
    action = valid && word == "OK" ? ACL_ACCESS_OK : ACL_ACCESS_REJECT;
  }
  acl_add(acl, address.c_str(), action, addrtype);
  xlog(XF_GENERAL + XL_DEBUG, "%s: acl user %s added, action %d, type %d\n", __func__, address.c_str(), action,
       addrtype);
  return 0;
}

} // namespace

acl_t *acl_create(int type)
{
  auto *acl = static_cast<acl_t *>(kjo_calloc(1, sizeof(acl_t)));
  acl->type = type;
  return acl;
}

void acl_destroy(acl_t *acl)
{
  if (acl == nullptr)
    return;
  pbuf_free(acl->sourceaddrlist);
  pbuf_free(acl->destaddrlist);
  kjo_free(acl);
}

void acl_add(acl_t *acl, const char *address, acl_action_t action, int addrtype)
{
  if (acl == nullptr || address == nullptr)
    return;
  pbuf_t **list = typelist(acl, addrtype);
  if (*list == nullptr)
    *list = pbuf_create(100, 0, aclentry_free);
  if (xstr_containswildcard(address)) {
    auto *e = static_cast<aclentry_t *>(kjo_calloc(1, sizeof(aclentry_t)));
    e->flags = ACLENTRY_FLAG_WILDCARD;
    e->user = xstrdup(address);
    e->action = action;
    pbuf_append(*list, e);
    return;
  }
  int n = pbuf_size(*list);
  auto *last = n > 0 ? static_cast<aclentry_t *>(pbuf_getat(*list, n - 1)) : nullptr;
  if (last != nullptr && !(last->flags & ACLENTRY_FLAG_WILDCARD)) {
    if (last->tree == nullptr) {
      last->tree = tree_create(PBUF_NOFREE);
      xlog(XF_GENERAL + XL_DEBUG2, "%s: moving user %s to tree at %p\n", __func__, last->user, (void *)last->tree);
      tree_put(last->tree, last->user, last->action);
      kjo_free(last->user);
      last->user = nullptr;
    }
    xlog(XF_GENERAL + XL_DEBUG2, "%s: saving user %s in tree at %p\n", __func__, address, (void *)last->tree);
    tree_put(last->tree, address, action);
    return;
  }
  auto *e = static_cast<aclentry_t *>(kjo_calloc(1, sizeof(aclentry_t)));
  e->user = xstrdup(address);
  e->action = action;
  pbuf_append(*list, e);
}

acl_action_t xacl_get(const acl_t *acl, const char *address, int addrtype)
{
  if (acl == nullptr || address == nullptr)
    return ACL_ACCESS_NONE;
  xlog(XF_GENERAL + XL_DEBUG, "%s: address=%s, type=%d\n", __func__, address, addrtype);
  const pbuf_t *list = addrtype == ACL_USER_DESTADDR ? acl->destaddrlist : acl->sourceaddrlist;
  const pbuf_t *other = addrtype == ACL_USER_DESTADDR ? acl->sourceaddrlist : acl->destaddrlist;
  if (pbuf_size(list) == 0)
    // A list that names only the other type does not restrict this one.
    return pbuf_size(other) > 0 ? ACL_ACCESS_OK : ACL_ACCESS_NONE;
  vbuf_t key;
  vbuf_init0(&key);
  vbuf_append(&key, address);
  acl_action_t found = ACL_ACCESS_NONE;
  for (int i = 0; i < pbuf_size(list) && found == ACL_ACCESS_NONE; i++) {
    const auto *e = static_cast<const aclentry_t *>(pbuf_getat(list, i));
    if (e->flags & ACLENTRY_FLAG_WILDCARD) {
      if (xstr_wildcardmatch(e->user, address))
        found = e->action;
    } else if (e->tree != nullptr) {
      void *v = tree_getvalue(e->tree, &key);
      if (v != nullptr)
        found = (acl_action_t)(intptr_t)v;
    } else if (e->user != nullptr && strcmp(e->user, address) == 0) {
      found = e->action;
    }
  }
  vbuf_freeptr(&key);
  if (found != ACL_ACCESS_NONE)
    xlog(XF_GENERAL + XL_DEBUG2, "%s: found address=%s, type=%d action=%d\n", __func__, address, addrtype, found);
  return found;
}

acl_t *acl_load(const char *filename, int type)
{
  if (filename == nullptr || *filename == '\0')
    return nullptr;
  xlog(XF_GENERAL + XL_DEBUG, "%s: file `%s'\n", __func__, filename);
  acl_t *acl = acl_create(type);
  loadarg_t arg = {acl};
  config_reader_t reader;
  config_reader_init(&reader, acl_readline, 0);
  // An unreadable file leaves the list empty: an empty white list then
  // rejects every address, which is the safe side.
  config_reader_read(&reader, filename, &arg);
  return acl;
}

void acl_set_lists(acl_t *black, acl_t *white)
{
  general_lists_t *lists = nullptr;
  if (black != nullptr || white != nullptr) {
    lists = static_cast<general_lists_t *>(kjo_calloc(1, sizeof(general_lists_t)));
    lists->black = black;
    lists->white = white;
  }
  refcounter_set(&general_lists, lists, general_lists_free);
}

const acl_t *acl_blacklist_hold(refobj_t **hold)
{
  const general_lists_t *lists = general_lists_hold(hold);
  return lists != nullptr ? lists->black : nullptr;
}

const acl_t *acl_whitelist_hold(refobj_t **hold)
{
  const general_lists_t *lists = general_lists_hold(hold);
  return lists != nullptr ? lists->white : nullptr;
}

void acl_refresh(dynconf3_t *conf)
{
  acl_t *loaded[2] = {nullptr, nullptr};
  const struct {
    conf_name_t key;
    int type;
  } lists[] = {{CONF_BLACKLIST, ACL_TYPE_BLACK}, {CONF_WHITELIST, ACL_TYPE_WHITE}};
  for (int i = 0; i < 2; i++) {
    vbuf_t *v = nullptr;
    dynconf3_get_string_value(conf, lists[i].key, &v);
    if (vbuf_length(v) > 0)
      loaded[i] = acl_load(vbuf_tostring(v), lists[i].type);
    vbuf_destroy(v);
  }
  acl_set_lists(loaded[0], loaded[1]);
}

/* ---- the security check ---- */

namespace {

// The four lists in order; the first rejection ends the check, a later
// LOG replaces an earlier logger. 1 allowed, 3 rejected; *logger names the
// list that logged, *rejecter the one that rejected (NULL for none).
int security_findaddress(const connector_t *c, const char *address, int addrtype, const char **logger,
                         const char **rejecter)
{
  *logger = nullptr;
  *rejecter = nullptr;
  refobj_t *hold = nullptr;
  const general_lists_t *general = general_lists_hold(&hold);
  const struct {
    const acl_t *acl;
    const char *name;
    bool white;
  } lists[] = {{c != nullptr ? c->aclblack : nullptr, "Connector Blacklist", false},
               {general != nullptr ? general->black : nullptr, "General Blacklist", false},
               {c != nullptr ? c->aclwhite : nullptr, "Connector Whitelist", true},
               {general != nullptr ? general->white : nullptr, "General Whitelist", true}};
  int rc = 1;
  for (const auto &l : lists) {
    // An absent white list allows; an absent black list gives NONE.
    if (l.white && l.acl == nullptr)
      continue;
    acl_action_t a = xacl_get(l.acl, address, addrtype);
    xlog(XF_GENERAL + XL_DEBUG, "%s: %s gives %d for `%s'\n", __func__, l.name, a, address);
    if (a == ACL_ACCESS_LOG) {
      *logger = l.name;
    } else if (a == ACL_ACCESS_REJECT || (l.white && a != ACL_ACCESS_OK)) {
      *rejecter = l.name;
      rc = 3;
      break;
    }
  }
  refobj_release(hold);
  return rc;
}

void security_note(connectorchild_t *cc, const char *kind, const char *address, const char *verb,
                   const char *list)
{
  const connector_t *c = cc != nullptr ? cc->connector : nullptr;
  vbuf_t text;
  vbuf_init0(&text);
  vbuf_append(&text, kind);
  vbuf_append(&text, " ");
  vbuf_append(&text, address);
  if (cc != nullptr && cc->remoteip != nullptr) {
    vbuf_append(&text, " from IP ");
    vbuf_append(&text, cc->remoteip);
  }
  vbuf_append(&text, " acccessing connector ");
  vbuf_append(&text, c != nullptr && c->name != nullptr ? c->name : "");
  vbuf_append(&text, " ");
  vbuf_append(&text, verb);
  vbuf_append(&text, " by the ");
  vbuf_append(&text, list);
  periodic_entry(cc, XL_INFO, &text);
  vbuf_freeptr(&text);
}

} // namespace

int security_docheck(connectorchild_t *cc, const char *address, int addrtype)
{
  if (address == nullptr || *address == '\0')
    return 1;
  const char *kind = addrtype == ACL_USER_DESTADDR ? "Receiver" : "Sender";
  xlog(XF_GENERAL + XL_DEBUG, "%s: %s %s address `%s'\n", __func__,
       cc != nullptr && cc->nameno != nullptr ? cc->nameno : "", kind, address);
  const char *logger = nullptr;
  const char *rejecter = nullptr;
  int rc = security_findaddress(cc != nullptr ? cc->connector : nullptr, address, addrtype, &logger, &rejecter);
  if (logger != nullptr)
    security_note(cc, kind, address, "logged", logger);
  if (rejecter != nullptr)
    security_note(cc, kind, address, "rejected", rejecter);
  return rc;
}

int security_check(connectorchild_t *cc, QE *qe, int addrtype)
{
  int key = addrtype == ACL_USER_SOURCEADDR ? YRP_KEY_SOURCEADDR
            : addrtype == ACL_USER_DESTADDR ? YRP_KEY_DESTADDR
                                            : -1;
  if (key < 0 || qe == nullptr)
    return 1;
  int rc = security_docheck(cc, qe_option_get(qe, key), addrtype);
  if (rc == 3)
    connector_log_qe(cc, CONNECTOR_EVENT_REJECT, qe, logdata_create2(0, 3, "acl"));
  return rc;
}
