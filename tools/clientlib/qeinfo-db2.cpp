/*
 * qeinfo-db2.cpp - the message status store as quzclient and quzstat see
 * it: nothing is recorded.
 */
#include "storedb.h"

extern "C" {

int qeinfo_db_init(void)
{
  return 0;
}

void qeinfo_db_shutdown(void) {}

int qeinfo_db_update(QE *qe, int status)
{
  (void)qe;
  (void)status;
  return 0;
}

int qeinfo_db_set_status(const char *id, int status)
{
  (void)id;
  (void)status;
  return 0;
}

int qeinfo_db_find(const char *id, qeinfo_t *info)
{
  (void)id;
  (void)info;
  return 0;
}

int qeinfo_db_trim(int maxsize, time_t now)
{
  (void)maxsize;
  (void)now;
  return 0;
}

void qeinfo_db_flush(void) {}

} // extern "C"
