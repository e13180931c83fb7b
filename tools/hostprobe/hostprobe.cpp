/*
 * hostprobe.cpp - shows, for one mail domain, the hosts and addresses to
 * which the outgoing SMTP connectors in mail-exchanger mode would deliver,
 * in the order they would try them.
 *
 * It runs the gateway's own mail-domain table with its built-in defaults
 * and walks the addresses exactly as the SMTP client does: the first, then
 * the next after each (each step drops the address before it), so the
 * output is that table's view. Exchangers of equal preference come in a
 * random order, as they do for the client.
 *
 * The exit status tells the cases apart: addresses found, a domain that
 * has no records ("no hits of any kind for" the domain), and a name server that did not
 * answer, which says nothing about the domain.
 */
#include "hostprobe.h"

#include "domain.h"
#include "listtype.h"
#include "pbuf.h"
#include "tcp.h"
#include "vbuftype.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

void hostinfo_free(void *hostinfo)
{
  auto *h = static_cast<hostinfo_t *>(hostinfo);
  if (h == nullptr)
    return;
  kjo_free(h->hostname);
  kjo_free(h->ipbuf);
  kjo_free(h);
}

namespace {

hostinfo_t *hostinfo_from(const quz_ipaddr_t *addr)
{
  auto *h = static_cast<hostinfo_t *>(kjo_calloc(1, sizeof(hostinfo_t)));
  if (h == nullptr)
    return nullptr;
  snprintf(h->prio, sizeof(h->prio), "%u", static_cast<unsigned>(addr->prio));
  h->hostname = xstrdup(vbuf_notnull(&addr->name));
  h->family = addr->addr.ss_family;
  char text[INET6_ADDRSTRLEN] = "";
  if (h->family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&addr->addr)->sin6_addr, text, sizeof(text));
  else
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&addr->addr)->sin_addr, text, sizeof(text));
  h->ipbuf = xstrdup(text);
  return h;
}

void usage(FILE *out, const char *prog)
{
  fprintf(out, "usage: %s domain\n", prog);
  if (out != stdout)
    return;
  printf("Lists the hosts and addresses mail for the domain goes to, in the order the gateway's\n"
         "SMTP connectors in mail-exchanger mode try them (exchangers of equal preference in a\n"
         "random order).\n"
         "Exit status: %d addresses listed, %d bad command line, %d the domain has no records,\n"
         "%d the DNS server did not answer (every query, or some: the list may be incomplete).\n",
         HOSTPROBE_EXIT_FOUND, HOSTPROBE_EXIT_USAGE, HOSTPROBE_EXIT_NO_RECORDS, HOSTPROBE_EXIT_NO_ANSWER);
}

} // namespace

int hostprobe_main(int argc, char **argv)
{
  const char *prog = argc > 0 ? argv[0] : "hostprobe";
  if (argc < 2) {
    usage(stderr, prog);
    return HOSTPROBE_EXIT_USAGE;
  }
  // No domain name begins with a dash: such an argument is an option.
  if (argv[1][0] == '-') {
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
      usage(stdout, prog);
      return HOSTPROBE_EXIT_FOUND;
    }
    fprintf(stderr, "%s: unknown option `%s'\n", prog, argv[1]);
    usage(stderr, prog);
    return HOSTPROBE_EXIT_USAGE;
  }
  srandom(static_cast<unsigned>(getpid()));
  list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
  dns_init2(nullptr);
  domaininfo_t *d = dns_getlockeddomain(argv[1], nullptr);
  dns_domainunlock(d);

  pbuf_t *hosts = pbuf_create(8, 8, hostinfo_free);
  int prio_width = 4, name_width = 8;
  if (d != nullptr) {
    quz_ipaddr_t addr;
    ipaddr_init(&addr);
    // The walk runs under the entry's lock, as the SMTP client's does.
    dns_domainlock(d);
    for (int ok = domain_get_first(d, &addr); ok; ok = domain_get_next(d, &addr)) {
      hostinfo_t *h = hostinfo_from(&addr);
      if (h == nullptr)
        break;
      int pw = static_cast<int>(strlen(h->prio));
      int nw = static_cast<int>(strlen(h->hostname));
      if (pw > prio_width)
        prio_width = pw;
      if (nw > name_width)
        name_width = nw;
      pbuf_append(hosts, h);
    }
    dns_domainunlock(d);
    ipaddr_destroy(&addr);
  }
  int unanswered = dns_thread_unanswered();

  int status = HOSTPROBE_EXIT_FOUND;
  if (pbuf_size(hosts) == 0 && unanswered > 0) {
    fprintf(stderr, "%s: the DNS server did not answer for `%s'\n", prog, argv[1]);
    status = HOSTPROBE_EXIT_NO_ANSWER;
  } else if (pbuf_size(hosts) == 0) {
    fprintf(stderr, "%s: no hits of any kind for `%s'\n", prog, argv[1]);
    status = HOSTPROBE_EXIT_NO_RECORDS;
  } else {
    printf("%*s  %*s  %-4s  %s\n", prio_width, "PRIO", -name_width, "HOSTNAME", "TYPE", "IP");
    for (int i = 0; i < pbuf_size(hosts); i++) {
      auto *h = static_cast<hostinfo_t *>(pbuf_getat(hosts, i));
      printf("%*s  %*s  %-4s  %s\n", prio_width, h->prio, -name_width, h->hostname,
             h->family == AF_INET6 ? "AAAA" : "A", h->ipbuf);
    }
    if (unanswered > 0) {
      // Some exchanger's addresses stayed unknown: the list is not all
      // the SMTP client would try once the server answers again.
      fflush(stdout);
      fprintf(stderr, "%s: the DNS server did not answer every query for `%s'; the list may be incomplete\n",
              prog, argv[1]);
      status = HOSTPROBE_EXIT_NO_ANSWER;
    }
  }
  fflush(stdout);

  pbuf_free(hosts);
  dns_cleanup_thread();
  dns_destroy();
  list_clear_registrars();
  vbuf_cleanup();
  return status;
}
