/*
 * domain.cpp - the mail-domain table: per-domain limits and counters, and
 * a cache of each domain's mail exchangers and their addresses, looked up
 * through the C library's resolver.
 *
 * The table is a thread-safe AVL list ordered by the time an entry was
 * last fetched; a fetch takes the entry out and puts it back, which
 * re-sorts it. An entry's records are its exchangers, sorted by preference
 * and a random tie-break drawn when the record is made, so that equally
 * preferred exchangers share the load while one look-up's order stays
 * fixed as long as it is cached.
 *
 * Each thread has its own resolver state, asking over TCP with the
 * connection kept open, and its own 64 KiB answer buffer: an answer over
 * TCP may be that long, and one cut to 512 bytes would lose exchangers.
 * An alias chain is followed at most MAX_ALIAS_HOPS steps.
 */
#include "domain.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "listtype.h"
#include "xlog.h"
#include "xtime.h"

namespace {

/* The largest DNS message (TCP length prefix of 16 bits). */
constexpr int ANSWER_BUFSIZE = 65536;
/* Steps of an alias chain followed for one exchanger. */
constexpr int MAX_ALIAS_HOPS = 8;
/* Lifetime of the record that stands for a domain without exchangers. */
constexpr time_t SELF_RECORD_TTL = 3600;

struct ResolverState {
  struct __res_state st;
  bool open = false;
  std::vector<unsigned char> answer;
  int unanswered = 0; /* queries without an answer since the state was opened */

  void close()
  {
    if (open) {
      res_nclose(&st);
      open = false;
    }
    std::vector<unsigned char>().swap(answer);
  }
  ~ResolverState() { close(); }
};

thread_local ResolverState resolver;

list_t *domains = nullptr;
// The settings of domains made on demand; written by dns_init2 only.
domain_settings_t defaults;

std::string lower(std::string s)
{
  for (char &c : s)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

uint32_t random32()
{
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

/* --- records ------------------------------------------------------------- */

void ip_record_free(void *arg)
{
  kjo_free(arg);
}

void mx_record_free(void *arg)
{
  auto *rec = static_cast<mx_record_t *>(arg);
  if (rec == nullptr)
    return;
  kjo_free(rec->name);
  kjo_free(rec->cname_value);
  pbuf_free(rec->a_records);
  kjo_free(rec);
}

int mx_compare(const void *a, const void *b)
{
  auto *x = static_cast<const mx_record_t *>(a);
  auto *y = static_cast<const mx_record_t *>(b);
  if (x->prio != y->prio)
    return x->prio < y->prio ? -1 : 1;
  if (x->rnd != y->rnd)
    return x->rnd < y->rnd ? -1 : 1;
  return 0;
}

mx_record_t *mx_record_create(int prio, const char *name, time_t valid_until)
{
  auto *rec = static_cast<mx_record_t *>(kjo_calloc(1, sizeof(mx_record_t)));
  rec->prio = prio;
  rec->rnd = random32();
  rec->valid_until = valid_until;
  rec->name = xstrdup(name);
  rec->a_records = pbuf_create(4, 0, ip_record_free);
  return rec;
}

/* Adds the record in order; a record equal in preference and tie-break to
 * one already there is dropped. */
void add_mx_record(domaininfo_t *d, mx_record_t *rec)
{
  xlog(XF_GENERAL + XL_DEBUG2, "%s: adding mx_record for %s at %p to list at %p\n", __func__, rec->name,
       static_cast<void *>(rec), static_cast<void *>(d->records));
  if (pbuf_append(d->records, rec) == 0)
    mx_record_free(rec);
}

void drop_record(domaininfo_t *d, mx_record_t *rec)
{
  pbuf_remove2(d->records, rec, PBUF_NOFREE);
  mx_record_free(rec);
}

void add_address(mx_record_t *rec, int family, const void *bytes)
{
  auto *ip = static_cast<ip_record_t *>(kjo_calloc(1, sizeof(ip_record_t)));
  ip->mx_record = rec;
  if (family == AF_INET6) {
    auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ip->addr);
    sin6->sin6_family = AF_INET6;
    memcpy(&sin6->sin6_addr, bytes, 16);
  } else {
    auto *sin = reinterpret_cast<struct sockaddr_in *>(&ip->addr);
    sin->sin_family = AF_INET;
    memcpy(&sin->sin_addr, bytes, 4);
  }
  pbuf_append(rec->a_records, ip);
}

/* Gives the record its address when its name is a numeric address. */
bool add_numeric_address(mx_record_t *rec, const char *name)
{
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, name, bytes) == 1) {
    add_address(rec, AF_INET6, bytes);
    return true;
  }
  if (inet_pton(AF_INET, name, bytes) == 1) {
    add_address(rec, AF_INET, bytes);
    return true;
  }
  return false;
}

