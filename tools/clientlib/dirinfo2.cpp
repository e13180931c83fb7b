/*
 * dirinfo2.cpp - the spool directory tree as quzclient and quzstat see
 * it: the tools spool nothing.
 */
#include "spool.h"

extern "C" {

void dirinfo_addchild(dirinfo_t *node)
{
  (void)node;
}

int dirinfo_unlink(dirinfo_t *node, const char *path)
{
  (void)node;
  (void)path;
  return 0;
}

} // extern "C"
