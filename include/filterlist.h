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

/* Frees every filter list at shutdown. */
void filterlists_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
