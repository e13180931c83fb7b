/*
 * credits.h - user credits and charging: credit checks, the reservation
 * at reception, the charge after sending, and the batched credit
 * operations written to the database or sent to a credit service.
 */
#ifndef QUZ_CREDITS_H
#define QUZ_CREDITS_H

#include "amount.h"
#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_t dynconf3_t;
typedef struct dbprofile_t dbprofile_t;
typedef struct _connectorchild connectorchild_t;
typedef struct qe_t QE;
typedef struct vbuf_t vbuf_t;

/* The columns that receive credit updates. */
typedef enum {
  COL_CREDITSLOOKUP = 0,
  COL_CREDITSSEND = 1,
  COL_CREDITSSENDDEC = 2,
  COL_CHARGE_BALANCE = 3,
  COL_COUNT = 4
} user_column_t;

/* DISABLE_CREDITS, set by every apply, read by every charging thread. */
extern QUZ_ATOMIC(int) disable_credits;

/* Sets up the batched operations (after the stores, before the server
 * reports itself running). */
void user_ops_init(dynconf3_t *conf);
/* Re-reads the summed pairs after a refresh. */
void user_ops_reload(void);
/* Writes the batched operations; the main loop calls it once a second
 * with summarize 1. A failed update stays queued for the next flush. */
void user_ops_flush(int summarize);
/* Flushes the last operations and releases the module. */
void user_ops_shutdown(void);
/* Queues " + ..." fragments for a user's column; flushed at once unless
 * batch is set (or the column's fragments grow past 1024 bytes). */
void user_add_op(dbprofile_t *profile, int userid, const char *username, int column, const char *adds,
                 const char *subs, int batch);

/* The reservation for a message received from the instance's user, taken
 * in the database in one step with the check that the balance covers it:
 * 0 (taken, or nothing to take), or LOGIN_NO_CREDIT when the balance does
 * not cover it or it could not be taken (nothing was taken). */
int access_charge(connectorchild_t *cc);
/* Gives back the reservation of a message that was not accepted after
 * all. */
void access_uncharge(connectorchild_t *cc);
/* The charge after the entry was sent on the instance. */
void access_chargemore(connectorchild_t *cc, QE *qe);
/* The balance (column, default charge_balance) of the named user or the
 * instance's own into out: 0, or -1 (out empty). */
int access_get_charge_balance(connectorchild_t *cc, vbuf_t *out, const char *column, const char *username);
/* A peer node's counter "user/column" with its totals. */
void user_counter_cb(const char *key, int nodeid, double p, double n);

/* A plain decimal number ("3", "-0.05", ".5"), nothing else: 0, or -1. */
int credit_parse_amount(const char *text, amount_t *amount);
/* Appends text as a JSON string (quoted, escaped). */
void json_append_string(vbuf_t *out, const char *text);

typedef struct _connectorchild connectorchild_t;
/* Reserves the charge of one received message for the instance's user:
 * 0, or LOGIN_NO_CREDIT (nothing taken). */
int access_charge(connectorchild_t *cc);
void access_uncharge(connectorchild_t *cc);

#ifdef __cplusplus
}
#endif

#endif
