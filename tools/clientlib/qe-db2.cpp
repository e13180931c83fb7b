/*
 * qe-db2.cpp - the queue store as quzclient and quzstat see it: queues
 * are held in memory only, nothing is stored, and the store finds and
 * moves nothing.
 */
#include "qe_db.h"

extern "C" {

// The 1 is a fixed answer that depends on no setting or earlier call.
int qe_db_queue_internally(void)
{
  return 1;
}

// The pointer is not kept, so the hooks need not outlive the call and none is called from here.
void qe_db_set_queue_hooks(const qe_db_queue_hooks_t *hooks)
{
  (void)hooks;
}

// Each message gets the same 0, so the result cannot tell two messages apart.
int qe_db_getid(QE *qe)
{
  (void)qe;
  return 0;
}

void qe_db_expect_ids(int more)
{
  (void)more;
}

int qe_db_save(connector_t *c, QE *qe, vbuf_t *buffer)
{
  (void)c;
  (void)qe;
  (void)buffer;
  return 0;
}

int qe_db_save_batch(connector_t *const *cs, QE *const *qes, int n, int *stored)
{
  (void)cs;
  (void)qes;
  // Each flag is set although nothing is written: with n = 3, stored[0] to stored[2] become 1. The
  // array needs room for n values; with n of 0 or less it is not touched.
  for (int i = 0; i < n; i++)
    stored[i] = 1;
  return 0;
}

int qe_db_remove(QE *qe, int how)
{
  (void)qe;
  (void)how;
  return 0;
}

// No removal is ever queued, so holding and flushing may come in any order.
void qe_db_hold_removes(int on)
{
  (void)on;
}

void qe_db_flush_removes(void) {}

int qe_db_remove_freed(QE *qe)
{
  (void)qe;
  return 0;
}

int qe_db_release(QE *qe)
{
  (void)qe;
  return 0;
}

// Null comes on the first call already, so a loop that runs until null ends at once.
QE *qe_db_next(void *match)
{
  (void)match;
  return nullptr;
}

int qe_db_queuesize(connector_t *c)
{
  (void)c;
  return 0;
}

int qe_db_queuesize_cc(connectorchild_t *cc, const char *username)
{
  (void)cc;
  (void)username;
  return 0;
}

int qe_db_collect(connectorchild_t *cc, void *predicate, const char *connectorname, const char *username,
                  void *match)
{
  (void)cc;
  (void)predicate;
  (void)connectorname;
  (void)username;
  (void)match;
  return 0;
}

int qe_db_extractid(connector_t *c, void *state)
{
  (void)c;
  (void)state;
  return 0;
}

int qe_db_find(void *match)
{
  (void)match;
  return 0;
}

int qe_db_move(connectorchild_t *cc, void *arg)
{
  (void)cc;
  (void)arg;
  return 0;
}

int qe_db_expire(void)
{
  return 0;
}

int qe_db_reroute(void *arg)
{
  (void)arg;
  return 0;
}

} // extern "C"
