/*
 * settings.cpp - the start-time settings: values taken once while the
 * server starts (from the command line or the configuration) and only
 * read afterwards, and the start gate.
 *
 * They sit in the configuration layer, below the stores, queues and
 * engine that read them, so that none of those reaches up into the daemon
 * for them; quzd sets them during start-up (run modes, PERSISTFILES,
 * PERSISTDLRS, USE_QUZUSER_CREDIT, --seqno) and creates the gate.
 */
#include "quzd.h"

int64_t seqno_start = -1;
mutex_t *startlock = nullptr;
QUZ_ATOMIC(int) persistfiles{1};
QUZ_ATOMIC(int) persistdlrs{1};
QUZ_ATOMIC(int) use_quzuser_credits{0};
