/*
 * settings.h - the settings kept by the configuration layer
 * (settings.cpp): the start-time ones with the start gate, and the values
 * every apply of the configuration takes for readers on any thread. The
 * layers below the daemon read them here without reaching up into it;
 * quzd.h and refresh.h pass them on to the daemon's own modules.
 */
#ifndef QUZ_SETTINGS_H
#define QUZ_SETTINGS_H

#include "std.h"
#include "mutex.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct refobj_t refobj_t;

/* The start-time settings and the start gate, kept by the configuration
 * layer (server/config/settings.cpp) so that the layers below the daemon
 * read them without calling up. */
extern int64_t seqno_start; /* --seqno; -1 when not given */
extern mutex_t *startlock; /* the start gate */
/* Start-up settings read by every thread (atomic: the XML import and the
 * credit set-up change them later). */
extern QUZ_ATOMIC(int) persistfiles;        /* PERSISTFILES, read once at start */
extern QUZ_ATOMIC(int) persistdlrs;         /* PERSISTDLRS, default persistfiles */
extern QUZ_ATOMIC(int) use_quzuser_credits; /* USE_QUZUSER_CREDIT */

/* Numbers read by any thread at any time: each is atomic, so a reader
 * sees the old value or the new one, never a torn one.
 * DEFAULT_CHARCODE_TEXT (the code of message texts without their own
 * CHARCODE, 0 when not configured), CONNECTORLOG_NAMES > 0, NOEXPIRE,
 * MAXTOTALQUEUESIZE and MAXTOTALQUEUESIZE_SOFT (-1: no limit). */
extern QUZ_ATOMIC(int) default_charcode_text;
extern QUZ_ATOMIC(int) connector_log_names;
extern QUZ_ATOMIC(int) no_expire;
extern QUZ_ATOMIC(long) maxtotalqueuesize;
extern QUZ_ATOMIC(long) maxtotalqueuesize_soft;

/* The values each apply takes from the configuration for readers on any
 * thread. They are kept by the configuration layer (server/config/), so
 * that the engine, drivers and access modules read them without reaching
 * up into the daemon; the apply (and, for the first two atomics below,
 * the connector step of every apply, also when the rest of the apply is
 * skipped) stores them.
 *
 * SERVERNAME ("QUZ" when empty), DEFAULT_CHARGE ("1" when empty) and
 * PERL_SERVER (NULL when empty) as the last apply stored them; NULL before
 * the first apply. An apply replaces a text whole and never changes one in
 * place, so the text a reader got stays valid, unchanged, until it drops
 * *hold with refobj_release (a NULL hold is ignored). */
const vbuf_t *servername_hold(refobj_t **hold);
const vbuf_t *default_charge_hold(refobj_t **hold);
const vbuf_t *perl_server_hold(refobj_t **hold);

/* Store a copy of text (NULL: none, as before the first apply); readers of
 * the old text keep it until they release it. */
void servername_set(const char *text);
void default_charge_set(const char *text);
void perl_server_set(const char *text);

#ifdef __cplusplus
}
#endif

#endif
