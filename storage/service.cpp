/*
 * service.cpp - named HTTP/JSON services: one per SERVICE section, each a
 * pool of libcurl easy handles that send JSON requests to the section's
 * URL, trying its alternatives in turn.
 *
 * A request holds one handle for its whole duration, so at most INSTANCES
 * requests of a service run at once. The address is read through a
 * reference, so a refresh may replace it while requests still run on the
 * old one. Requests and outcomes go to the service's own log file: the
 * address without its credentials (they travel in libcurl's user and
 * password settings), bodies only at debug level and with the values of
 * secret members ("PASSWORD", "AUTHCODE", ...) masked. An answer larger
 * than kMaxResponse is cut off as an error rather than buffered.
 */
#include "service.h"

#include "connector_services.h"
#include "connector.h"
#include "dynconf3.h"
#include "pool.h"
#include "refcount.h"
#include "scoped.h"
#include "url.h"
#include "xlog.h"
#include "yrp.h"

#include <curl/curl.h>

#include <string>
#include <string_view>

struct service_t {
  mutex_t *lock;        // guards state
  int state;            // SERVICE_STATE_STOPPING once stopped
  refcounter_t *url;    // holds the url_t of URL
  vbuf_t name;
  pool_t *instances;    // service_instance_t, at most INSTANCES
};

namespace {

constexpr int SERVICE_STATE_STOPPING = 0x40;
constexpr long kConnectTimeout = 3;
constexpr long kTransferTimeout = 10;
// The largest answer a service may give; JSON answers of the requests made
// here are a few kilobytes.
constexpr int kMaxResponse = 1 << 20;

std::string service_mask_json(const char *text, size_t len);

struct service_instance_t {
  service_t *service;
  CURL *handle;
  curl_slist *headers;
  vbuf_t respbuf;        // the answer when the caller gives no buffer
  vbuf_t *current;       // where the answer of the running request goes
  bool overflow;         // the running request's answer exceeded the limit
  connectorchild_t *cc;  // on whose behalf the running request runs, or NULL
  char errbuf[CURL_ERROR_SIZE];
};

pbuf_t *services = nullptr;
mutex_t *services_lock = nullptr; // guards the list itself

void service_free(void *p)
{
  auto *s = static_cast<service_t *>(p);
  if (s == nullptr)
    return;
  if (s->instances != nullptr) {
    std::string poolname = std::string("service.") + vbuf_notnull(&s->name);
    pools_remove(poolname.c_str());
  }
  refcounter_free(s->url);
  vbuf_freeptr(&s->name);
  mutex_destroy(s->lock);
  kjo_free(s);
}

size_t write_chunk(char *data, size_t size, size_t n, void *arg)
{
  auto *si = static_cast<service_instance_t *>(arg);
  size_t len = size * n;
  if (si->current->len + len > (size_t)kMaxResponse) {
    si->overflow = true;
    return 0; // ends the transfer with CURLE_WRITE_ERROR
  }
  vbuf_append2(si->current, data, (int)len);
  return len;
}

int progress(void *arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
  auto *si = static_cast<service_instance_t *>(arg);
  connectorchild_t *cc = si->cc;
  if (cc == nullptr)
    return 0;
  if ((cc_getflags(cc) & CCF_TERMINATE) != 0 ||
      (connector_getflags(cc->connector, 1) & CONNF2_GONE) != 0)
    return 1;
  return 0;
}

resource_t instance_create(const void *arg)
{
  auto *si = static_cast<service_instance_t *>(kjo_calloc(1, sizeof(service_instance_t)));
  si->service = static_cast<service_t *>(const_cast<void *>(arg));
  vbuf_init0(&si->respbuf);
  si->handle = curl_easy_init();
  if (si->handle == nullptr) {
    kjo_free(si);
    return nullptr;
  }
  si->headers = curl_slist_append(nullptr, "Content-Type: application/json");
  CURL *h = si->handle;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, si->headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_chunk);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, si);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeout);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kTransferTimeout);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, si);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, si->errbuf);
  return si;
}

void instance_destroy(resource_t r)
{
  auto *si = static_cast<service_instance_t *>(r);
  if (si == nullptr)
    return;
  curl_easy_cleanup(si->handle);
  curl_slist_free_all(si->headers);
  vbuf_freeptr(&si->respbuf);
  kjo_free(si);
}

