/*
 * plugin_http.h - the answer reader of HTTP plugins, for the fuzz target.
 */
#ifndef QUZ_PLUGIN_HTTP_H
#define QUZ_PLUGIN_HTTP_H

#include "plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads an HTTP plugin's answer ("key=value" items, up to the first text
 * that is not one) into the response, the request's entry and report; who
 * names the caller in log lines, which go to the log of the plugin named
 * plugin. */
void plugin_http_read_answer(const char *who, const char *plugin, const vbuf_t *answer, pluginrequest_t *request,
                             pluginresponse_t *response);

#ifdef __cplusplus
}
#endif

#endif