bool is_numeric(const char *name)
{
  unsigned char bytes[16];
  return inet_pton(AF_INET6, name, bytes) == 1 || inet_pton(AF_INET, name, bytes) == 1;
}

bool same_address(const struct sockaddr_storage *a, const struct sockaddr_storage *b)
{
  if (a->ss_family != b->ss_family)
    return false;
  if (a->ss_family == AF_INET)
    return memcmp(&reinterpret_cast<const struct sockaddr_in *>(a)->sin_addr,
                  &reinterpret_cast<const struct sockaddr_in *>(b)->sin_addr, 4) == 0;
  if (a->ss_family == AF_INET6)
    return memcmp(&reinterpret_cast<const struct sockaddr_in6 *>(a)->sin6_addr,
                  &reinterpret_cast<const struct sockaddr_in6 *>(b)->sin6_addr, 16) == 0;
  return false;
}

int remove_expired(void *element, void *arg)
{
  auto *rec = static_cast<mx_record_t *>(element);
  time_t now = *static_cast<time_t *>(arg);
  return rec->valid_until == -1 || now >= rec->valid_until;
}

/* --- resolver -------------------------------------------------------------- */

/* Runs one query of class IN; the answer's length (at most the buffer's),
 * or -1. */
int run_query(const char *funcname, const char *name, int type, bool quiet_failure)
{
  struct __res_state *st = dns_thread_state();
  int n = res_nquery(st, name, ns_c_in, type, resolver.answer.data(), ANSWER_BUFSIZE);
  if (n < 0) {
    // "No such name" and "no record of that type" are answers; anything
    // else (no reply, a server failure, a refusal) leaves the name unknown.
    if (st->res_h_errno != HOST_NOT_FOUND && st->res_h_errno != NO_DATA)
      resolver.unanswered++;
    if (quiet_failure)
      xlog(XF_GENERAL + XL_DEBUG2, "%s: res_nquery returned %d\n", funcname, n);
    else
      xlog(XF_GENERAL + XL_DEBUG, "%s: query with response size %d returned %d\n", funcname, ANSWER_BUFSIZE, n);
    return -1;
  }
  /* The resolver reports the full length of an answer it had to cut. */
  return n < ANSWER_BUFSIZE ? n : ANSWER_BUFSIZE;
}

/* Looks up the domain's exchangers and adds a record for each. */
void mx_lookup(domaininfo_t *d)
{
  int n = run_query(__func__, d->domainname, ns_t_mx, false);
  if (n < 0)
    return;
  ns_msg msg;
  int rc = ns_initparse(resolver.answer.data(), n, &msg);
  if (rc < 0) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: ns_initparse returned %d\n", __func__, rc);
    return;
  }
  int count = ns_msg_count(msg, ns_s_an);
  xlog(XF_GENERAL + XL_DEBUG, "%s: ns_msg_count returned %d\n", __func__, count);
  time_t now = xgetsecs2(__func__);
  for (int i = 0; i < count; i++) {
    ns_rr rr;
    rc = ns_parserr(&msg, ns_s_an, i, &rr);
    if (rc < 0) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: ns_parserr(%d) returned %d\n", __func__, i, rc);
      continue;
    }
    if (ns_rr_type(rr) != ns_t_mx || ns_rr_rdlen(rr) < 3)
      continue;
    const unsigned char *rdata = ns_rr_rdata(rr);
    int prio = ns_get16(rdata);
    char host[NS_MAXDNAME];
    rc = dn_expand(ns_msg_base(msg), ns_msg_end(msg), rdata + 2, host, sizeof host);
    if (rc < 0) {
      printf("dn_expand returned %d\n", rc);
      continue;
    }
    add_mx_record(d, mx_record_create(prio, host, now + static_cast<time_t>(ns_rr_ttl(rr))));
  }
}

