/*
 * testplugin.cpp - a plugin library for the registry's tests.
 *
 * Its behaviour comes from the CONFIG text, comma-separated words:
 *   refuse=N     before_receive answers N (0: accept)
 *   errorcode=N  the response's error code
 *   sleep=MS     before_receive sleeps that long first
 *   route=NAME   the route call names that target
 * It counts what happened to it so that a test can look (testplugin_count).
 * Built twice: the minimal variant exports only the configuration calls
 * and before_receive.
 */
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin.h"

namespace {

struct settings {
  int refuse = 0;
  int errorcode = 0;
  int sleep_ms = 0;
  std::string route;
};

std::atomic<int> configs{0};
std::atomic<int> threadlocals{0};
std::atomic<int> reloads{0};
std::atomic<int> receives{0};
std::atomic<int> bad_threadlocal{0};

int word_value(const std::string &word, const char *key)
{
  return atoi(word.c_str() + strlen(key));
}

} // namespace

extern "C" {

void *create_config(char *name, char *configstr)
{
  (void)name;
  auto *s = new settings();
  std::string text(configstr != nullptr ? configstr : "");
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (word.rfind("refuse=", 0) == 0)
      s->refuse = word_value(word, "refuse=");
    else if (word.rfind("errorcode=", 0) == 0)
      s->errorcode = word_value(word, "errorcode=");
    else if (word.rfind("sleep=", 0) == 0)
      s->sleep_ms = word_value(word, "sleep=");
    else if (word.rfind("route=", 0) == 0)
      s->route = word.substr(6);
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  configs++;
  return s;
}

void destroy_config(void *object)
{
  delete static_cast<settings *>(object);
  configs--;
}

void *plugin_thread_start(void *config, void *pluginconfig)
{
  (void)config;
  (void)pluginconfig;
  threadlocals++;
  return new int(42);
}

void plugin_thread_stop(void *object)
{
  if (object != nullptr) {
    delete static_cast<int *>(object);
    threadlocals--;
  }
}

int before_receive(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
  auto *s = static_cast<settings *>(config);
  if (request->threadlocal == nullptr || *static_cast<int *>(request->threadlocal) != 42)
    bad_threadlocal++;
  if (s->sleep_ms > 0)
    usleep(static_cast<useconds_t>(s->sleep_ms) * 1000);
  receives++;
  response->errorcode = s->errorcode;
  if (s->refuse != 0)
    response->errormessage = strdup("refused by the test plugin");
  return s->refuse;
}

#ifndef TESTPLUGIN_MINIMAL
int route(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
  (void)request;
  auto *s = static_cast<settings *>(config);
  response->route = s->route.empty() ? nullptr : strdup(s->route.c_str());
  return 0;
}

int after_reload(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
  (void)config;
  (void)request;
  (void)response;
  reloads++;
  return 0;
}
#endif

/* What happened so far: "configs" and "threadlocals" alive, "reloads",
 * "receives", "bad_threadlocal" calls; -1 for an unknown name. */
int testplugin_count(const char *what)
{
  std::string w(what);
  if (w == "configs")
    return configs;
  if (w == "threadlocals")
    return threadlocals;
  if (w == "reloads")
    return reloads;
  if (w == "receives")
    return receives;
  if (w == "bad_threadlocal")
    return bad_threadlocal;
  return -1;
}

} // extern "C"
