/*
 * filterlist.h - condition lists and filter lists.
 *
 * Only what the daemon calls so far is declared here; the module itself
 * is still to come.
 */
#ifndef QUZ_FILTERLIST_H
#define QUZ_FILTERLIST_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct filterlist_t filterlist_t;
/* The shared filter list of a file name, created empty on first use. */
filterlist_t *filterlist_findbyname(const char *filename);
/* Frees every filter list at shutdown. */
void filterlists_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
