/*
 * urlhandler.cpp - URL handlers of incoming HTTP connectors: the request
 * goes to the first handler whose prefix begins its URL, in configuration
 * order, and a library handler answers it in a dialogue of one or two
 * calls (http_plugindata_t, httpplugin.h): the first describes the
 * request; when the handler's credentials are accepted, what it asks to
 * submit is queued and a second call learns the result, and a report it
 * fills is handed to the report matcher. The handler's status, content
 * type and text are the answer.
 *
 * The connector's handler set is held for the whole dialogue, so a
 * refresh never frees the record under it. The handler's lock is held
 * only while the library is reopened and the entry point taken; the call
 * itself runs without it and is counted in the record as running inside
 * the handle it was taken from, which keeps that handle open (httpplugin).
 *
 * Each instance keeps one plugininfo_t per handler library in a Tokyo
 * Cabinet map (cc->plugininfo) that only its own thread touches.
 */
#include <tcutil.h>

#include <cstring>
#include <string>

#include "connector.h"
#include "dlrtype.h"
#include "http.h"
#include "intake.h"
#include "plugin.h"
#include "refcount.h"
#include "seqno.h"
#include "xlog.h"
#include "xstring.h"

namespace {

/* The handler's entry point and the handle it lives in, with this call
 * counted in the handle; a null callback when the library is not usable. */
struct taken_callback {
  http_plugin_callback_t callback = nullptr;
  void *handle = nullptr;
};

taken_callback take_callback(connectorchild_t *cc, http_pluginconfig_t *handler)
{
  taken_callback taken;
  mutex_lock(handler->lock);
  CCLOG_AT(XF_PLUGIN, cc, XL_DEBUG2, "enter with handler %p handle %p dead_dllhandle %p flags %d",
           static_cast<void *>(handler), handler->dllhandle, handler->dead_dllhandle, handler->flags);
  if (http_pluginconfig_reload(handler) && handler->callback != nullptr) {
    taken.callback = handler->callback;
    taken.handle = handler->dllhandle;
    handler->handle_calls++;
  }
  mutex_unlock(handler->lock);
  return taken;
}

/* The call is over: its handle may now be given back by a file check. */
void give_back(http_pluginconfig_t *handler, const taken_callback &taken)
{
  if (taken.callback == nullptr)
    return;
  mutex_lock(handler->lock);
  if (taken.handle == handler->dllhandle)
    handler->handle_calls--;
  else if (taken.handle == handler->dead_dllhandle)
    handler->dead_calls--;
  mutex_unlock(handler->lock);
}

/* The report the handler filled, handed to the matcher, which takes it
 * over; the message text lives in a block the report owns. */
void send_report(connectorchild_t *cc, http_plugindata_t *data)
{
  dlrinfo_t *info = dlrinfo_create();
  vbuf_appendbuf(&info->err, &data->reason);
  int len = static_cast<int>(vbuf_length(&data->message));
  auto *text = static_cast<char *>(kjo_malloc(static_cast<size_t>(len) + 1));
  memcpy(text, vbuf_notnull(&data->message), static_cast<size_t>(len));
  text[len] = '\0';
  info->proxydata = text;
  info->mess = text;
  info->messlen = len;
  info->ddate = data->donedate;
  info->status = static_cast<yrp_status_t>(data->dlrstatus);
  vbuf_appendbuf(&info->keyword, &data->keyword);
  CCLOG_AT(XF_PLUGIN, cc, XL_DEBUG, "report for `%s' with status %d", vbuf_notnull(&data->keyword), data->dlrstatus);
  std::string source(vbuf_notnull(&data->source)), dest(vbuf_notnull(&data->dest));
  dlr_extract_and_send(cc, source.c_str(), dest.c_str(), info, nullptr);
}

/* The answer of the HTTP server: the handler's status, coding and text.
 * A handler that set no status (none an HTTP status line can carry) is
 * answered 200 when its session was authorised and what it submitted was
 * accepted; otherwise the server's status stands (401 or 402 after a
 * refused authorisation). */
void set_answer(http_request_t *request, const http_plugindata_t *data, bool accepted)
{
  if (data->status >= 100 && data->status <= 599)
    request->status = static_cast<http_status_t>(data->status);
  else if (accepted)
    request->status = HTTP_STATUS_200_OK;
  request->transferencoding = static_cast<http_encoding_t>(data->transferencoding);
  request->response_contenttype = static_cast<http_contenttype_t>(data->contenttype);
  vbuf_appendbuf(&request->statustext, &data->reply);
}

void library_dialogue(http_request_t *request, http_pluginconfig_t *handler, int prefixlen)
{
  connectorchild_t *cc = request->cc;
  taken_callback taken = take_callback(cc, handler);
  if (taken.callback == nullptr)
    return; // handled, with the answer as the server had it
  http_plugindata_t *data = http_plugindata_createfrom(request, prefixlen);
  CCLOG_AT(XF_PLUGIN, cc, XL_DEBUG2, "call func with 'handle_data'");
  taken.callback(data);

  const char *username = data->username != nullptr ? vbuf_notnull(data->username) : "";
  const char *password = data->password != nullptr ? vbuf_notnull(data->password) : "";
  bool accepted = false;
  if (http_authorize(cc, request, username, password, nullptr, nullptr, nullptr) == 0) {
    accepted = true;
    int n = data->oh.noptions;
    if (n > 0) {
      CCLOG_AT(XF_PLUGIN, cc, XL_DEBUG2, "got %d options", n);
      qeid_t id{};
      int rc = job_to_queue(cc, &data->oh, &id, 0);
      CCLOG_AT(XF_PLUGIN, cc, XL_DEBUG, "got ret %d from job_to_queue", rc);
      snprintf(data->messageid, sizeof data->messageid, "%s", id.s);
      data->status = rc;
      accepted = rc == 0;
      vbuf_init(&data->reply);
      data->operation = HTTP_OPERATION_AFTER_RECEIVE;
      taken.callback(data);
    }
    if (data->dlrstatus > 0)
      send_report(cc, data);
  }
  give_back(handler, taken);
  set_answer(request, data, accepted);
  http_plugindata_free(data);
}

/* The instance's record for the handler's library, made on first use. */
plugininfo_t *instance_info(connectorchild_t *cc, http_pluginconfig_t *handler, const char *document)
{
  const char *file = xgetnotnull(handler->filename);
  CCLOG_AT(XF_PLUGIN, cc, XL_DEBUG2, "enter with document `%s'", document);
  auto *map = static_cast<TCMAP *>(cc->plugininfo);
  if (map == nullptr) {
    map = tcmapnew();
    cc->plugininfo = map;
  }
  CCLOG_AT(XF_PLUGIN, cc, XL_DEBUG2, "look for existing handler in `%s' in map at %p", file, static_cast<void *>(map));
  int size = 0;
  const void *found = tcmapget(map, file, static_cast<int>(strlen(file)), &size);
  if (found != nullptr && size == sizeof(plugininfo_t *)) {
    plugininfo_t *info;
    memcpy(&info, found, sizeof info);
    CCLOG_AT(XF_PLUGIN, cc, XL_DEBUG2, "use existing plugininfo at %p with config at %p", static_cast<void *>(info),
             static_cast<void *>(info->config));
    // A refresh may have replaced the record of the same library.
    info->config = handler;
    return info;
  }
  plugininfo_t *info = plugininfo_create(handler);
  tcmapput(map, file, static_cast<int>(strlen(file)), &info, sizeof info);
  CCLOG_AT(XF_PLUGIN, cc, XL_DEBUG2, "create new plugininfo at %p for config at %p", static_cast<void *>(info),
           static_cast<void *>(handler));
  return info;
}

/* The first usable handler whose prefix begins url, in list order. */
http_pluginconfig_t *find_handler(connectorchild_t *cc, pbuf_t *handlers, const char *url)
{
  CCLOG_AT(XF_PLUGIN, cc, XL_DEBUG2, "look amongst %d handles for `%s'", pbuf_size(handlers), url);
  for (int i = 0; i < pbuf_size(handlers); i++) {
    auto *h = static_cast<http_pluginconfig_t *>(pbuf_getat(handlers, i));
    if (h == nullptr)
      continue;
    mutex_lock(h->lock);
    bool match = (h->flags & HTTP_PLUGINCONFIG_UNUSABLE) == 0 && h->prefix != nullptr &&
                 strncmp(url, h->prefix, strlen(h->prefix)) == 0;
    mutex_unlock(h->lock);
    if (match)
      return h;
  }
  return nullptr;
}

} // namespace

