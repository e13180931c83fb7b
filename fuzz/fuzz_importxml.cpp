/*
 * fuzz_importxml.cpp - the XML import reader on arbitrary documents, with
 * a sink that releases every record it is handed.
 */
#include <cstddef>
#include <cstdint>

#include "dlrtype.h"
#include "kwsession.h"
#include "queuetype.h"
#include "sat.h"
#include "spool.h"
#include "xlog.h"
#include "yrp.h"

namespace {

int drop_qe(QE *qe, void *)
{
  qe_free2(qe, 0);
  return 0;
}

int drop_dlr(dlr_t *dlr, void *)
{
  dlr_free(dlr);
  return 0;
}

int drop_sat(const char *, const vbuf_t *, satentry_t *entry, time_t, void *)
{
  satentry_free(entry);
  return 0;
}

int drop_kwsession(kwsession_t *session, void *)
{
  kwsession_free2(session, 0);
  return 0;
}

const persist_import_sink_t sink = {drop_qe, drop_dlr, drop_sat, drop_kwsession, nullptr};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = [] {
    xloglevel = -1; // every refused document is logged
    yrp_init_options();
    return true;
  }();
  (void)ready;
  persist_importxml_memory(reinterpret_cast<const char *>(data), size, "fuzz", &sink, 1700000000);
  return 0;
}