// The endpoint's address as libcurl gets it and as it is logged: scheme,
// host and path, without "user:password@".
std::string endpoint_address(const url_t *url)
{
  std::string_view rest(vbuf_notnull(&url->url));
  size_t slash = rest.find('/');
  size_t at = rest.substr(0, slash).rfind('@');
  if (at != std::string_view::npos)
    rest.remove_prefix(at + 1);
  std::string address = url->ssl ? "https://" : "http://";
  address.append(rest);
  while (!address.empty() && address.back() == '/')
    address.pop_back();
  return address;
}

bool is_secret_name(std::string_view name)
{
  int key = 0;
  std::string n(name);
  key = yrp_getkey(n.c_str());
  if (key > 0)
    return yrp_is_secret_key(key) != 0;
  return n == "PASSWORD" || n == "NEWPASSWORD" || n == "AUTHCODE";
}

// Lines of a request that runs for no instance pass by the global level;
// only the request and result lines are written whatever it is.
int global_logcheck(const void *, int flags)
{
  return XLOG_LEVEL(flags) <= xloglevel ? 1 : 0;
}

// Writes the request text and the outcome of one request to the service's
// log: for an instance under its connector's level; else the request and
// result lines always and the bodies (debug level) by the global level.
void service_log(const service_t *s, connectorchild_t *cc, int level, const std::string &text)
{
  const char *name = vbuf_notnull(&s->name);
  if (cc != nullptr)
    xlog_cb3(connectorchild_logcheck, cc, name, nullptr, XF_SERVICE + level, "%s %s\n",
             cc->nameno != nullptr ? cc->nameno : "", text.c_str());
  else
    xlog_cb3(level >= XL_DEBUG ? global_logcheck : nullptr, nullptr, name, nullptr,
             XF_SERVICE + level, "%s\n", text.c_str());
}

struct perform_arg_t {
  service_t *service;
  service_instance_t *si;
  connectorchild_t *cc;
  const char *action;
  const char *urlargs;
  const vbuf_t *postdata;
  vbuf_t *response;
  int result;
};

// One attempt at one endpoint: 0, a libcurl code or minus the HTTP status.
int service_instance_perform(url_t *endpoint, void *arg)
{
  auto *pa = static_cast<perform_arg_t *>(arg);
  service_t *s = pa->service;
  service_instance_t *si = pa->si;
  CURL *h = si->handle;

  std::string address = endpoint_address(endpoint);
  if (pa->action != nullptr)
    address += pa->action;
  if (pa->urlargs != nullptr)
    address += pa->urlargs;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: roundtrip to service `%s' at `%s' uses si at %p and cc at %p\n",
       "service_perform_with_url", vbuf_notnull(&s->name), address.c_str(), (void *)si,
       (void *)pa->cc);

  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME,
                   vbuf_length(&endpoint->username) > 0 ? endpoint->username.ptr : nullptr);
  curl_easy_setopt(h, CURLOPT_PASSWORD,
                   vbuf_length(&endpoint->password) > 0 ? endpoint->password.ptr : nullptr);
  const char *method;
  if (pa->postdata != nullptr) {
    method = "POST ";
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, (long)pa->postdata->len);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, vbuf_notnull(pa->postdata));
  } else {
    method = "GET ";
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  service_log(s, pa->cc, XL_INFO, method + address);
  if (pa->postdata != nullptr)
    service_log(s, pa->cc, XL_DEBUG,
                "POSTDATA:" + service_mask_json(vbuf_notnull(pa->postdata), pa->postdata->len));

  si->current = pa->response != nullptr ? pa->response : &si->respbuf;
  vbuf_init(si->current);
  si->overflow = false;
  si->cc = pa->cc;
  si->errbuf[0] = 0;

  profiling_t prof;
  profiling_init(&prof);
  profiling_start(&prof);
  CURLcode code = curl_easy_perform(h);
  si->cc = nullptr;

  std::string optext = std::string("service ") + vbuf_notnull(&s->name) + " " + method + address;
  std::string result;
  int rc;
  if (code != CURLE_OK) {
    rc = (int)code;
    result = "CURL_CODE:" + std::to_string(rc);
    optext += " failing with code " + std::to_string(rc);
    if (code == CURLE_OPERATION_TIMEDOUT)
      optext += " (timed out)";
    else if (code == CURLE_ABORTED_BY_CALLBACK)
      optext += " (aborted)";
    else if (code == CURLE_COULDNT_CONNECT)
      optext += " (could not connect)";
    if (si->overflow) {
      result += " (answer larger than " + std::to_string(kMaxResponse) + " bytes)";
      vbuf_init(si->current); // nothing of a cut-off answer is used
    }
  } else {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    result = "HTTP_STATUS:" + std::to_string(status);
    optext += " returning HTTP status " + std::to_string(status);
    rc = status >= 400 ? -(int)status : 0;
  }
  vbuf_t opbuf;
  vbuf_init0(&opbuf);
  vbuf_append(&opbuf, optext.c_str());
  profiling_complete(&prof, &opbuf);
  vbuf_freeptr(&opbuf);
  profiling_release(&prof);

  service_log(s, pa->cc, rc == 0 ? XL_INFO : XL_WARNING, result);
  if (si->current->len > 0)
    service_log(s, pa->cc, XL_DEBUG,
                "RESPONSE:" + service_mask_json(vbuf_notnull(si->current), si->current->len));
  pa->result = rc;
  return rc;
}