/* One address query for the exchanger's name; true when the answer held
 * an AAAA, A or CNAME record (whatever its owner, so that an answer that
 * follows an alias yields the target's addresses). */
bool address_query(mx_record_t *rec, const char *name, int type)
{
  int n = run_query("address_query", name, type, true);
  if (n < 0)
    return false;
  ns_msg msg;
  int rc = ns_initparse(resolver.answer.data(), n, &msg);
  if (rc < 0) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: ns_initparse returned %d\n", __func__, rc);
    return false;
  }
  bool found = false;
  int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; i++) {
    ns_rr rr;
    rc = ns_parserr(&msg, ns_s_an, i, &rr);
    if (rc < 0) {
      printf("ns_parserr(%d) returned %d\n", i, rc);
      continue;
    }
    char text[NS_MAXDNAME];
    switch (ns_rr_type(rr)) {
    case ns_t_aaaa:
      if (ns_rr_rdlen(rr) != 16)
        break;
      add_address(rec, AF_INET6, ns_rr_rdata(rr));
      inet_ntop(AF_INET6, ns_rr_rdata(rr), text, sizeof text);
      xlog(XF_GENERAL + XL_DEBUG2, "%s: found AAAA record %s\n", __func__, text);
      found = true;
      break;
    case ns_t_a:
      if (ns_rr_rdlen(rr) != 4)
        break;
      add_address(rec, AF_INET, ns_rr_rdata(rr));
      inet_ntop(AF_INET, ns_rr_rdata(rr), text, sizeof text);
      xlog(XF_GENERAL + XL_DEBUG2, "%s: found A record %s\n", __func__, text);
      found = true;
      break;
    case ns_t_cname:
      if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), text, sizeof text) < 0)
        break;
      kjo_free(rec->cname_value);
      rec->cname_value = xstrdup(text);
      xlog(XF_GENERAL + XL_DEBUG2, "%s: found CNAME `%s'\n", __func__, text);
      found = true;
      break;
    default:
      break;
    }
  }
  return found;
}

/* Looks up the exchanger's addresses: IPv6 first, then IPv4 (and the
 * alias record when IPv4 found nothing). When that gave no address but the
 * name is an alias, the alias target is looked up in turn: at most
 * MAX_ALIAS_HOPS steps and never the same name twice, so that an alias
 * loop ends. */
void address_lookup(mx_record_t *rec)
{
  std::string name = rec->name;
  std::set<std::string> seen{lower(name)};
  for (int hop = 0; hop < MAX_ALIAS_HOPS; hop++) {
    int before = pbuf_size(rec->a_records);
    address_query(rec, name.c_str(), ns_t_aaaa);
    bool found_a = address_query(rec, name.c_str(), ns_t_a);
    if (!found_a)
      address_query(rec, name.c_str(), ns_t_cname);
    if (pbuf_size(rec->a_records) > before || rec->cname_value == nullptr)
      return;
    std::string target = rec->cname_value;
    while (!target.empty() && target.back() == '.')
      target.pop_back();
    if (target.empty() || !seen.insert(lower(target)).second)
      return;
    printf("%s is a cname pointing to %s\n", name.c_str(), target.c_str());
    name = target;
  }
}

void log_count(const char *funcname, int step, const domaininfo_t *d)
{
  xlog(XF_GENERAL + XL_DEBUG2, "%s: at %d domain %s has %d mx records\n", funcname, step, d->domainname,
       pbuf_size(d->records));
}

/* Steps 3 and 4 of the first-address walk: the best record with an
 * address, looking addresses up where a record has none yet. */
