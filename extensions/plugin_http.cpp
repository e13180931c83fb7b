/*
 * plugin_http.cpp - plugins served by an HTTP endpoint: every call becomes
 * one POST of a JSON document (the call, the queue entry, the calling
 * instance and the state of the connectors and groups) to the plugin's
 * URL followed by "/" and the call's name; the answer is a list of
 * "key=value" lines that set the call's result and change the entry and
 * the report.
 *
 * Each pooled instance owns one libcurl easy handle and its answer buffer,
 * so calls on different instances share nothing but the record, whose
 * presence bytes change under its lock. Calls run on many threads:
 * signals are off for every handle, and a transfer is aborted by its
 * progress callback when the calling connector instance is ending or the
 * pooled instance is told to stop.
 *
 * Every text in the document is JSON-escaped byte by byte, member names
 * included, so the document always parses. The copy written to the log
 * shows every password as "***".
 */
#include <curl/curl.h>
// pcre2.h requires the code unit width to be defined before it is included. With 8, the plain
// names such as pcre2_match map to the functions that work on bytes, which is how the answer text
// is passed to them.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>
#include <string>
#include <vector>

#include "connector.h"
#include "dlrtype.h"
#include "plugin.h"
#include "plugin_http.h"
#include "queuetype.h"
#include "queues.h"
#include "qstats.h"
#include "refcount.h"
#include "threadtype.h"
#include "url.h"
#include "xlog.h"
#include "xstring.h"
#include "xtime.h"

namespace {

// Used for both the connect and the whole-transfer limit, so connecting counts against the same 15
// seconds. The limit applies to each curl_easy_perform: a call that tries two URLs can take up to
// about 30 seconds.
constexpr long kTimeoutSeconds = 15;

/* The object a pooled instance keeps between calls. */
struct plugin_http_threadlocal_t {
  // Null when curl_easy_init failed. The object is still handed to the pool then, and
  // plugin_http_make_call checks this field before every use.
  CURL *curl_handle;
  // libcurl keeps only the pointer to this list, so it has to live as long as the handle does.
  struct curl_slist *headers;
  vbuf_t respbuf;
};

/* One call across the URL alternatives. */
struct plugin_http_make_call_t {
  // post_to reaches the instance's curl handle and answer buffer through this pointer.
  pluginthread_t *thread;
  pluginrequest_t *request;
  // Outcome of the latest transfer. It outlives url_perform, so plugin_http_make_call can tell a
  // timeout or an abort from other failures. It stays CURLE_OK when no URL was tried at all.
  CURLcode res;
};

// libcurl calls this once per received piece, so an answer may arrive in several parts that are
// joined here. The piece has no terminating zero, hence the explicit length. Returning anything
// but the full byte count would make libcurl fail the transfer.
size_t write_answer(char *ptr, size_t size, size_t nmemb, void *userdata)
{
  auto *buf = static_cast<vbuf_t *>(userdata);
  size_t n = size * nmemb;
  vbuf_append2(buf, ptr, static_cast<int>(n));
  return n;
}

/* Aborts the transfer of an instance serving a connector instance that is
 * ending, or one told to stop. */
int transfer_info(void *clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
  // The pointer is set only while plugin_http_make_call runs its transfers and is null otherwise,
  // so a null means there is nobody to ask and the transfer goes on.
  auto *thread = static_cast<pluginthread_t *>(clientp);
  if (thread == nullptr)
    return 0;
  // A nonzero return makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK, a code
  // plugin_http_make_call does not warn about.
  if (thread->cc != nullptr && connector_shouldterminate(thread->cc))
    return 1;
  // The state is changed by other threads, so it is read under the instance's lock. The lock is
  // held just for the read, as this callback runs many times during a transfer.
  mutex_lock(thread->lock);
  int stop = thread->state & KJOTHREADSTATE_STOP;
  mutex_unlock(thread->lock);
  return stop != 0 ? 1 : 0;
}

/* The request document and, when it is to be logged, its copy with every
 * password masked. */
class Document {
public:
  // The copy costs a second escaping of every text, so plugin_http_make_call asks for it only at
  // the log level that prints it. Without it logged() has nothing to show.
  explicit Document(bool masked_copy) : masked_(masked_copy)
  {
    vbuf_init0(&body_);
    vbuf_init0(&log_);
  }
  ~Document()
  {
    vbuf_freeptr(&body_);
    vbuf_freeptr(&log_);
  }
  // The destructor frees both buffers, so a copied Document would free them twice.
  Document(const Document &) = delete;
  Document &operator=(const Document &) = delete;

