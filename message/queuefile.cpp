/*
 * queuefile.cpp - the text queue files and the shutdown flush of queues.
 *
 * A text queue file holds entries as blocks of "key value" lines (two
 * words each, the key a decimal option key) separated by empty lines; a
 * few keys carry their value in hexadecimal. Every entry read is routed
 * again and queued (or orphaned); the file is deleted afterwards, so an
 * entry is never loaded twice.
 *
 * The flush at shutdown empties every queue list, optionally storing each
 * entry first, and frees the entries without touching their stored
 * copies: they are what the next start loads.
 */
#include "queuefile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector.h"
#include "listtype.h"
#include "matcher.h"
#include "qe_db.h"
#include "queues.h"
#include "xstring.h"
#include "xtime.h"

namespace {

// Keys whose value a queue file holds in hexadecimal.
bool hex_value_key(int key)
{
  switch (key) {
  case YRP_KEY_SOURCESUBADDRESS:
  case YRP_KEY_DESTSUBADDRESS:
  case YRP_KEY_HEADER:
  case YRP_KEY_KEYWORD:
  case YRP_KEY_ITSSESSIONINFO:
    return true;
  default:
    return false;
  }
}

// Decodes a hex value; false for an odd length or a non-hex digit.
bool decode_hex(const char *hex, vbuf_t *out)
{
  size_t n = strlen(hex);
  if (n % 2 != 0 || !valid_hexmessage(hex))
    return false;
  vbuf_init(out);
  char *p = vbuf_ensuredptr(out, (int)(n / 2 + 1));
  int len = hex_decode2(hex, p, (int)n);
  out->len = (uint32_t)len;
  out->ptr[len] = '\0';
  return true;
}

// A value that is wholly a decimal number within the int range (its two
// limits excluded, as they are what an overflow reads as).
bool whole_int(const char *text, int *value)
{
  if (*text == '\0')
    return false;
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v <= INT_MIN || v >= INT_MAX)
    return false;
  *value = (int)v;
  return true;
}

void set_line(QE *qe, int key, const char *value)
{
  if (hex_value_key(key) || key == YRP_KEY_UDH) {
    char room[512];
    vbuf_t bytes;
    vbuf_initbuf(&bytes, room, sizeof room);
    if (!decode_hex(value, &bytes)) {
      xlog(XF_GENERAL + XL_WARNING, "%s: key %d on message %s has no hexadecimal value, skipped\n",
           "queues_loadfile", key, qe->id_s);
    } else if (key == YRP_KEY_UDH) {
      udh_free(qe->udh);
      qe->udh = udh_parse(udh_create(UDH_FLAG_CONCAT_ALWAYS), bytes.ptr, nullptr, (int)bytes.len);
    } else {
      qe_option_add2(qe, key, bytes.ptr, (int)bytes.len);
    }
    vbuf_freeptr(&bytes);
    return;
  }
  if (key == YRP_KEY_MESSAGE) {
    qe_set_message_from_hex(qe, value, (int)strlen(value));
    return;
  }
  if (key == YRP_KEY_MSGTYPE || key == YRP_KEY_STATUS || key == YRP_KEY_QPRIORITY)
    qe_option_delete(qe, key);
  int number = 0;
  // Addresses stay text: a leading zero or plus sign is part of them.
  if (key != YRP_KEY_SOURCEADDR && key != YRP_KEY_DESTADDR && whole_int(value, &number))
    qe_option_addint(qe, key, number);
  else
    qe_option_add2(qe, key, value, (int)strlen(value));
}

int insert_into_queues(QE *qe, void *arg)
{
  (void)arg;
  return queues_insert(qe);
}

void clear_list_step(void *list, void *arg)
{
  queue_clear_list(static_cast<list_t *>(list), arg);
}

int take_every_list(void *list, void *arg)
{
  (void)list;
  (void)arg;
  return 1;
}

} // namespace

