/*
 * connector_retry.h - rows of the RETRYSCHEME files, their parser and
 * their matching; shared by the retry module, its tests and its fuzz
 * target. The rest of the system uses the decisions in connector.h.
 */
#ifndef QUZ_CONNECTOR_RETRY_H
#define QUZ_CONNECTOR_RETRY_H

#include <sys/time.h>

#include "connector_services.h"
#include "connector_admin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Row flags beside the retry flags. */
#define RETRYINFO_ANY_ERROR 0x4000
#define RETRYINFO_ANY_COMMAND 0x8000

/* One row: "command error retrytime [connects [maxsleep [holddelay [flags]]]]". */
typedef struct retryinfo_t {
  int level;
  int command_low;
  int command_high;
  int error_low;
  int error_high;
  int retrytime;           /* seconds */
  int connects;            /* failed connects allowed */
  int maxsleep;            /* seconds to sleep after too many */
  int flags;               /* RETRYFLAG_ bits and RETRYINFO_ANY_ bits */
  struct timeval holddelay;
} retryinfo_t;

/* The rows read so far (retryinfo_t*, released with kjo_free). */
typedef struct retryscheme_state_t {
  pbuf_t *list;
} retryscheme_state_t;

/* Parses one row (comments and blanks already gone) onto state's list:
 * 0, or -1 for a row with fewer than three fields or an unreadable hold
 * delay. state is a retryscheme_state_t*. */
int connector_retryscheme_load_line(void *state, vbuf_t *line);
/* Reads one file (relative names under the install directory) onto the
 * state's list; the rows before a bad one stay. The reader's status. */
int connector_retryscheme_load(const char *name, retryscheme_state_t *state);
void connector_retryscheme_destroy(pbuf_t *list);
/* 1 when the row matches the key's level, command_low (the command) and
 * error_low (the error). */
int connector_match_retryinfo(const retryinfo_t *row, const retryinfo_t *key);
/* The first row of list that matches, or NULL. */
const retryinfo_t *connector_find_retryinfo(const pbuf_t *list, int level, int command, int error);

#ifdef __cplusplus
}
#endif

#endif