  // For JSON punctuation written by this code. Text that comes from elsewhere has to go through
  // escaped() or member(), since a quote in it would end the string early.
  void raw(const char *text)
  {
    vbuf_append(&body_, text);
    if (masked_)
      vbuf_append(&log_, text);
  }
  void escaped(const char *text, int len)
  {
    vbuf_append_json(&body_, text, len);
    if (masked_)
      vbuf_append_json(&log_, text, len);
  }
  /* "name":"value" and a comma; secret values are logged as "***". */
  void member(const char *name, const char *value, int len = -1, bool secret = false)
  {
    raw("\"");
    escaped(name, -1);
    raw("\":\"");
    // The value is written to the two buffers separately instead of through escaped(), because
    // this is the one place where body and log may differ.
    vbuf_append_json(&body_, value, len);
    if (masked_) {
      if (secret)
        vbuf_append(&log_, "***");
      else
        vbuf_append_json(&log_, value, len);
    }
    raw("\",");
  }
  // Numbers are sent as JSON strings: member("instance", 3L) writes "instance":"3", with the
  // comma. 32 bytes hold the longest 64-bit value, which takes 20 characters and the terminating
  // zero.
  void member(const char *name, long value)
  {
    char text[32];
    snprintf(text, sizeof text, "%ld", value);
    member(name, text);
  }
  /* "\"name\": {" followed by after. */
  void open(const char *name, const char *after)
  {
    raw("\"");
    escaped(name, -1);
    raw("\": {");
    raw(after);
  }
  /* Every trailing comma and newline goes, then t and "}". */
  void close(const char *t)
  {
    trim(&body_);
    if (masked_)
      trim(&log_);
    raw(t);
    raw("}");
  }
  const vbuf_t &body() const { return body_; }
  const char *logged() const { return vbuf_notnull(&log_); }

private:
  // Works on each buffer by itself, since masking makes the log differ in length from the body and
  // one offset would not fit both. The null check covers a buffer that has had nothing written to
  // it.
  static void trim(vbuf_t *v)
  {
    uint32_t len = v->len;
    while (len > 0 && (v->ptr[len - 1] == ',' || v->ptr[len - 1] == '\n'))
      len--;
    if (v->ptr != nullptr)
      vbuf_truncateat(v, v->ptr + len);
  }
  bool masked_;
  vbuf_t body_;
  vbuf_t log_;
};

struct qe_walk_t {
  Document *doc;
};

// Called for each option of the queue entry. Empty options are left out, and an option without a
// keyword is named by its number in hex, so key 1025 becomes "0x401". The length is passed along
// because a value may hold zero bytes.
void qe_member(yrp_option_t *option, void *arg)
{
  auto *w = static_cast<qe_walk_t *>(arg);
  if (option == nullptr || vbuf_length(&option->vbuf) == 0)
    return;
  char keyword[YRP_KEYWORD_BUFSIZE];
  const char *name = yrp_getkeyword(option->key);
  if (name == nullptr) {
    snprintf(keyword, sizeof keyword, "0x%x", static_cast<unsigned>(option->key));
    name = keyword;
  }
  w->doc->member(name, vbuf_notnull(&option->vbuf), static_cast<int>(vbuf_length(&option->vbuf)),
                 yrp_is_secret_key(option->key) != 0);
}

// Unlike the queue entry, the options here are always named by their hex number, not by keyword.
// Options flagged as deleted are still in the array and must be skipped, or the plugin would see
// values that no longer count.
void add_dlrinfo(Document &doc, const dlrinfo_t *info)
{
  doc.open("dlrinfo", "\n");
  if (info->oh != nullptr) {
    for (int i = 0; i < info->oh->noptions; i++) {
      yrp_option_t *option = info->oh->options[i];
      if (option == nullptr || (option->flags & YRP_OPTION_DELETED) != 0)
        continue;
      // "0x", eight hex digits and the terminating zero take 11 of the 16 bytes.
      char key[16];
      snprintf(key, sizeof key, "0x%x", static_cast<unsigned>(option->key));
      doc.member(key, vbuf_notnull(&option->vbuf), static_cast<int>(vbuf_length(&option->vbuf)),
                 yrp_is_secret_key(option->key) != 0);
    }
  }
  const std::pair<const char *, const vbuf_t *> texts[] = {
      {"service_type", &info->service_type}, {"sourceaddr", &info->sourceaddr}, {"destaddr", &info->destaddr}};
  for (const auto &t : texts)
    if (vbuf_length(t.second) > 0)
      doc.member(t.first, vbuf_notnull(t.second), static_cast<int>(vbuf_length(t.second)));
  doc.close(" ");
  doc.raw(",\n");
}

// Reads request->cc without a check, so the caller must make sure it is set. request->ci may be
// null; the object then holds at most the note.
void add_connector(Document &doc, const pluginrequest_t *request)
{
  const connectorinfo_t *ci = request->ci;
  doc.open("connector", " ");
  if (ci != nullptr) {
    doc.member("name", xgetnotnull(ci->name));
    doc.member("instance", ci->instance);
    doc.member("loglevel", ci->loglevel);
    if (vbuf_length(&ci->username) > 0)
      doc.member("username", vbuf_notnull(&ci->username));
    // Marked as secret: the plugin receives the real password, the log shows the mask.
    if (vbuf_length(&ci->password) > 0)
      doc.member("password", vbuf_notnull(&ci->password), -1, true);
  }
  connector_t *c = request->cc->connector;
  if (c != nullptr && c->note != nullptr)
    doc.member("note", c->note);
  doc.close(" ");
  doc.raw(",\n");
}

struct connectors_walk_t {
  Document *doc;
  // Counts visited connectors. The first one opens the surrounding object, and build_document
  // closes it only if the count is above zero, so without connectors the member is missing
  // altogether instead of being left half written.
  int count;
  // Taken once, at the first connector, so the queue sizes and rates of one document refer to the
  // same moment.
  time_t now;
};

void connector_entry(void *p, void *arg)
{
  auto *c = static_cast<connector_t *>(p);
  auto *w = static_cast<connectors_walk_t *>(arg);
  Document &doc = *w->doc;
  if (w->count++ == 0) {
    w->now = xgetsecs2(__func__);
    doc.raw("\"connectors\": {\n");
  }
  doc.raw(" ");
  doc.open(xgetnotnull(c->name), " ");
  doc.member("protocol", c->protocol);
  doc.member("instances", c->instances);
  int inuse = 0, maxinuse = 0;
  connector_instances_inuse(c, &inuse, &maxinuse);
  doc.member("inuse", inuse);
  doc.member("maxinuse", maxinuse);
  doc.member("state", connector_getstate(c));
  doc.member("queuesize", connector_queuesize(c, w->now, 0));
  // A negative limit is left out of the document, while a limit of 0 is sent.
  if (c->maxqueuesize >= 0)
    doc.member("maxqueuesize", c->maxqueuesize);
  if (c->maxqueuesize_soft >= 0)
    doc.member("maxqueuesize_soft", c->maxqueuesize_soft);
  const std::pair<const char *, qstats_duration_t> rates[] = {
      {"qstat1", DURATION_1MIN}, {"qstat5", DURATION_5MIN}, {"qstat15", DURATION_15MIN}};
  // The three averages are always present: a connector without statistics reports 0.000000 for
  // each, so the plugin can rely on the names.
  for (const auto &r : rates) {
    char text[64];
    snprintf(text, sizeof text, "%f", c->qstats != nullptr ? qstats_calc_average(c->qstats, r.second, w->now) : 0.0);
    doc.member(r.first, text);
  }
  if (c->note != nullptr)
    doc.member("note", c->note);
  doc.close(" ");
  doc.raw(",\n");
}

struct groups_walk_t {
  Document *doc;
  int count;
};

// Opens "groups" at the first group, the same way connector_entry does for its object. Each group
// becomes an object keyed by connector name. Its members end in a bare comma, which close() trims
// after the last one.
void group_entry(const vbuf_t *name, pbuf_t *members, void *arg)
{
  auto *w = static_cast<groups_walk_t *>(arg);
  Document &doc = *w->doc;
  if (w->count++ == 0)
    doc.raw("\"groups\": {\n");
  doc.raw(" ");
  doc.open(vbuf_notnull(name), "");
  for (int i = 0; i < pbuf_size(members); i++) {
    auto *item = static_cast<connectoritem_t *>(pbuf_getat(members, i));
    // A slot without a connector has no name to serve as a key, so it is skipped.
    if (item == nullptr || item->connector == nullptr)
      continue;
    doc.raw(" ");
    doc.open(xgetnotnull(item->connector->name), " ");
    doc.member("weight", item->weight);
    doc.close(" ");
    doc.raw(",");
  }
  doc.close(" ");
  doc.raw(",\n");
}

// Puts the optional parts in a fixed order, each ending in a comma and a newline that the next
// close() removes if nothing follows. "result" is written on every call, so the outer object is
// never empty.
void build_document(Document &doc, const http_pluginconfig_t *config, pluginrequest_t *request)
{
  doc.raw("{\n");
  if (request->qe != nullptr) {
    doc.open("qe", " ");
    qe_walk_t w{&doc};
    qe_foreach_option(request->qe, qe_member, &w);
    doc.close(" ");
    doc.raw(",\n");
  }
  if (vbuf_length(&request->ccarg) > 0) {
    doc.member("ccarg", vbuf_notnull(&request->ccarg), static_cast<int>(vbuf_length(&request->ccarg)));
    doc.raw("\n");
  }
  doc.member("result", request->result);
  doc.raw("\n");
  if (request->dlrinfo != nullptr)
    add_dlrinfo(doc, request->dlrinfo);
  const std::pair<const char *, const vbuf_t *> routes[] = {{"route", &request->route},
                                                            {"route_data", &request->route_data}};
  for (const auto &r : routes)
    if (vbuf_length(r.second) > 0) {
      doc.member(r.first, vbuf_notnull(r.second), static_cast<int>(vbuf_length(r.second)));
      doc.raw("\n");
    }
  if (request->cc != nullptr)
    add_connector(doc, request);
  connectors_walk_t cw{&doc, 0, 0};
  // The walk opens the "connectors" object itself through the counter in cw, so the matching close
  // has to stay behind the count check below.
  plugin_foreach_connector(config->connectors, connector_entry, &cw);
  if (cw.count > 0) {
    doc.close("\n");
    doc.raw(",\n");
  }
  groups_walk_t gw{&doc, 0};
  connectorgroup_foreach(group_entry, &gw);
  if (gw.count > 0) {
    doc.close("\n");
    doc.raw(",\n");
  }
  doc.close("\n");
}

// Compiled once, at first use; C++ guarantees that concurrent first callers wait for it. Matching
// does not change the compiled pattern, so all threads share it, while each call needs match data
// of its own. Null is returned if compiling failed.
pcre2_code *answer_pattern()
{
  static pcre2_code *code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // The first branch captures a key and its value; the value ends at the last non-blank
    // character of its line, so trailing blanks are dropped. The second branch accepts blanks up
    // to the end of the text and captures nothing. Being anchored, a match must begin exactly at
    // the given offset, so text that is not an item is not skipped.
    const char *pattern = "\\s*([^\\s]+)\\s*=\\s*(.*\\S)\\s*|\\s*$";
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_ANCHORED, &error,
                         &offset, nullptr);
  }();
  return code;
}

