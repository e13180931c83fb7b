/*
 * message_calls.cpp - the engine's answers to what the message layer asks
 * of it: the tables of the delivery-report machinery, the job intake and
 * the correlation store, installed by connector_init so that the message
 * layer never calls up into the engine.
 *
 * The tables name the engine's own functions and what it reaches itself
 * (the credit check and the users' report settings, the MMS codec, the HLR
 * answer); the layer's own entries (report matcher, throttle, failure
 * statistics, the store's operations, the clock) are named here too, since
 * an installed table replaces the whole default.
 */
#include "session/session.h"
#include "registry/registry.h"
#include "intake/intake.h"
#include "send/send.h"
#include "config.h"

// The tables' types are the message layer's own, declared beside it.
#include "../../message/dlr_calls.h"
#include "../../message/intake_calls.h"
#include "../../message/kwstore_calls.h"

#include <unistd.h>

#include "accessuser.h"
#include "dlrtype.h"
#include "http.h"
#include "kwstore.h"
#include "mms.h"
#include "qstats.h"
#include "queues.h"
#include "storedb.h"
#include "throttle.h"

namespace {

void pause_ms(int ms) { usleep((useconds_t)ms * 1000); }

const dlr_calls_t kDlrCalls = {
    connector_createqe,
    connector_handle_received,
    connector_routeto,
    connector_plugin_dlr,
    connector_plugin_result,
    connector_build_forward_delete_qe,
    connector_delete_qe,
    connector_terminateqe,
    connector_queue_extractid_anywhere,
    connector_setformattedaddresses,
    connector_havepermission,
    access_get_dlr_settings,
    failure_update,
    hlrlookup_reply,
    connector_getbyname,
    dlr_clock_ms,
};

const intake_calls_t kIntakeCalls = {
    access_checkcredit_for_pdus, connector_createqe, connector_parse_charcode,
    connector_havepermission,    connector_setaddresses, connector_plugin,
    throttle_control_cc,         connector_handle_received, dlrinfo_create,
    dlr_extract_and_send,        mms_decode, mms_submit,
    mms_getaddrtype,             mms_add_name, mms_destroy,
    pause_ms,
};

const kwstore_calls_t kKwstoreCalls = {
    kwstore_db_add,           kwstore_db_get,    kwstore_db_get_entries,
    kwstore_db_update_record, kwstore_db_remove, connector_delete_qe,
};

} // namespace

void connector_install_message_calls(void)
{
  dlr_install_calls(&kDlrCalls);
  intake_install_calls(&kIntakeCalls);
  kwstore_install_calls(&kKwstoreCalls);
}
