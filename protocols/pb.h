/*
 * pb.h - phone books of the own protocol's clients, kept in two SQL tables
 * of the global database profile.
 */
#ifndef QUZ_PB_H
#define QUZ_PB_H

#include "dbprofile.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Book type of a public book; every other value is private. */
#define PB_TYPE_PUBLIC 1

/* How pb_gettype finds the book. */
enum {
  PB_LOOKUP_BOOK = 1, /* by the book's id */
  PB_LOOKUP_ENTRY = 2 /* by the id of one of its entries */
};

/* Runs one of PBCREATE to PBREMOVE (operation 20 to 24) for the user:
 * the RETCODE of the reply. mayadmin: the user holds the phone-book
 * permission and may change every book; others change only the private
 * books they created. */
int pb_action(yrp_oh_t *request, int operation, const char *username, int mayadmin);
/* Appends a RETCODE and the listed books or entries to reply; nothing
 * when no database connection was available. */
void pb_genlist_to(yrp_oh_t *request, const char *username, int mayadmin, yrp_oh_t *reply);
/* The type of the book found by id (kind PB_LOOKUP_BOOK or
 * PB_LOOKUP_ENTRY): 0 when there is no such book or for another kind,
 * -1 when the look-up itself failed (no connection, statement error). */
int pb_gettype(DBH *dbh, int id, int kind);

#ifdef __cplusplus
}
#endif

#endif
