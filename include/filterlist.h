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

typedef struct qe_t QE;
typedef struct vbuf_t vbuf_t;
/* 1 and the result of the first line whose conditions hold for the entry;
 * 0 for no match, no list or no entry. */
int filterlist_match(filterlist_t *list, QE *qe, vbuf_t *result);

#ifdef __cplusplus
}
#endif

#endif
