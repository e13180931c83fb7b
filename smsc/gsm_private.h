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
#endif
