/*
 * sat2.cpp - sender-address pools as quzclient and quzstat see them:
 * there are none, so no address is ever replaced.
 */
#include "sat.h"

extern "C" {

int sat_create(const connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, const vbuf_t *destaddr)
{
  (void)cc;
  (void)qe;
  (void)incoming;
  (void)sourceaddr;
  (void)destaddr;
  return 0;
}

int sat_restore(const connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, vbuf_t *destaddr)
{
  (void)cc;
  (void)qe;
  (void)incoming;
  (void)sourceaddr;
  (void)destaddr;
  return 0;
}

satpool_t *satpool_find(const char *name)
{
  (void)name;
  return nullptr;
}

} // extern "C"