// Replaces instead of appending, so a key that appears twice in an answer leaves the last value in
// the field.
void replace_text(vbuf_t *field, const std::string &value)
{
  vbuf_init(field);
  vbuf_append2(field, value.data(), static_cast<int>(value.size()));
}

} // namespace

// Applies the items one by one in the order of the answer. From "result=7\nerrormessage= no route
// \n" the first match takes key "result" and value "7" and moves pos to 9; the second yields "no
// route" without its blanks. Fields not named in the answer keep what they had.
extern "C" void plugin_http_read_answer(const char *who, const char *plugin, const vbuf_t *answer,
                                        pluginrequest_t *request, pluginresponse_t *response)
{
  pcre2_code *re = answer_pattern();
  if (re == nullptr)
    return;
  pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
  const char *text = vbuf_notnull(answer);
  size_t len = vbuf_length(answer);
  size_t pos = 0;
  std::vector<std::pair<int, std::string>> kept; // qe options, added after the last item
  while (pos < len) {
    // A match with both groups returns 3. The branch for trailing blanks returns 1 and a failed
    // match is negative, so both end the loop: a line that is no item also stops the lines after
    // it from being read.
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text), len, pos, 0, md, nullptr);
    if (rc < 3)
      break; // the end, or no item starts here
    PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
    std::string key(text + ov[2], ov[3] - ov[2]);
    std::string value(text + ov[4], ov[5] - ov[4]);
    // A match that consumes nothing would repeat forever at the same offset.
    if (ov[1] <= pos)
      break;
    pos = ov[1];
    if (key == "result")
      response->result = static_cast<int>(strtol(value.c_str(), nullptr, 10));
    else if (key == "errorcode")
      response->errorcode = static_cast<int>(strtol(value.c_str(), nullptr, 10));
    else if (key == "errormessage") {
      // The old text is owned by the response, so it is freed before the new copy takes its place.
      kjo_free(response->errormessage);
      response->errormessage = xstrdup(value.c_str());
    } else if (key == "route") {
      kjo_free(response->route);
      response->route = xstrdup(value.c_str());
    } else if (key == "route_data")
      replace_text(&response->route_data, value);
    else if (key.rfind("qe.", 0) == 0) {
      if (request->qe == nullptr)
        continue;
      int optkey = yrp_getkey(key.c_str() + 3);
      if (optkey <= 0) {
        plugin_log(plugin, XL_DEBUG, "%s: unknown message key `%s'\n", who, key.c_str() + 3);
        continue;
      }
      // The old option goes at once, but the new value is added only after the loop. Otherwise a
      // second line with the same key would delete the value the first one had just added; this
      // way both are handed to qe_option_add2.
      qe_option_delete(request->qe, optkey);
      kept.emplace_back(optkey, value);
    } else if (key.rfind("dlrinfo.", 0) == 0) {
      dlrinfo_t *info = request->dlrinfo;
      if (info == nullptr)
        continue;
      // Only these four fields can be changed by the plugin; another name after "dlrinfo." is
      // ignored without a log line.
      std::string field = key.substr(8);
      vbuf_t *target = field == "mnc"    ? &info->mnc
                       : field == "mcc"  ? &info->mcc
                       : field == "msc"  ? &info->msc
                       : field == "imsi" ? &info->imsi
                                         : nullptr;
      if (target != nullptr)
        replace_text(target, value);
    } else
      plugin_log(plugin, XL_DEBUG, "%s: unknown response key `%s'\n", who, key.c_str());
  }
  for (const auto &k : kept)
    qe_option_add2(request->qe, k.first, k.second.data(), static_cast<int>(k.second.size()));
  pcre2_match_data_free(md);
}

