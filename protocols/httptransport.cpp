/*
 * httptransport.cpp - the HTTP transport of driver-library connectors
 * whose library brings no transport of its own.
 *
 * Every block a driver leaves in its argument record goes out as one HTTP
 * request to the connector's ADDRESS, and the body of the reply comes back
 * in the same record for the driver to decode. The instance keeps one
 * cookie jar (its `transportinfo`) from transport_init to transport_free,
 * so a provider's session cookie is sent back on the next request.
 *
 * What the driver adds to a request passes the same rules as an entry's
 * own: extra header lines only in "Name: value" form, one by one, and URL
 * data that joins the query string with the right separator.
 */
#include "http.h"
#include "httputil.h"
#include "connector.h"
#include "cookie.h"
#include "dllout.h"
#include "xlog.h"

namespace {

struct httptransportinfo_t {
  cookiejar_t *jar;
};

httptransportinfo_t *info_of(connectorchild_t *cc)
{
  return cc != nullptr ? static_cast<httptransportinfo_t *>(cc->transportinfo) : nullptr;
}

cookiejar_t *jar_of(connectorchild_t *cc)
{
  httptransportinfo_t *info = info_of(cc);
  return info != nullptr ? info->jar : nullptr;
}

/* The reply wait when the driver gives none, in seconds. */
constexpr int kDefaultTimeout = 25;

bool has_httpdata(const dll_encoder_arg_t *arg)
{
  const dll_http_request_t *h = arg->httpdata;
  return h != nullptr && (h->protocol != 0 || vbuf_length(&h->urldata) > 0 || vbuf_length(&h->headers) > 0);
}

/* Appends query data to the path: after '?' when the path has no query
 * yet, after '&' when its query already holds something. */
void append_query(vbuf_t *url, const vbuf_t *data)
{
  const char *path = vbuf_notnull(url);
  int len = vbuf_length(url);
  if (strchr(path, '?') == nullptr)
    vbuf_appendbyte(url, '?');
  else if (len > 0 && path[len - 1] != '?' && path[len - 1] != '&')
    vbuf_appendbyte(url, '&');
  vbuf_appendbuf(url, data);
}

/* The driver's extra header lines, each checked as the entries' own
 * HTTP_HEADERS lines are. */
void add_driver_headers(http_request_t *request, const vbuf_t *headers)
{
  if (vbuf_length(headers) == 0)
    return;
  yrp_oh_t oh;
  yrp_oh_init(&oh, 1);
  yrp_option_add2(&oh, YRP_KEY_HTTP_HEADERS, vbuf_notnull(headers), vbuf_length(headers));
  for (int i = 0; i < oh.noptions; i++)
    http_request_append_header(oh.options[i], request);
  yrp_oh_destroy(&oh);
}

} // namespace

extern "C" {

void httptransport_init(connectorchild_t *cc)
{
  if (cc == nullptr)
    return;
  httptransport_free(cc);
  auto *info = static_cast<httptransportinfo_t *>(kjo_calloc(1, sizeof(httptransportinfo_t)));
  info->jar = cookiejar_create();
  cc->transportinfo = info;
}

void httptransport_free(connectorchild_t *cc)
{
  httptransportinfo_t *info = info_of(cc);
  if (info == nullptr)
    return;
  cookiejar_free(info->jar);
  kjo_free(info);
  cc->transportinfo = nullptr;
}

int httptransport_write(connectorchild_t *cc, dll_encoder_arg_t *arg)
{
  if (cc == nullptr || arg == nullptr)
    return DLL_STATUS_FAILED;
  if (vbuf_length(&arg->vbuf) == 0 && !has_httpdata(arg))
    return DLL_STATUS_DONE;
  connector_t *c = cc->connector;
  http_request_t *request = http_request_create();
  request->cc = cc;
  request->ct = arg->ct;
  http_request_set_url(request, nullptr, c);
  if (arg->httpdata != nullptr) {
    if (arg->httpdata->protocol != 0)
      request->protocol = arg->httpdata->protocol;
    vbuf_appendbuf(&request->url, &arg->httpdata->urldata);
    add_driver_headers(request, &arg->httpdata->headers);
  }
  switch (arg->smscop) {
  case YRP_SMSCOP_SEND2:
    request->nmethod = HTTP_METHOD_POST;
    vbuf_appendbuf(request->data, &arg->vbuf);
    break;
  case YRP_SMSCOP_SEND3:
    request->nmethod = HTTP_METHOD_POST;
    request->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
    vbuf_appendbuf(request->data, &arg->vbuf);
    break;
  default:
    request->nmethod = HTTP_METHOD_GET;
    if (vbuf_length(&arg->vbuf) > 0)
      append_query(&request->url, &arg->vbuf);
    break;
  }
  http_request_set_auth(request, c, nullptr);
  cookiejar_t *jar = jar_of(cc);
  cookiejar_expire(jar);
  http_pdudump(cc, request, 0, 0);
  int forceclose = (connector_getflags(c, 0) & CONNF_FORCECLOSE) != 0;
  int rc = http_send_request(request, cc->FD, forceclose, jar);
  http_request_free(request);
  return rc != 0 ? DLL_STATUS_FAILED : DLL_STATUS_DONE;
}

int httptransport_read(connectorchild_t *cc, dll_encoder_arg_t *arg)
{
  if (cc == nullptr || arg == nullptr)
    return DLL_STATUS_FAILED;
  deadline_t deadline;
  deadline_init((arg->timeout > 0 ? arg->timeout : kDefaultTimeout) * 10, &deadline);
  cookiejar_t *jar = jar_of(cc);
  http_response_t *response = http_read_reqresponse(cc, cc->FD, &deadline, jar);
  http_logpdu_response(cc, response);
  arg->forceclose = response->forceclose;
  arg->error = response->status;
  vbuf_appendbuf(&arg->vbuf, response->data);
  int result;
  if ((arg->flags & DLL_ARG_IGNORE_TRANSPORT_STATUS) != 0)
    result = DLL_STATUS_DONE;
  else
    result = response->status >= 200 && response->status <= 299 ? DLL_STATUS_DONE : DLL_STATUS_FAILED;
  http_response_destroy(response);
  cookiejar_expire(jar);
  return result;
}

} // extern "C"