void create_one_cb(const char *name, conf_section_t *section, void *)
{
  service_create_one(name, section);
}

std::string service_mask_json(const char *text, size_t len)
{
  // Masks the value after every member name that is a secret: the text is
  // a log line, so an unbalanced or odd input only ever gives more "***".
  std::string out;
  std::string_view sv(text, len);
  size_t pos = 0;
  while (pos < sv.size()) {
    size_t q = sv.find('"', pos);
    if (q == std::string_view::npos)
      break;
    size_t end = q + 1;
    while (end < sv.size() && sv[end] != '"')
      end += sv[end] == '\\' ? 2 : 1;
    if (end >= sv.size())
      break;
    std::string_view name = sv.substr(q + 1, end - q - 1);
    size_t after = end + 1;
    size_t colon = after;
    while (colon < sv.size() && (sv[colon] == ' ' || sv[colon] == '\t' || sv[colon] == '\n'))
      colon++;
    if (colon < sv.size() && sv[colon] == ':' && is_secret_name(name)) {
      size_t v = colon + 1;
      while (v < sv.size() && (sv[v] == ' ' || sv[v] == '\t' || sv[v] == '\n'))
        v++;
      size_t vend = v;
      if (vend < sv.size() && sv[vend] == '"') {
        vend++;
        while (vend < sv.size() && sv[vend] != '"')
          vend += sv[vend] == '\\' ? 2 : 1;
        vend = vend < sv.size() ? vend + 1 : sv.size();
      } else {
        while (vend < sv.size() && sv[vend] != ',' && sv[vend] != '}' && sv[vend] != ']')
          vend++;
      }
      out.append(sv.substr(pos, v - pos));
      out.append("\"***\"");
      pos = vend;
      continue;
    }
    out.append(sv.substr(pos, after - pos));
    pos = after;
  }
  if (pos < sv.size())
    out.append(sv.substr(pos));
  return out;
}

} // namespace

void service_mask_secrets(const char *text, int len, vbuf_t *out)
{
  if (text == nullptr || out == nullptr || len <= 0)
    return;
  std::string masked = service_mask_json(text, (size_t)len);
  vbuf_append2(out, masked.data(), (int)masked.size());
}

void services_init(void)
{
  if (services_lock == nullptr)
    services_lock = mutex_create2(__func__);
  if (services == nullptr)
    services = pbuf_create(4, 4, service_free);
}

