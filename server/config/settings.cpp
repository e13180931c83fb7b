/*
 * settings.cpp - the start-time settings: values taken once while the
 * server starts (from the command line or the configuration) and only
 * read afterwards, and the start gate.
 *
 * Also the values every apply of the configuration takes and any thread
 * reads at any time: numbers as atomics, texts as immutable buffers held
 * by reference count and swapped whole. The daemon's apply and the
 * connector pass store them; nothing else writes them.
 *
 * They sit in the configuration layer, below the stores, queues, engine
 * and drivers that read them, so that none of those reaches up into the
 * daemon for them; quzd sets the start-time ones during start-up (run
 * modes, PERSISTFILES, PERSISTDLRS, USE_QUZUSER_CREDIT, --seqno) and
 * creates the gate.
 */
#include "settings.h"
#include "refcount.h"

int64_t seqno_start = -1;
mutex_t *startlock = nullptr;
QUZ_ATOMIC(int) persistfiles{1};
QUZ_ATOMIC(int) persistdlrs{1};
QUZ_ATOMIC(int) use_quzuser_credits{0};

QUZ_ATOMIC(int) default_charcode_text{0};
QUZ_ATOMIC(int) connector_log_names{0};
QUZ_ATOMIC(int) no_expire{0};
QUZ_ATOMIC(long) maxtotalqueuesize{-1};
QUZ_ATOMIC(long) maxtotalqueuesize_soft{-1};

namespace {

// The texts taken at every apply (SERVERNAME, DEFAULT_CHARGE, PERL_SERVER).
// Each is an immutable vbuf_t swapped whole: readers hold the one they got,
// the last holder frees it.
mutex_t servername_lock = MUTEX_INITIALIZER;
refcounter_t servername = REFCOUNTER_INITIALIZER(&servername_lock);
mutex_t default_charge_lock = MUTEX_INITIALIZER;
refcounter_t default_charge = REFCOUNTER_INITIALIZER(&default_charge_lock);
mutex_t perl_server_lock = MUTEX_INITIALIZER;
refcounter_t perl_server = REFCOUNTER_INITIALIZER(&perl_server_lock);

} // namespace

const vbuf_t *servername_hold(refobj_t **hold)
{
  return refcounter_get_text(&servername, hold);
}

const vbuf_t *default_charge_hold(refobj_t **hold)
{
  return refcounter_get_text(&default_charge, hold);
}

void servername_set(const char *text)
{
  refcounter_set_text(&servername, text);
}

void default_charge_set(const char *text)
{
  refcounter_set_text(&default_charge, text);
}

const vbuf_t *perl_server_hold(refobj_t **hold)
{
  return refcounter_get_text(&perl_server, hold);
}

void perl_server_set(const char *text)
{
  refcounter_set_text(&perl_server, text);
}
