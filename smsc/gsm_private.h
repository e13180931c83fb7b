/*
 * gsm_private.h - what the TPDU codec and the modem driver share: the log
 * line of an instance.
 */
#ifndef QUZ_GSM_PRIVATE_H
#define QUZ_GSM_PRIVATE_H

#include "connector.h"
#include "gsm.h"
#include "xlog.h"

/* A line of an instance: the function's name and the instance's label. */
#define GSMLOG(cc, level, format, ...)                                                              \
  xlog_cb(connectorchild_logcheck, (cc),                                                          \
          (cc) != nullptr && (cc)->connector != nullptr ? &(cc)->connector->rotate_params : nullptr, \
          XF_GENERAL + (level), "%s: %s " format, __func__,                                       \
          (cc) != nullptr && (cc)->nameno != nullptr ? (cc)->nameno : "", ##__VA_ARGS__)

#endif
