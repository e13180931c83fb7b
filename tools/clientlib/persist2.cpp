/*
 * persist2.cpp - spool persistence and the XML export as quzclient and
 * quzstat see them: nothing is written or read back.
 */
#include "spool.h"

extern "C" {

int persist_keep_damaged(const char *path)
{
  (void)path;
  return 0;
}

int persist_parseint(const char *line, const char *key, int *out)
{
  (void)line;
  (void)key;
  (void)out;
  return 0;
}

int persist_parsetime(const char *line, const char *key, time_t *out)
{
  (void)line;
  (void)key;
  (void)out;
  return 0;
}

int persist_appendxml_int(vbuf_t *buf, const char *name, int value)
{
  (void)buf;
  (void)name;
  (void)value;
  return 0;
}

int persist_appendxml_time(vbuf_t *buf, const char *name, time_t value)
{
  (void)buf;
  (void)name;
  (void)value;
  return 0;
}

int persist_appendxml_string(vbuf_t *buf, const char *name, const char *value)
{
  (void)buf;
  (void)name;
  (void)value;
  return 0;
}

int persist_appendxml_vbuf(vbuf_t *buf, const char *name, const vbuf_t *value)
{
  (void)buf;
  (void)name;
  (void)value;
  return 0;
}

int persist_appendxml_vbuf_hex(vbuf_t *buf, const char *name, const vbuf_t *value)
{
  (void)buf;
  (void)name;
  (void)value;
  return 0;
}

} // extern "C"
