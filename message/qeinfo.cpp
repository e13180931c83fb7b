/*
 * qeinfo.cpp - the message-status record the local route-log store keeps
 * per message id: status, start time and user name.
 */
#include "qeinfo.h"

#include <cstring>

#include "queuetype.h"

extern "C" {

void qeinfo_init(qeinfo_t *info)
{
  if (info == nullptr)
    return;
  info->status = YRP_STATUS_NOT_SET;
  info->startsecs = 0;
  vbuf_init0(&info->username);
}

qeinfo_t *qeinfo_create(void)
{
  auto *info = static_cast<qeinfo_t *>(kjo_malloc(sizeof(qeinfo_t)));
  qeinfo_init(info);
  return info;
}

void qeinfo_destroy(qeinfo_t *info)
{
  if (info == nullptr)
    return;
  vbuf_freeptr(&info->username);
  vbuf_init0(&info->username);
}

void qeinfo_free(qeinfo_t *info)
{
  if (info == nullptr)
    return;
  qeinfo_destroy(info);
  kjo_free(info);
}

void qeinfo_update(qeinfo_t *info, int status, const QE *qe)
{
  if (info == nullptr)
    return;
  info->status = (yrp_status_t)status;
  if (qe == nullptr)
    return;
  // The first start time stays: later entries of the same id (reports,
  // retries) carry their own.
  if (info->startsecs == 0)
    info->startsecs = (time_t)qe_option_gettime(qe, YRP_KEY_STARTSECS, 0);
  int len = 0;
  const char *user = qe_option_get2(qe, YRP_KEY_XUSERNAME, &len);
  if (user == nullptr)
    user = qe_option_get2(qe, YRP_KEY_USERNAME, &len);
  if (user != nullptr) {
    vbuf_init(&info->username);
    vbuf_append2(&info->username, user, len);
  }
}

int qeinfo_compare(const char *a, int alen, const char *b, int blen)
{
  if (alen != blen)
    return alen < blen ? -1 : 1;
  if (alen <= 0)
    return 0;
  int c = memcmp(a, b, (size_t)alen);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

} // extern "C"