namespace {

/* The endpoint's address with every trailing "/" removed, without the
 * credentials (they go to libcurl apart), followed by "/" and the call. */
std::string target_of(const url_t *endpoint, const char *call)
{
  std::string rest(vbuf_notnull(&endpoint->url));
  size_t slash = rest.find('/');
  size_t at = rest.substr(0, slash).rfind('@');
  if (at != std::string::npos)
    rest.erase(0, at + 1);
  while (!rest.empty() && rest.back() == '/')
    rest.pop_back();
  return std::string(endpoint->ssl ? "https://" : "http://") + rest + "/" + call;
}

const char *cc_label(const pluginrequest_t *request)
{
  return request->cc != nullptr && request->cc->nameno != nullptr ? request->cc->nameno : nullptr;
}

// Tries one URL alternative. Any HTTP status, 404 and 500 included, returns 0, because libcurl
// reports CURLE_OK once an answer arrived; only a failed transfer returns -1. The status is judged
// later in plugin_http_make_call.
int post_to(url_t *endpoint, void *arg)
{
  auto *mc = static_cast<plugin_http_make_call_t *>(arg);
  auto *tl = static_cast<plugin_http_threadlocal_t *>(mc->thread->threadlocal);
  const pluginq_t *q = mc->thread->config->queue;
  const char *plugin = q != nullptr ? q->name : nullptr;
  const char *label = cc_label(mc->request);
  std::string target = target_of(endpoint, plugin_function_name(mc->request->function));
  plugin_log(plugin, XL_DEBUG2, "%s: %s post to `%s'\n", "plugin_http_make_call", label != nullptr ? label : "",
             target.c_str());
  // Emptied before each alternative, so a partial answer from a URL that failed is not put in
  // front of the next one's.
  vbuf_init(&tl->respbuf);
  CURL *h = tl->curl_handle;
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  // The handle is reused and remembers its options, so null must be set when an endpoint has no
  // credentials; otherwise those of the previous endpoint would be sent to this one.
  curl_easy_setopt(h, CURLOPT_USERNAME, vbuf_length(&endpoint->username) > 0 ? endpoint->username.ptr : nullptr);
  curl_easy_setopt(h, CURLOPT_PASSWORD, vbuf_length(&endpoint->password) > 0 ? endpoint->password.ptr : nullptr);
  mc->res = curl_easy_perform(h);
  plugin_log(plugin, XL_DEBUG2, "%s: %s url `%s' resulted in curl response code %d: `%s'\n", "plugin_http_make_call",
             label != nullptr ? label : "", target.c_str(), static_cast<int>(mc->res), vbuf_notnull(&tl->respbuf));
  return mc->res == CURLE_OK ? 0 : -1;
}

} // namespace

