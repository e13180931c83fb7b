/*
 * hostprobe.h - the mail-exchanger lookup tool as a callable program, for
 * its main and its tests.
 */
#ifndef QUZ_TOOLS_HOSTPROBE_H
#define QUZ_TOOLS_HOSTPROBE_H

#ifdef __cplusplus
extern "C" {
#endif

/* One address found for the domain. */
typedef struct hostinfo_t {
  char prio[6];   /* the exchanger's preference in decimal */
  char *hostname; /* owned */
  int family;     /* AF_INET or AF_INET6 */
  char *ipbuf;    /* owned: the address as text */
} hostinfo_t;

void hostinfo_free(void *hostinfo);

/* Exit statuses. */
#define HOSTPROBE_EXIT_FOUND 0     /* the addresses are listed */
#define HOSTPROBE_EXIT_USAGE 1     /* no domain given, or an unknown option */
#define HOSTPROBE_EXIT_NO_RECORDS 2 /* the domain has no records: "no hits of any kind for" it */
#define HOSTPROBE_EXIT_NO_ANSWER 3 /* the name server did not answer (every query) */

/* Runs hostprobe with the command line, on the calling thread's resolver
 * state: its exit status. */
int hostprobe_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