extern "C" {

http_plugindata_t *http_plugindata_create(void)
{
  auto *data = static_cast<http_plugindata_t *>(kjo_calloc(1, sizeof(http_plugindata_t)));
  for (vbuf_t *b : {&data->document, &data->body, &data->reply, &data->source, &data->dest, &data->keyword,
                    &data->reason, &data->message})
    vbuf_init0(b);
  yrp_oh_init(&data->oh, 8);
  return data;
}

void http_plugindata_free(http_plugindata_t *data)
{
  if (data == nullptr)
    return;
  yrp_oh_destroy(&data->oh);
  for (vbuf_t *b : {&data->document, &data->body, &data->reply, &data->source, &data->dest, &data->keyword,
                    &data->reason, &data->message})
    vbuf_freeptr(b);
  kjo_free(data);
}

http_plugindata_t *http_plugindata_createfrom(http_request_t *request, int prefixlen)
{
  http_plugindata_t *data = http_plugindata_create();
  if (request == nullptr)
    return data;
  int urllen = static_cast<int>(vbuf_length(&request->url));
  if (prefixlen < urllen)
    vbuf_append2(&data->document, vbuf_notnull(&request->url) + (prefixlen > 0 ? prefixlen : 0),
                 urllen - (prefixlen > 0 ? prefixlen : 0));
  int len = 0;
  const char *body = http_request_get_data(request, &len, nullptr);
  if (body != nullptr && len > 0)
    vbuf_append2(&data->body, body, len);
  data->operation = HTTP_OPERATION_HANDLE_DATA;
  return data;
}

int http_call_plugin(http_request_t *request)
{
  if (request == nullptr || request->cc == nullptr)
    return 0;
  connectorchild_t *cc = request->cc;
  refobj_t *hold = nullptr;
  pbuf_t *handlers = connector_urlhandlers_hold(cc->connector, &hold);
  CCLOG_AT(XF_PLUGIN, cc, XL_DEBUG, "found %d handlers", pbuf_size(handlers));
  http_pluginconfig_t *handler =
      pbuf_size(handlers) > 0 ? find_handler(cc, handlers, vbuf_notnull(&request->url)) : nullptr;
  if (handler == nullptr) {
    refobj_release(hold);
    return 0;
  }
  mutex_lock(handler->lock);
  std::string prefix = xgetnotnull(handler->prefix);
  int lang = handler->lang;
  mutex_unlock(handler->lock);
  CCLOG_AT(XF_PLUGIN, cc, XL_DEBUG, "using handler for prefix %s", prefix.c_str());
  plugininfo_t *info = instance_info(cc, handler, vbuf_notnull(&request->url));
  http_pdudump(cc, request, 1, 0);
  int handled = 1;
  switch (lang) {
  case HTTP_PLUGIN_LANG_C:
    library_dialogue(request, handler, static_cast<int>(prefix.size()));
    break;
  case HTTP_PLUGIN_LANG_YOZ:
    http_plugin_call_yoz(request, info->config);
    break;
  default:
    handled = 0;
    break;
  }
  refobj_release(hold);
  return handled;
}

} // extern "C"
