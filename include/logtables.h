/*
 * logtables.h - the columns of the two SQL log tables that the connector
 * engine writes. A column is an option key and the type its value is
 * written as; the SQL column name is the key's keyword in lower case.
 */
#ifndef QUZ_LOGTABLES_H
#define QUZ_LOGTABLES_H

#include "std.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct yrp_colinfo_t {
  int key;                 /* option key; 0 ends a column list */
  yrp_type_t valuetype;    /* how the value is written into SQL */
} yrp_colinfo_t;

typedef struct tableinfo_t {
  const char *name;        /* NULL ends the table list */
  const char *idname;      /* the id column */
  const yrp_colinfo_t *dbcols;
} tableinfo_t;

/* "CONNECTORLOG" and "FILTERLOG", ended by a NULL name. */
extern const tableinfo_t tableinfo[];

/* The description whose name equals name ignoring case, or NULL. */
const tableinfo_t *tableinfo_find(const char *name);
/* The column of the key, or NULL. */
const yrp_colinfo_t *tableinfo_findcol(const tableinfo_t *info, int key);

#ifdef __cplusplus
}
#endif

#endif
