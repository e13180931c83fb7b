/*
 * connector_hooks.cpp - the engine's side of plugin hook calls.
 *
 * A connector lists the plugins that serve it (PLUGIN, each with its
 * PLUGINARG text). A hook call walks them in configuration order: each
 * plugin that has the hook gets its own copy of the request, with its
 * argument and the route name and route data the plugins before it left;
 * the first non-zero result ends the walk and is the call's result, and a
 * refusal is written to the connector's event log with the plugin's name.
 * Result and report hooks (after_send, after_dlr, before_dlr) only inform:
 * every plugin is called and results are ignored.
 *
 * The state of one call (pluginarg_t) lives on the calling thread's stack.
 * Responses are handed from plugin to plugin: a response's route is owned
 * by whoever reads it, so the walk takes it over before it frees the
 * response and passes it on when the next plugin names none.
 */
#include "registry/registry.h"
#include "intake.h"
#include "connector_hooks.h"

#include <atomic>
#include <cstring>

#include "scoped.h"
#include "queuetype.h"

namespace {

const connector_plugin_calls_t kRegistryCalls = {pluginconfig_have, plugin_call, pluginrequest_dup,
                                                 pluginresponse_free};

std::atomic<const connector_plugin_calls_t *> calls_in_use{&kRegistryCalls};

const connector_plugin_calls_t &calls()
{
  return *calls_in_use.load(std::memory_order_acquire);
}

/* Frees a response with the route nobody took over. */
void free_response(pluginresponse_t *response)
{
  if (response == nullptr)
    return;
  kjo_free(response->route);
  response->route = nullptr;
  calls().response_free(response);
}

const char *plugin_name(const http_pluginconfig_t *config)
{
  if (config == nullptr)
    return "";
  if (config->queue != nullptr && config->queue->name != nullptr)
    return config->queue->name;
  return config->filename != nullptr ? config->filename : "";
}

bool has_plugins(const connectorchild_t *cc)
{
  return cc != nullptr && cc->connector != nullptr && pbuf_size(cc->connector->plugins) > 0;
}

/* Runs the walk over every plugin of the connector. With every_plugin a
 * refusal does not stop it (the informing hooks). */
void walk(connectorchild_t *cc, pluginarg_t *arg, bool every_plugin)
{
  pbuf_t *plugins = cc->connector->plugins;
  for (int i = 0; i < pbuf_size(plugins); i++) {
    if (every_plugin)
      arg->ret = 0;
    connector_plugincall(static_cast<pluginusage_t *>(pbuf_getat(plugins, i)), arg);
  }
}

} // namespace

extern "C" {

void connector_set_plugin_calls(const connector_plugin_calls_t *table)
{
  calls_in_use.store(table != nullptr ? table : &kRegistryCalls, std::memory_order_release);
}

void pluginarg_init(pluginarg_t *arg, int hook, connectorchild_t *cc, QE *qe, pluginresponse_t **responsep)
{
  memset(arg, 0, sizeof *arg);
  arg->request.function = hook;
  arg->request.cc = cc;
  arg->request.qe = qe;
  vbuf_init0(&arg->request.ccarg);
  vbuf_init0(&arg->request.vbuf);
  vbuf_init0(&arg->request.route);
  vbuf_init0(&arg->request.route_data);
  arg->responsep = responsep;
  vbuf_init0(&arg->route);
  vbuf_init0(&arg->route_data);
}

void pluginarg_destroy(pluginarg_t *arg)
{
  if (arg == nullptr)
    return;
  vbuf_freeptr(&arg->route);
  vbuf_freeptr(&arg->route_data);
  vbuf_freeptr(&arg->request.ccarg);
  vbuf_freeptr(&arg->request.vbuf);
  vbuf_freeptr(&arg->request.route);
  vbuf_freeptr(&arg->request.route_data);
}

void connector_plugincall(pluginusage_t *usage, pluginarg_t *arg)
{
  if (arg == nullptr || arg->ret != 0 || usage == nullptr || usage->pluginconfig == nullptr ||
      !calls().have(usage->pluginconfig, arg->request.function))
    return;
  connectorchild_t *cc = arg->request.cc;

  // The route of the previous answer is taken over before the answer goes.
  char *previous_route = nullptr;
  if (arg->responsep != nullptr && *arg->responsep != nullptr) {
    previous_route = (*arg->responsep)->route;
    (*arg->responsep)->route = nullptr;
    free_response(*arg->responsep);
    *arg->responsep = nullptr;
  }

  pluginrequest_t *request = calls().request_dup(&arg->request);
  if (request == nullptr) {
    kjo_free(previous_route);
    return;
  }
  if (usage->arg != nullptr)
    vbuf_append(&request->ccarg, usage->arg);
  vbuf_appendbuf(&request->route, &arg->route);
  if (vbuf_length(&arg->route_data) > 0) {
    vbuf_appendbuf(&request->route_data, &arg->route_data);
    CCLOG(cc, XL_DEBUG2, "send previously set route_data `%s'", vbuf_notnull(&arg->route_data));
  }
  // The registry consumes the request whatever happens.
  arg->ret = calls().call(usage->pluginconfig, request, arg->responsep);

  pluginresponse_t *response = arg->responsep != nullptr ? *arg->responsep : nullptr;
  if (response != nullptr) {
    if (response->route == nullptr) {
      response->route = previous_route;
      previous_route = nullptr;
    }
    vbuf_truncateat(&arg->route, arg->route.ptr);
    if (response->route != nullptr)
      vbuf_append(&arg->route, response->route);
    if (vbuf_length(&response->route_data) > 0) {
      vbuf_truncateat(&arg->route_data, arg->route_data.ptr);
      vbuf_appendbuf(&arg->route_data, &response->route_data);
      CCLOG(cc, XL_DEBUG2, "save route_data `%s'", vbuf_notnull(&arg->route_data));
    }
  }
  kjo_free(previous_route);

  if (arg->responsep != nullptr && cc != nullptr && arg->ret != 0)
    connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, arg->request.qe,
                     logdata_create2(0, arg->ret, plugin_name(usage->pluginconfig)));
}

