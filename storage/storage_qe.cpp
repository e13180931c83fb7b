/*
 * storage_qe.cpp - the records of queue entries and message status
 * records in the stored-record codec.
 */
#include "storage.h"

#include "qeinfo.h"
#include "queuetype.h"
#include "xlog.h"

namespace {

void pack_one(yrp_option_t *option, void *arg)
{
  if (option == nullptr || option->key == YRP_KEY_ID || option->key == YRP_KEY_MESSAGE_NOT_PERSISTED)
    return;
  storage_packoption(static_cast<vbuf_t *>(arg), option);
}

} // namespace

void storage_pack_qe(vbuf_t *vbuf, QE *qe)
{
  if (qe == nullptr)
    return;
  int32_t status = QE_STATUS_BUSY;
  vbuf_append2(vbuf, &status, (int)sizeof status);
  qe_foreach_option(qe, pack_one, vbuf);
}

int qe_unpack_options(QE *qe, const char *data, int len)
{
  if (qe == nullptr || data == nullptr)
    return -1;
  const char *p = data;
  const char *end = data + len;
  // Each field goes straight from the record into the entry: a start-up
  // load decodes millions of them, and an option made only to be copied
  // would cost an allocation and a free each.
  while (p < end) {
    storage_field_t f;
    p = storage_extractfield(p, end, &f);
    if (p == nullptr)
      return -1;
    if (f.key == YRP_KEY_MESSAGEIDIN)
      qe_option_delete(qe, YRP_KEY_MESSAGEIDIN);
    switch (f.type) {
    case YRP_TYPE_INT:
      qe_option_addint(qe, f.key, (int)f.number);
      break;
    case YRP_TYPE_TIME:
      qe_option_addtime(qe, f.key, f.number);
      break;
    case YRP_TYPE_INT64:
      qe_option_addint64(qe, f.key, f.number);
      break;
    default:
      qe_option_add2(qe, f.key, f.text, f.len);
    }
  }
  return 0;
}

void storage_pack_qeinfo(vbuf_t *vbuf, const qeinfo_t *info)
{
  if (info == nullptr)
    return;
  storage_packtime(vbuf, YRP_KEY_STARTSECS, info->startsecs);
  storage_packint(vbuf, YRP_KEY_STATUS, (int)info->status);
  storage_packvbuf(vbuf, YRP_KEY_USERNAME, &info->username);
}

int storage_unpack_qeinfo(qeinfo_t *info, const char *data, int len)
{
  if (info == nullptr || data == nullptr)
    return -1;
  const char *p = data;
  const char *end = data + len;
  while (p < end) {
    int key = -1;
    p = storage_getfieldkey(p, end, &key);
    if (p == nullptr)
      return -1;
    if (key == YRP_KEY_STATUS) {
      int status = 0;
      p = storage_unpack_int4(p, end, &status);
      info->status = (yrp_status_t)status;
    } else if (key == YRP_KEY_STARTSECS) {
      p = storage_unpack_time_t(p, end, &info->startsecs);
    } else if (key == YRP_KEY_USERNAME) {
      p = storage_extractvbuf(p, end, &info->username);
    } else {
      return 0;
    }
    if (p == nullptr)
      return -1;
  }
  return 0;
}