int pick_address(domaininfo_t *d, quz_ipaddr_t *addr)
{
  for (;;) {
    auto *rec = static_cast<mx_record_t *>(pbuf_getat(d->records, 0));
    if (rec == nullptr) {
      log_count("domain_get_first", 3, d);
      return 0;
    }
    if (pbuf_size(rec->a_records) == 0 && !add_numeric_address(rec, rec->name))
      address_lookup(rec);
    if (pbuf_size(rec->a_records) == 0) {
      drop_record(d, rec);
      continue;
    }
    auto *ip = static_cast<ip_record_t *>(pbuf_getat(rec->a_records, 0));
    memset(&addr->addr, 0, sizeof addr->addr);
    memcpy(&addr->addr, &ip->addr, sizeof ip->addr);
    addr->addrlen = ip->addr.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    vbuf_init(&addr->name);
    vbuf_append(&addr->name, rec->name);
    addr->prio = static_cast<uint16_t>(rec->prio);
    log_count("domain_get_first", 4, d);
    return 1;
  }
}

/* --- the table ------------------------------------------------------------- */

void domaininfo_free(void *arg)
{
  auto *d = static_cast<domaininfo_t *>(arg);
  if (d == nullptr)
    return;
  kjo_free(d->domainname);
  mutex_destroy(d->lock);
  pbuf_free(d->records);
  error_filter_free(d->minute_filter);
  vbuf_freeptr(&d->port);
  kjo_free(d);
}

domaininfo_t *domaininfo_create(const char *name, const char *port, const domain_settings_t &s, int flags)
{
  auto *d = static_cast<domaininfo_t *>(kjo_calloc(1, sizeof(domaininfo_t)));
  d->domainname = xstrdup(name);
  d->lock = mutex_create_spinlock2(__func__);
  d->records = pbuf_create(4, 0, mx_record_free);
  d->records->func_sort = mx_compare;
  d->flags = flags;
  d->mailspersession = s.mailspersession;
  d->mailsperminute = s.mailsperminute;
  d->maxsessions = s.maxsessions;
  d->retrytime = s.retrytime;
  if (s.mailsperminute > 0)
    d->minute_filter = error_filter_create(60, s.mailsperminute);
  vbuf_init0(&d->port);
  if (port != nullptr && *port != '\0')
    vbuf_append(&d->port, port);
  else
    vbuf_appendint(&d->port, s.port);
  return d;
}

/* Table order: last fetched first, then fewer sessions, then entries
 * made on demand before configured ones. */
int domain_compare(const void *a, const void *b)
{
  auto *x = static_cast<const domaininfo_t *>(a);
  auto *y = static_cast<const domaininfo_t *>(b);
  if (x->lookup != y->lookup)
    return x->lookup < y->lookup ? -1 : 1;
  if (x->sessions != y->sessions)
    return x->sessions < y->sessions ? -1 : 1;
  return (x->flags & DOMAIN_FLAG_CONFIGURED) - (y->flags & DOMAIN_FLAG_CONFIGURED);
}

struct DomainKey {
  const char *name;
  const char *port; /* NULL or empty: any port */
};

int domain_matches(const void *item, const void *arg)
{
  auto *d = static_cast<const domaininfo_t *>(item);
  auto *key = static_cast<const DomainKey *>(arg);
  if (strcasecmp(d->domainname, key->name) != 0)
    return 0;
  return key->port == nullptr || *key->port == '\0' || strcmp(vbuf_notnull(&d->port), key->port) == 0;
}

} // namespace

/* --- resolver state ------------------------------------------------------------ */

struct __res_state *dns_thread_state(void)
{
  if (!resolver.open) {
    memset(&resolver.st, 0, sizeof resolver.st);
    if (res_ninit(&resolver.st) != 0)
      xlog(XF_GENERAL + XL_WARNING, "%s: res_ninit failed, using the resolver's defaults\n", __func__);
    resolver.st.options |= RES_USEVC | RES_STAYOPEN;
    resolver.open = true;
    resolver.unanswered = 0;
  }
  if (resolver.answer.size() != ANSWER_BUFSIZE)
    resolver.answer.assign(ANSWER_BUFSIZE, 0);
  return &resolver.st;
}

