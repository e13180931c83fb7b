// An HTTP plugin's answer as its endpoint sends it: whatever the bytes,
// reading them changes only the call's response, the entry's options and
// the report's network fields, and every text it sets is a line of the
// answer (no line feed inside).
#include "fuzz_support.h"

#include "dlrtype.h"
#include "plugin_http.h"
#include "queuetype.h"
#include "yrp.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  yrp_init_options();
  quzfuzz::Buf answer;
  vbuf_append2(&answer.v, data, static_cast<int>(size));
  pluginrequest_t *request = pluginrequest_create();
  pluginresponse_t *response = pluginresponse_create();
  QE *qe = qe_create();
  dlrinfo_t *info = dlrinfo_create();
  request->qe = qe;
  request->dlrinfo = info;
  plugin_http_read_answer("fuzz", "fuzz", &answer.v, request, response);
  FUZZ_CHECK(response->errormessage == nullptr || strchr(response->errormessage, '\n') == nullptr);
  FUZZ_CHECK(response->route == nullptr || strchr(response->route, '\n') == nullptr);
  FUZZ_CHECK(memchr(vbuf_notnull(&info->mcc), '\n', vbuf_length(&info->mcc)) == nullptr);
  kjo_free(pluginresponse_take_route(response));
  pluginresponse_free(response);
  pluginrequest_free(request);
  dlrinfo_free(info);
  qe_free0(qe);
  return 0;
}