int queues_loadfile2(const char *directory, const char *name, dirinfo_t *dirinfo,
                     queuefile_insert_t insert, void *arg)
{
  if (name == nullptr || insert == nullptr)
    return 0;
  std::string path = directory != nullptr && *directory != '\0'
                         ? std::string(directory) + "/" + name
                         : std::string(name);
  if (path.size() > 4095)
    path.resize(4095);
  regexp_matcher_t m;
  if (matcher_init(&m, REGEXP_MATCHER_WORD_WORD) != 0) {
    matcher_destroy(&m);
    return -1;
  }
  FILE *fp = fopen(path.c_str(), "re");
  if (fp == nullptr) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: No queues to load, file %s\n", "queues_loadfile",
         path.c_str());
    matcher_destroy(&m);
    return 0;
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: Loading queue from `%s'\n", "queues_loadfile", path.c_str());
  int count = 0;
  QE *qe = nullptr;
  auto finish = [&]() {
    if (qe == nullptr)
      return;
    dirinfo_addchild(dirinfo);
    count += insert(qe, arg);
    periodic_log("loaded message", nullptr);
    qe = nullptr;
  };
  vbuf_t line;
  vbuf_init3(&line, 256, 256);
  int row = 0;
  while (vbuf_gets(&line, fp) >= 0) {
    row++;
    // A NUL byte is damage: no value of this format holds one. The line
    // goes, the entry it belongs to stays.
    if (memchr(line.ptr, '\0', line.len) != nullptr) {
      xlog(XF_GENERAL + XL_ERROR, "%s: line %d of %s holds a NUL byte, skipped\n", "queues_loadfile",
           row, path.c_str());
      continue;
    }
    vbuf_chop(&line, '\r');
    if (line.len == 0) {
      finish();
      continue;
    }
    if (matcher_match(&m, line.ptr) < 3)
      continue;
    const char *keytext = matcher_result(&m, 1);
    char *end = nullptr;
    long key = strtol(keytext, &end, 10);
    if (*end != '\0' || key <= 0 || key > INT_MAX)
      continue;
    if (qe == nullptr)
      qe = qe_create();
    set_line(qe, (int)key, matcher_result(&m, 2));
  }
  finish();
  vbuf_freeptr(&line);
  fclose(fp);
  kjo_unlink(path.c_str());
  matcher_destroy(&m);
  return count;
}

extern "C" {

int queues_loadfile(const char *directory, const char *name, dirinfo_t *dirinfo)
{
  return queues_loadfile2(directory, name, dirinfo, insert_into_queues, nullptr);
}

void queues_load(void)
{
  time_t start = xgetsecs2(__func__);
  int n = queues_loadfile(quzdir, "queues.dat", nullptr);
  xlog(XF_GENERAL + XL_DEBUG, "%s: Done in %ld seconds, %d entries\n", __func__,
       (long)(xgetsecs2(__func__) - start), n);
}

void queue_clear(connectorchild_t *cc, list_t *list, int flush)
{
  if (list == nullptr)
    return;
  list_lock(list);
  int n = list_size(list);
  if (cc != nullptr)
    xlog_cb(connectorchild_logcheck, cc,
            cc->connector != nullptr ? &cc->connector->rotate_params : nullptr,
            XF_GENERAL + XL_DEBUG2, "%s: %s clear list at %p with %d elements\n", __func__,
            cc->nameno != nullptr ? cc->nameno : "", static_cast<void *>(list), n);
  else
    xlog(XF_GENERAL + XL_DEBUG2, "%s: clear list at %p with %d elements\n", __func__,
         static_cast<void *>(list), n);
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  QE *qe;
  while ((qe = static_cast<QE *>(list_extractfirst(list))) != nullptr) {
    if (flush)
      qe_db_save(c, qe, nullptr);
    // The stored copy stays: it is what the next start loads.
    qe_free2(qe, 0);
  }
  list_unlock(list);
}

void queue_clear_list(list_t *list, void *arg)
{
  const queue_clear_arg_t *a = static_cast<const queue_clear_arg_t *>(arg);
  queue_clear(a != nullptr ? a->cc : nullptr, list, a != nullptr ? a->flush : 0);
  list_destroy(list);
}

void queues_flush(int flush)
{
  for (int i = 0; connectors != nullptr && i < pbuf_size(connectors); i++) {
    connector_t *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    if (c == nullptr)
      continue;
    mutex_lock(c->flaglock);
    bool gone = (c->flags2 & CONNF2_GONE) != 0;
    mutex_unlock(c->flaglock);
    if (gone)
      continue;
    xlog_cb(connector_logcheck, c, &c->rotate_params, XF_GENERAL + XL_DEBUG,
            "%s: %s flushing queues\n", __func__, c->name != nullptr ? c->name : "");
    queue_clear(c->dummychild, c->unrouted, flush);
    // The lists leave the tree before they are destroyed, so that nothing
    // refers to them afterwards.
    mutex_lock(c->queuelock);
    pbuf_t *lists = tree_extractbyfunc(c->queues, take_every_list, nullptr);
    mutex_unlock(c->queuelock);
    queue_clear_arg_t arg{c->dummychild, flush};
    pbuf_foreach(lists, clear_list_step, &arg);
    pbuf_free(lists);
  }
  orphans_flush(flush);
}

} // extern "C"