int dns_thread_unanswered(void)
{
  return resolver.open ? resolver.unanswered : 0;
}

void dns_cleanup_thread(void)
{
  resolver.close();
}

/* --- the table ------------------------------------------------------------------ */

void domain_settings_default(domain_settings_t *s)
{
  if (s != nullptr)
    *s = domain_settings_t{1, 0, 0, 300, 25};
}

int dns_init2(const domain_settings_t *base)
{
  if (domains != nullptr)
    return 1;
  domains = list_create2(LISTTYPE_AVL_TOVRA, domain_compare, domaininfo_free, "dns_init");
  if (domains == nullptr)
    return -1;
  if (base != nullptr)
    defaults = *base;
  else
    domain_settings_default(&defaults);
  xlog(XF_GENERAL + XL_DEBUG, "%s: Default domain maxsession=%d, mps=%d, mpp=%d, retrytime=%d port=%d\n", "dns_init",
       defaults.maxsessions, defaults.mailsperminute, defaults.mailspersession, defaults.retrytime, defaults.port);
  return 0;
}

void dns_add_configured(const char *name, const domain_settings_t *s)
{
  if (domains == nullptr || name == nullptr || strcmp(name, "*") == 0)
    return;
  domaininfo_t *d = domaininfo_create(name, nullptr, s != nullptr ? *s : defaults, DOMAIN_FLAG_CONFIGURED);
  d->lookup = xgetsecs2("dns_init");
  list_insert(domains, d);
}

void dns_destroy(void)
{
  if (domains == nullptr)
    return;
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter, clearing %d domains\n", __func__, list_size(domains));
  list_destroy(domains);
  domains = nullptr;
  xlog(XF_GENERAL + XL_DEBUG, "%s: done\n", __func__);
}