extern "C" {

// Creates the object of one pooled instance with the options that hold for all its transfers; URL,
// credentials and body are set per call. The write target points into the object itself, so the
// object must not be moved.
void *plugin_http_thread_start(void *, void *)
{
  auto *tl = static_cast<plugin_http_threadlocal_t *>(kjo_calloc(1, sizeof(plugin_http_threadlocal_t)));
  vbuf_init0(&tl->respbuf);
  CURL *h = curl_easy_init();
  tl->curl_handle = h;
  tl->headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (h != nullptr) {
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_answer);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &tl->respbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, tl->headers);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, kTimeoutSeconds);
    // libcurl calls the progress callback only when progress is not switched off, so without this
    // line transfer_info would not run and a transfer could not be stopped early.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, transfer_info);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  }
  return tl;
}

void plugin_http_thread_stop(void *object)
{
  auto *tl = static_cast<plugin_http_threadlocal_t *>(object);
  if (tl == nullptr)
    return;
  // The handle goes first, because it still refers to the header list and to the answer buffer.
  if (tl->curl_handle != nullptr)
    curl_easy_cleanup(tl->curl_handle);
  curl_slist_free_all(tl->headers);
  vbuf_freeptr(&tl->respbuf);
  kjo_free(tl);
}

// Runs at registration and again after a reload, so it must be repeatable: it sets the same values
// each time. It takes the record's lock itself.
void plugin_http_init(http_pluginconfig_t *config)
{
  if (config == nullptr)
    return;
  // The registry calls this with the queue's lock held; the pool reads
  // the hooks under the record's lock.
  mutex_lock(config->lock);
  config->lang = HTTP_PLUGIN_LANG_HTTP;
  if (config->queue != nullptr) {
    config->queue->thread_start = plugin_http_thread_start;
    config->queue->thread_stop = plugin_http_thread_stop;
  }
  // Only the calls in this range are marked as present; the entries outside it are left as they
  // are.
  for (int n = PLUGIN_CALL_BEFORE_RECEIVE; n <= PLUGIN_CALL_BEFORE_DLR; n++)
    config->functions[n] = 1;
  mutex_unlock(config->lock);
}