int connector_plugin(connectorchild_t *cc, int call, QE *qe, pluginresponse_t **response)
{
  if (response != nullptr)
    *response = nullptr;
  if (!has_plugins(cc))
    return 0;
  pluginresponse_t *local = nullptr;
  pluginarg_t arg;
  pluginarg_init(&arg, call, cc, qe, response != nullptr ? response : &local);
  walk(cc, &arg, false);
  free_response(local);
  int ret = arg.ret;
  pluginarg_destroy(&arg);
  return ret;
}

int connector_call_single_plugin(connectorchild_t *cc, pluginusage_t *usage, int hook, QE *qe,
                                 pluginresponse_t **response)
{
  if (response != nullptr)
    *response = nullptr;
  pluginresponse_t *local = nullptr;
  pluginarg_t arg;
  pluginarg_init(&arg, hook, cc, qe, response != nullptr ? response : &local);
  connector_plugincall(usage, &arg);
  free_response(local);
  int ret = arg.ret;
  pluginarg_destroy(&arg);
  return ret;
}

char *connector_plugin_route(connectorchild_t *cc, QE *qe, int *errorcode)
{
  pluginresponse_t *response = nullptr;
  int ret = connector_plugin(cc, CONNECTOR_HOOK_ROUTE, qe, &response);
  CCLOG(cc, XL_DEBUG, "return %d, outconnector `%s'", ret,
        response != nullptr && response->route != nullptr ? response->route : "");
  char *route = nullptr;
  if (response != nullptr) {
    // A refusal without an error code is no answer: routing goes on.
    if (ret != 0 && response->errorcode != 0 && errorcode != nullptr)
      *errorcode = response->errorcode;
    if (ret == 0) {
      route = response->route;
      response->route = nullptr;
    }
  }
  free_response(response);
  return route;
}

int connector_plugin_before_send(connectorchild_t *cc, QE *qe, vbuf_t *errormessage)
{
  pluginresponse_t *response = nullptr;
  int ret = connector_plugin(cc, CONNECTOR_HOOK_BEFORE_SEND, qe, &response);
  CCLOG(cc, XL_DEBUG, "return %d, response at %p, error code %d", ret, static_cast<void *>(response),
        response != nullptr ? response->errorcode : 0);
  if (ret != 0 && response != nullptr && response->errorcode != 0) {
    ret = response->errorcode;
    if (errormessage != nullptr && response->errormessage != nullptr)
      vbuf_append(errormessage, response->errormessage);
  }
  free_response(response);
  return ret;
}

int connector_plugin_before_send2(connectorchild_t *cc, QE *qe)
{
  vbuf_t message;
  vbuf_init0(&message);
  int code = connector_plugin_before_send(cc, qe, &message);
  if (code != 0)
    // The retry scheme takes the entry over.
    engine_calls.connector_retry_or_terminate(cc, qe, YRP_SMSCOP_BEFORESEND, CONNECTOR_EVENT_PLUGIN, 0, code,
                                 vbuf_tostring(&message));
  vbuf_freeptr(&message);
  return code;
}

void connector_plugin_result(connectorchild_t *cc, int hook, QE *qe, int status, const char *text)
{
  if (!has_plugins(cc))
    return;
  CCLOG(cc, XL_DEBUG, "enter function %d qe %s status %d", hook, qe_id_s(qe), status);
  pluginarg_t arg;
  pluginarg_init(&arg, hook, cc, qe, nullptr);
  arg.request.result = status;
  if (text != nullptr)
    vbuf_append(&arg.request.vbuf, text);
  walk(cc, &arg, true);
  pluginarg_destroy(&arg);
}

void connector_plugin_dlr(connectorchild_t *cc, int hook, dlrinfo_t *dlrinfo)
{
  if (!has_plugins(cc))
    return;
  pluginarg_t arg;
  pluginarg_init(&arg, hook, cc, nullptr, nullptr);
  arg.request.dlrinfo = dlrinfo;
  walk(cc, &arg, true);
  pluginarg_destroy(&arg);
}

} // extern "C"