int service_create_one(const char *name, conf_section_t *section)
{
  if (name == nullptr || section == nullptr)
    return -1;
  vbuf_t *urltext = nullptr;
  dynconf3_section_get_string_value(section, CONF_SERVICE_URL, &urltext);
  int instances = (int)dynconf3_section_get_long_value(section, CONF_SERVICE_INSTANCES, 1);
  vbuf_t masked;
  vbuf_init0(&masked);
  url_mask_text(vbuf_notnull(urltext), &masked);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: register service `%s' for url `%s' with %d instance%s\n",
       __func__, name, vbuf_notnull(&masked), instances, instances == 1 ? "" : "s");
  vbuf_freeptr(&masked);
  url_t *url = url_create(vbuf_notnull(urltext));
  vbuf_destroy(urltext);
  if (url == nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: service `%s' has no valid URL\n", __func__, name);
    return -1;
  }
  if (services == nullptr)
    services_init();
  mutex_guard guard(services_lock);
  for (int i = 0; i < pbuf_size(services); i++) {
    auto *s = static_cast<service_t *>(pbuf_getat(services, i));
    if (strcmp(vbuf_notnull(&s->name), name) == 0) {
      refcounter_set(s->url, url, [](void *p) { url_free(static_cast<url_t *>(p)); });
      pool_resize(s->instances, instances);
      return 0;
    }
  }
  auto *s = static_cast<service_t *>(kjo_calloc(1, sizeof(service_t)));
  s->lock = mutex_create2(__func__);
  s->url = refcounter_create(url, [](void *p) { url_free(static_cast<url_t *>(p)); });
  vbuf_init0(&s->name);
  vbuf_append(&s->name, name);
  std::string poolname = std::string("service.") + name;
  s->instances = pool_create(poolname.c_str(), instances, instance_create, s, instance_destroy);
  pbuf_append(services, s);
  return 0;
}

int services_create_all(dynconf3_t *conf)
{
  dynconf3_foreach_section(conf, CONF_SECTION_SERVICE, create_one_cb, nullptr);
  return 0;
}

service_t *service_find(const char *name)
{
  if (name == nullptr || services == nullptr)
    return nullptr;
  mutex_guard guard(services_lock);
  for (int i = 0; i < pbuf_size(services); i++) {
    auto *s = static_cast<service_t *>(pbuf_getat(services, i));
    if (strcmp(vbuf_notnull(&s->name), name) == 0)
      return s;
  }
  return nullptr;
}

const char *service_name(const service_t *service)
{
  return service != nullptr ? vbuf_notnull(&service->name) : "";
}

int service_perform(service_t *service, connectorchild_t *cc, const char *action,
                    const char *urlargs, const vbuf_t *postdata, vbuf_t *response)
{
  if (service == nullptr)
    return CURLE_OPERATION_TIMEDOUT;
  {
    mutex_guard guard(service->lock);
    if (service->state & SERVICE_STATE_STOPPING)
      return CURLE_OPERATION_TIMEDOUT;
  }
  auto *si = static_cast<service_instance_t *>(pool_fetch(service->instances));
  if (si == nullptr)
    return CURLE_OPERATION_TIMEDOUT;
  void *p = nullptr;
  refobj_t *ref = refcounter_get(service->url, &p);
  perform_arg_t pa = {service, si, cc, action, urlargs, postdata, response,
                      CURLE_OPERATION_TIMEDOUT};
  if (ref != nullptr)
    url_perform(static_cast<url_t *>(p), service_instance_perform, &pa);
  refobj_release(ref);
  pool_release(service->instances, si);
  return pa.result;
}

void services_stop_all(void)
{
  if (services == nullptr)
    return;
  mutex_guard guard(services_lock);
  for (int i = 0; i < pbuf_size(services); i++) {
    auto *s = static_cast<service_t *>(pbuf_getat(services, i));
    xlog(XF_GENERAL + XL_DEBUG, "%s: stop service `%s'\n", __func__, vbuf_notnull(&s->name));
    pool_resize(s->instances, 0);
    mutex_guard sguard(s->lock);
    s->state |= SERVICE_STATE_STOPPING;
  }
  // Idle handles are destroyed now; busy ones when their request gives
  // them back to the closed pool.
  for (int i = 0; i < pbuf_size(services); i++)
    pool_clear(static_cast<service_t *>(pbuf_getat(services, i))->instances);
  xlog(XF_GENERAL + XL_DEBUG, "%s: all services are now stopped\n", __func__);
}

void services_cleanup(void)
{
  pbuf_free(services);
  services = nullptr;
  mutex_destroy(services_lock);
  services_lock = nullptr;
}
