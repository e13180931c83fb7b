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

/* Runs hostprobe with the command line, on the calling thread's resolver
 * state; always 0. */
int hostprobe_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
