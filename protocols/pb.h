/*
 * pb.h - phone books of the own protocol's clients, kept in two SQL tables
 * of the global database profile.
 */
#ifndef QUZ_PB_H
#define QUZ_PB_H

#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs one of PBCREATE to PBREMOVE (operation 20 to 24) for the user:
 * the RETCODE of the reply. mayadmin: the user may change public books. */
int pb_action(yrp_oh_t *request, int operation, const char *username, int mayadmin);
/* Appends a RETCODE and the listed books or entries to reply; nothing
 * when no database connection was available. */
void pb_genlist_to(yrp_oh_t *request, const char *username, int mayadmin, yrp_oh_t *reply);

#ifdef __cplusplus
}
#endif

#endif