// Returns 1 on every path; success or failure is told through response->result. The steps are:
// build the document, try the URLs, then read the answer of the last transfer. The handle and the
// answer buffer belong to this instance, so neither needs a lock.
int plugin_http_make_call(pluginthread_t *thread, pluginrequest_t *request, pluginresponse_t *response, int *timedout)
{
  (void)timedout;
  http_pluginconfig_t *config = thread->config;
  const char *name = config->queue != nullptr && config->queue->name != nullptr ? config->queue->name : "";
  const char *fname = plugin_function_name(request->function);
  const char *label = cc_label(request);
  if (label != nullptr)
    plugin_log(name, XL_DEBUG2, "%s: %s enter for plugin `%s', function `%s'\n", __func__, label, name, fname);
  else
    plugin_log(name, XL_DEBUG2, "%s: enter for plugin `%s', function `%s'\n", __func__, name, fname);
  // A reload is handled locally and nothing is posted.
  if (request->function == PLUGIN_CALL_AFTER_RELOAD) {
    // Makes every call that a 404 disabled available again.
    plugin_http_init(config);
    return 1;
  }
  auto *tl = static_cast<plugin_http_threadlocal_t *>(thread->threadlocal);
  if (tl == nullptr || tl->curl_handle == nullptr) {
    response->result = 13;
    return 1;
  }
  Document doc(xloglevel >= XL_DEBUG2);
  build_document(doc, config, request);
  if (label != nullptr)
    plugin_log(name, XL_DEBUG2, "%s: %s post data:\n%s\n", __func__, label, doc.logged());
  else
    plugin_log(name, XL_DEBUG2, "%s: post data:\n%s\n", __func__, doc.logged());
  CURL *h = tl->curl_handle;
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(vbuf_length(&doc.body())));
  // libcurl does not copy the body but reads it during the transfer, so doc has to live until
  // url_perform returns. The size is set explicitly so that libcurl does not measure the text
  // itself.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, vbuf_notnull(&doc.body()));
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, thread);

  plugin_http_make_call_t mc{thread, request, CURLE_OK};
  mutex_lock(config->lock);
  refobj_t *hold = nullptr;
  void *p = nullptr;
  // The reference keeps the URL object alive while it is in use, even if the record gets another
  // one meanwhile. That allows the lock to be dropped before the transfers, which can take many
  // seconds and would otherwise block every other user of the record.
  if (config->url != nullptr)
    hold = refcounter_get(config->url, &p);
  mutex_unlock(config->lock);
  url_t *used = p != nullptr ? url_perform(static_cast<url_t *>(p), post_to, &mc) : nullptr;
  // From here on used may only be compared with null, as the object it points into is no longer
  // held.
  refobj_release(hold);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  if (used != nullptr) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    plugin_log(name, XL_DEBUG2, "%s: %s got curl return code %d and response code %ld: `%s'\n", __func__,
               label != nullptr ? label : "", static_cast<int>(mc.res), status, vbuf_notnull(&tl->respbuf));
    // 404 means the endpoint does not offer this call: its presence byte is cleared, and stays so
    // until a reload sets it again. The response keeps its values. The range check protects the
    // array index.
    if (status == 404) {
      if (request->function >= 1 && request->function < PLUGIN_FUNCTIONS) {
        mutex_lock(config->lock);
        config->functions[request->function] = 0;
        mutex_unlock(config->lock);
      }
    } else if (status >= 200 && status <= 299)
      plugin_http_read_answer(__func__, name, &tl->respbuf, request, response);
  } else {
    // Timeouts and deliberate aborts set the result without a warning. A record without a URL also
    // ends here and is logged with curl code 0.
    if (mc.res != CURLE_OPERATION_TIMEDOUT && mc.res != CURLE_ABORTED_BY_CALLBACK)
      plugin_log(name, XL_WARNING, "%s: %s got curl return code %d\n", __func__, label != nullptr ? label : "",
                 static_cast<int>(mc.res));
    response->result = 13;
  }
  vbuf_init(&tl->respbuf);
  // The body belongs to doc, which is destroyed on return, so the handle must not keep pointing to
  // it until the next call.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  return 1;
}

} // extern "C"
