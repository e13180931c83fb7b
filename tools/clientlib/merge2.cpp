/*
 * merge2.cpp - reassembly of incoming multi-part messages as quzclient
 * and quzstat see it: the tools receive no messages, so no part is ever
 * taken for merging.
 */
#include "queues.h"

extern "C" {

int merge_in_add(connectorthread_t *ct, QE *qe, char *idbuf)
{
  (void)ct;
  (void)qe;
  (void)idbuf;
  return 0;
}

} // extern "C"
