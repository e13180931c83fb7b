/*
 * drivers2.cpp - the protocol drivers quzclient and quzstat never run.
 *
 * The connector engine the tools share with the server names the driver
 * table of every protocol; the tools' one connector record is never
 * configured with a protocol, so these tables are empty, and a multimedia
 * submission is refused.
 */
#include "cimd2.h"
#include "connector.h"
#include "http.h"
#include "mms.h"
#include "ois.h"
#include "queuetype.h"
#include "smtp.h"
#include "ucp.h"
#include "zuo.h"

const connector_driver_t http_driver = {};
const connector_driver_t smtp_driver = {};
const connector_driver_t zuo_driver = {};
const connector_driver_t cimd2_driver = {};
const connector_driver_t ucp_driver = {};
const connector_driver_t ois_driver = {};
const connector_driver_t mms_driver = {};

extern "C" {

int mms_submit(connectorchild_t *cc, QE *qe, mms_t *mms, vbuf_t *sender)
{
  // The entry is handed over, and nobody submits it.
  (void)cc;
  (void)mms;
  (void)sender;
  qe_free2(qe, 0);
  return -1;
}

} // extern "C"
