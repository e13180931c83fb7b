/*
 * domain.h - the mail-domain table and mail-exchanger look-ups.
 *
 * One entry per mail domain (and port) keeps the domain's limits
 * (parallel sessions, mails per session, mails per minute, pause after a
 * failure), its counters and a cache of its mail exchangers with their
 * addresses. Exchangers are ordered by preference, equal preferences in a
 * random order drawn at each look-up; per exchanger the IPv6 addresses
 * come before the IPv4 ones. The SMTP client asks for the first address,
 * for the next one after a failed connect, and whether it may send now.
 *
 * Locking: the table's lock covers finding, creating and re-sorting
 * entries; each entry's lock covers its records, counters and pause. The
 * order is table lock, then entry lock. Look-ups run with the entry's lock
 * held. Each thread has its own resolver state (queries over TCP, the
 * connection kept open), closed by dns_cleanup_thread when the thread
 * ends. Entries are never freed before dns_destroy.
 */
#ifndef QUZ_DOMAIN_H
#define QUZ_DOMAIN_H

#include <resolv.h>
#include <sys/socket.h>

#include "std.h"
#include "vbuftype.h"
#include "pbuf.h"
#include "mutex.h"
#include "errorfilter.h"
#include "tcp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_t dynconf3_t;

/* Bit of domaininfo_t.flags: configured by a DOMAIN section. */
#define DOMAIN_FLAG_CONFIGURED 0x1

typedef struct mx_record_t mx_record_t;

/* One address of a mail exchanger (no port). */
typedef struct ip_record_t {
  struct sockaddr_storage addr;
  mx_record_t *mx_record;
} ip_record_t;

/* One mail exchanger of a domain. */
struct mx_record_t {
  int prio;            /* its preference */
  uint32_t rnd;        /* random tie-break among equal preferences */
  time_t valid_until;  /* dropped once the time reaches it; -1: at the next look */
  char *name;          /* host name */
  char *cname_value;   /* the alias target found for the name, or NULL */
  pbuf_t *a_records;   /* ip_record_t, in the order found */
};

typedef struct domaininfo_t {
  char *domainname;
  mutex_t *lock;
  pbuf_t *records;       /* mx_record_t, sorted by prio then rnd, owned */
  int flags;             /* DOMAIN_FLAG_CONFIGURED */
  int mailsthissession;
  int mailspersession;   /* 0: no limit */
  int mailsperminute;    /* 0: no limit */
  int maxsessions;
  int sessions;
  int retrytime;         /* seconds paused after a failure */
  int entries;           /* queue entries that refer to the domain */
  time_t lookup;         /* last time the entry was fetched */
  time_t holduntil;      /* end of the current pause */
  error_filter_t *minute_filter; /* NULL without a per-minute limit */
  vbuf_t port;
} domaininfo_t;

/* Limits of a mail domain: from its DOMAIN section, the "*" section or the
 * built-in defaults. */
typedef struct domain_settings_t {
  int maxsessions;     /* sessions at once */
  int mailspersession; /* 0: no limit */
  int mailsperminute;  /* 0: no limit */
  int retrytime;       /* seconds paused after a failure */
  int port;
} domain_settings_t;

/* The built-in settings: 1 session, no mail limits, 300 s pause, port 25. */
void domain_settings_default(domain_settings_t *s);

/* Builds the table once from the DOMAIN sections (built-in defaults for
 * a NULL configuration); later calls do nothing. It reads sections, so it
 * is defined with the configuration model, which calls the two functions
 * below. */
void dns_init(dynconf3_t *conf);
/* Creates the table with the settings of domains no section names (NULL:
 * the built-in ones). 0 when created now, 1 when it already exists (then
 * nothing changes), -1 on failure. */
int dns_init2(const domain_settings_t *defaults);
/* Adds a configured domain (flag DOMAIN_FLAG_CONFIGURED) with its settings
 * (NULL: the defaults); nothing for a NULL name, the name "*" or before
 * dns_init2. */
void dns_add_configured(const char *name, const domain_settings_t *s);
void dns_destroy(void);

/* The entry of the domain (and the port, when given and not empty),
 * created with the defaults when missing; returned locked. NULL only for
 * a NULL name or before dns_init. */
domaininfo_t *dns_getlockeddomain(const char *domainname, const vbuf_t *port);
void dns_domainlock(domaininfo_t *domain);
void dns_domainunlock(domaininfo_t *domain);

/* Under the entry's lock: 1 and the best address in *addr (with the
 * exchanger's name and preference), 0 when the domain has none. */
int domain_get_first(domaininfo_t *domain, quz_ipaddr_t *addr);
/* Drops *addr (the address just tried), then as domain_get_first. */
int domain_get_next(domaininfo_t *domain, quz_ipaddr_t *addr);
/* Drops the address from the cache. */
void domain_remove_result(domaininfo_t *domain, const quz_ipaddr_t *addr);

/* 1 when a mail may be sent to the domain now; with lock set the entry's
 * lock is taken and released here. */
int dns_throttleok(domaininfo_t *domain, int lock);
void dns_pause(domaininfo_t *domain);
void dns_mailsent(domaininfo_t *domain, time_t now);
void dns_domainrelease(domaininfo_t *domain);
void dns_usedomain(domaininfo_t *domain);
void dns_releasedomain(domaininfo_t *domain);

/* The calling thread's resolver state, opened on first use. Tests and
 * tools may point it at another name server. */
struct __res_state *dns_thread_state(void);
/* The calling thread's queries since its resolver state was opened that
 * got no answer: no reply, a server failure or a refusal ("no such
 * domain" and "no record of that type" are answers). */
int dns_thread_unanswered(void);
/* Closes the calling thread's resolver state; the thread layer calls it as
 * each worker ends. */
void dns_cleanup_thread(void);

#ifdef __cplusplus
}
#endif

#endif