domaininfo_t *dns_getlockeddomain(const char *domainname, const vbuf_t *port)
{
  if (domainname == nullptr || domains == nullptr)
    return nullptr;
  const char *porttext = port != nullptr ? vbuf_notnull(port) : "";
  xlog(XF_GENERAL + XL_DEBUG, "%s: Looking for entry for domain %s, port %s\n", __func__, domainname, porttext);
  DomainKey key{domainname, porttext};
  list_lock(domains);
  auto *d = static_cast<domaininfo_t *>(list_extractbyfunc(domains, domain_matches, &key));
  if (d != nullptr) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: Found cached domain `%s' on port %s\n", __func__, domainname,
         vbuf_notnull(&d->port));
  } else {
    d = domaininfo_create(domainname, porttext, defaults, 0);
    xlog(XF_GENERAL + XL_DEBUG, "%s: Created entry for domain %s\n", __func__, domainname);
  }
  mutex_lock(d->lock);
  d->lookup = xgetsecs2(__func__);
  list_insert(domains, d);
  list_unlock(domains);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: Looking for entry for domain %s done\n", __func__, domainname);
  return d;
}

void dns_domainlock(domaininfo_t *domain)
{
  if (domain != nullptr)
    mutex_lock(domain->lock);
}

void dns_domainunlock(domaininfo_t *domain)
{
  if (domain != nullptr)
    mutex_unlock(domain->lock);
}

int domain_get_first(domaininfo_t *d, quz_ipaddr_t *addr)
{
  if (d == nullptr || addr == nullptr)
    return 0;
  time_t now = xgetsecs2(__func__);
  pbuf_removebyfunc(d->records, remove_expired, &now);
  log_count(__func__, 1, d);
  if (pbuf_size(d->records) == 0) {
    if (is_numeric(d->domainname)) {
      mx_record_t *rec = mx_record_create(0, d->domainname, -1);
      add_numeric_address(rec, d->domainname);
      add_mx_record(d, rec);
    } else {
      mx_lookup(d);
      if (pbuf_size(d->records) == 0)
        add_mx_record(d, mx_record_create(0, d->domainname, now + SELF_RECORD_TTL));
    }
    log_count(__func__, 2, d);
  }
  return pick_address(d, addr);
}

void domain_remove_result(domaininfo_t *d, const quz_ipaddr_t *addr)
{
  if (d == nullptr || addr == nullptr)
    return;
  const char *name = vbuf_notnull(&addr->name);
  mx_record_t *rec = nullptr;
  for (int i = 0; i < pbuf_size(d->records) && rec == nullptr; i++) {
    auto *r = static_cast<mx_record_t *>(pbuf_getat(d->records, i));
    if (r != nullptr && strcmp(r->name, name) == 0)
      rec = r;
  }
  xlog(XF_GENERAL + XL_DEBUG2, "%s: mx record for %s returned %p\n", __func__, name, static_cast<void *>(rec));
  if (rec == nullptr)
    return;
  pbuf_removebyfunc(
      rec->a_records,
      [](void *element, void *arg) -> int {
        return same_address(&static_cast<ip_record_t *>(element)->addr, static_cast<struct sockaddr_storage *>(arg));
      },
      const_cast<struct sockaddr_storage *>(&addr->addr));
  xlog(XF_GENERAL + XL_DEBUG2, "%s: mx record for %s now has %d ip records left\n", __func__, name,
       pbuf_size(rec->a_records));
  if (pbuf_size(rec->a_records) == 0)
    drop_record(d, rec);
}

int domain_get_next(domaininfo_t *d, quz_ipaddr_t *addr)
{
  if (d == nullptr || addr == nullptr)
    return 0;
  domain_remove_result(d, addr);
  return pick_address(d, addr);
}

int dns_throttleok(domaininfo_t *d, int lock)
{
  if (d == nullptr)
    return 0;
  if (lock)
    mutex_lock(d->lock);
  int ok = 1;
  time_t now = xgetsecs2(__func__);
  if (now < d->holduntil) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: Domain %s locked for another %d seconds\n", __func__, d->domainname,
         static_cast<int>(d->holduntil - now));
    ok = 0;
  } else if (d->mailspersession > 0 && d->mailsthissession >= d->mailspersession) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: Domain %s has already sent %d mail%s this session\n", __func__, d->domainname,
         d->mailspersession, d->mailsthissession == 1 ? "" : "s");
    ok = 0;
  } else if (d->minute_filter != nullptr) {
    if (error_filter_above_limit(d->minute_filter, now)) {
      xlog(XF_GENERAL + XL_INFO, "%s: Domain %s has already sent at least %d emails the last minute, pausing.\n",
           __func__, d->domainname, d->mailsperminute);
      ok = 0;
    } else {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: Domain %s can send at least one more message this minute.\n", __func__,
           d->domainname);
    }
  }
  if (lock)
    mutex_unlock(d->lock);
  return ok;
}

void dns_pause(domaininfo_t *d)
{
  if (d == nullptr)
    return;
  mutex_lock(d->lock);
  d->holduntil = xgetsecs2(__func__) + d->retrytime;
  mutex_unlock(d->lock);
}

void dns_mailsent(domaininfo_t *d, time_t now)
{
  if (d == nullptr)
    return;
  mutex_lock(d->lock);
  d->mailsthissession++;
  error_filter_mark(d->minute_filter, now);
  mutex_unlock(d->lock);
}

void dns_domainrelease(domaininfo_t *d)
{
  if (d == nullptr)
    return;
  mutex_lock(d->lock);
  if (d->sessions > 0) {
    d->sessions--;
    if (d->sessions == 0)
      d->mailsthissession = 0;
  }
  mutex_unlock(d->lock);
}

/* The count of queue entries changes atomically: many threads' entries
 * refer to one domain, and dns_usedomain is called by the queue code while
 * it already holds the entry's lock. */
void dns_usedomain(domaininfo_t *d)
{
  if (d == nullptr)
    return;
  __atomic_add_fetch(&d->entries, 1, __ATOMIC_SEQ_CST);
}

void dns_releasedomain(domaininfo_t *d)
{
  if (d == nullptr)
    return;
  mutex_lock(d->lock);
  if (__atomic_sub_fetch(&d->entries, 1, __ATOMIC_SEQ_CST) == 0)
    xlog(XF_GENERAL + XL_DEBUG, "%s: No more entries for domain %s\n", __func__, d->domainname);
  mutex_unlock(d->lock);
}
