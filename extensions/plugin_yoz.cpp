/*
 * plugin_yoz.cpp - plugins, URL handlers and driver libraries served by an
 * external plugin process: what each request to the process carries,
 * which fields of each reply are read and what they change, and when the
 * processes start and end.
 *
 * - A script plugin has one process per pooled resource; every numbered
 *   plugin call becomes one CALL message.
 * - A script URL handler has a pool of processes per handler; an HTTP
 *   request becomes a CALL_URL_HANDLER dialogue whose reply may carry
 *   messages and reports to receive.
 * - A script driver has a probing process when its connector is created
 *   and then one process per running instance; every driver call becomes
 *   one CALL_DLL_FUNC message.
 *
 * Connector and group states are large: they travel at most once a second
 * per process.
 */
#include <cstring>
#include <ctime>
#include <string>

#include "connector.h"
#include "dbprofile.h"
#include "dllout.h"
#include "dlrtype.h"
#include "gsm.h"
#include "http.h"
#include "message.h"
#include "plugin.h"
#include "qstats.h"
#include "refcount.h"
#include "refresh.h"
#include "seqno.h"
#include "queues.h"
#include "queuetype.h"
#include "xlog.h"
#include "xtime.h"
#include "yoz.h"
#include "yrp.h"

namespace {

// A client of the plugin server `server`, or of PERL_SERVER when NULL. A
// refresh may replace PERL_SERVER meanwhile: the client copies the name,
// so the hold ends with the creation.
yoz_client_t *client_create(const char *server, const char *name, const char *filename)
{
  // A held reference keeps the PERL_SERVER text alive while server points into it. With a server
  // given by the caller, hold stays NULL and nothing is looked up.
  refobj_t *hold = nullptr;
  const vbuf_t *global = server == nullptr ? perl_server_hold(&hold) : nullptr;
  // An empty PERL_SERVER leaves server NULL, and that NULL is what yoz_client_create receives.
  if (server == nullptr && vbuf_length(global) > 0)
    server = vbuf_tostring(global);
  yoz_client_t *client = yoz_client_create(server, name, filename);
  // Must come after yoz_client_create: until then server may point into the held text.
  refobj_release(hold);
  return client;
}

// What one owner of a process keeps between calls. A script plugin's thread and a driver instance
// both use it, so attach_states and threadlocal_free serve the two alike.
struct plugin_yoz_threadlocal_t {
  yoz_client_t *client;
  time_t now;
  // Each list is here only while attach_states builds it. The request then takes it over and the
  // field goes back to NULL.
  pbuf_t *connectors;
  // Second in which the list was last attached. It starts at 0, so the first call attaches it.
  time_t connectors_sent_at;
  pbuf_t *groups;
  time_t groups_sent_at;
};

// The resource in a URL handler's pool. It has no send times because URL requests carry no
// connector or group states.
struct plugin_yoz_info_t {
  yoz_client_t *client;
};

plugin_yoz_threadlocal_t *threadlocal_create()
{
  // The zeroed memory matters: threadlocal_free may run before a client exists, and attach_states
  // compares against send times that nobody else sets.
  auto *tl = static_cast<plugin_yoz_threadlocal_t *>(kjo_calloc(1, sizeof(plugin_yoz_threadlocal_t)));
  return tl;
}

// Releases the client without sending EXIT. A caller with a running process first uses client_end
// and sets client to NULL, or the client would be released twice.
void threadlocal_free(plugin_yoz_threadlocal_t *tl)
{
  if (tl == nullptr)
    return;
  yoz_client_free(tl->client);
  pbuf_free(tl->connectors);
  pbuf_free(tl->groups);
  kjo_free(tl);
}

/* EXIT to the process (bounded wait) and the client released. */
void client_end(yoz_client_t *client)
{
  if (client == nullptr)
    return;
  yoz_cmd(client, yoz_data_create(YOZ_CMD_EXIT), nullptr);
  yoz_client_free(client);
}

// Skipping NULL lets callers pass an optional value straight in, such as dbprofile_value for a
// connector without a profile.
void add(pbuf_t *list, yoz_named_value_t *v)
{
  if (v != nullptr)
    pbuf_append(list, v);
}

// Bit n of the mask says whether the script has function n. A mask of 6 (binary 110) switches
// functions 1 and 2 on and all others off. Bit 0 is not read, as the numbering starts at 1.
void set_function_mask(http_pluginconfig_t *config, uint64_t mask)
{
  // The whole table changes under one hold of the lock, so code that takes the lock never finds it
  // half written.
  mutex_lock(config->lock);
  for (int n = 1; n < PLUGIN_FUNCTIONS; n++) {
    config->functions[n] = (mask >> n) & 1 ? 1 : 0;
    if (config->functions[n])
      plugin_log(config->queue != nullptr ? config->queue->name : nullptr, XL_DEBUG2, "%s: it has function %d: `%s'\n",
                 "plugin_yoz_set_function_mask", n, plugin_function_name(n));
  }
  mutex_unlock(config->lock);
}

/* ---- request contents ---- */

yoz_named_value_t *dbprofile_value(const char *name)
{
  // NULL stands for both no profile name and an unknown one; the request then simply has no
  // dbprofile.
  if (name == nullptr || name[0] == '\0')
    return nullptr;
  dbprofile_t *p = db_findprofile(name);
  if (p == nullptr)
    return nullptr;
  yoz_named_value_t *map = yoz_named_value_create_map("dbprofile", -1);
  // All six fields are read under one lock, so a host is not paired with the password of a later
  // change.
  dbprofile_lock(p);
  add(map->values, yoz_named_value_create_string("dbname", p->dbname, -1));
  add(map->values, yoz_named_value_create_string("host", p->host, -1));
  add(map->values, yoz_named_value_create_string("port", vbuf_notnull(&p->port), -1));
  add(map->values, yoz_named_value_create_string("username", p->username, -1));
  add(map->values, yoz_named_value_create_string("password", p->password, -1));
  add(map->values, yoz_named_value_create_string("socket", p->socket, -1));
  dbprofile_unlock(p);
  return map;
}

pbuf_t *connector_list(connectorchild_t *cc)
{
  // Describes the calling connector to the script. Plugin calls, URL requests and driver calls all
  // build a new list with this, because each request takes its list along.
  connector_t *c = cc->connector;
  pbuf_t *list = yoz_list_create();
  add(list, yoz_named_value_create_string("name", c->name, -1));
  add(list, yoz_named_value_create_int("instance", cc->instance));
  add(list, yoz_named_value_create_int("loglevel", c->loglevel));
  add(list, yoz_named_value_create_string("username", yrp_oh_get(&c->oh_default, YRP_KEY_USERNAME), -1));
  add(list, yoz_named_value_create_string("password", yrp_oh_get(&c->oh_default, YRP_KEY_PASSWORD), -1));
  // The flag bit is reduced to 0 or 1, so the script need not know the value of CONNF_FORCECLOSE.
  add(list, yoz_named_value_create_int("forceclose", (connector_getflags(c, 0) & CONNF_FORCECLOSE) != 0 ? 1 : 0));
  add(list, yoz_named_value_create_string("note", c->note, -1));
  add(list, dbprofile_value(c->dbprofile_name));
  return list;
}

pbuf_t *dlrinfo_list(const dlrinfo_t *info)
{
  // The three named fields come first, then each remaining option under its key in hexadecimal: an
  // option with key 5136 is sent as "0x1410".
  pbuf_t *list = yoz_list_create();
  add(list, yoz_named_value_create_string("service_type", info->service_type.ptr, info->service_type.len));
  add(list, yoz_named_value_create_string("sourceaddr", info->sourceaddr.ptr, info->sourceaddr.len));
  add(list, yoz_named_value_create_string("destaddr", info->destaddr.ptr, info->destaddr.len));
  if (info->oh != nullptr) {
    for (int i = 0; i < info->oh->noptions; i++) {
      yrp_option_t *o = info->oh->options[i];
      // Deleted options still occupy their slot in the array, so they have to be passed over here.
      if (o == nullptr || yrp_option_isdeleted(o))
        continue;
      char key[24];
      snprintf(key, sizeof key, "0x%x", static_cast<unsigned>(o->key));
      add(list, yoz_named_value_create_string(key, o->vbuf.ptr, o->vbuf.len));
    }
  }
  return list;
}

// Callback of plugin_foreach_connector: adds one map, named after the connector, to the list in
// arg. attach_states is the one that starts the walk.
void add_connector_state(void *element, void *arg)
{
  auto *c = static_cast<connector_t *>(element);
  auto *list = static_cast<pbuf_t *>(arg);
  yoz_named_value_t *m = yoz_named_value_create_map(c->name, -1);
  int state = connector_getstate(c);
  // One reading of the clock serves the queue size and the averages, so the figures of a connector
  // belong to the same moment.
  time_t now = xgetsecs2(__func__);
  add(m->values, yoz_named_value_create_int("type", c->type));
  add(m->values, yoz_named_value_create_string("type_name", connector_gettypestr(c->type), -1));
  add(m->values, yoz_named_value_create_int("protocol", c->protocol));
  add(m->values, yoz_named_value_create_string("protocol_name", connector_getprotocolstr(c->protocol), -1));
  add(m->values, yoz_named_value_create_int("instances", c->instances));
  int inuse = 0, maxinuse = 0;
  connector_instances_inuse(c, &inuse, &maxinuse); // counted by the instance threads
  add(m->values, yoz_named_value_create_int("inuse", inuse));
  add(m->values, yoz_named_value_create_int("maxinuse", maxinuse));
  add(m->values, yoz_named_value_create_int("state", state));
  add(m->values, yoz_named_value_create_string("state_name", connector_getstatestr(state), -1));
  add(m->values, yoz_named_value_create_int("queuesize", connector_queuesize(c, now, 1)));
  static const qstats_duration_t durations[] = {DURATION_1MIN, DURATION_5MIN, DURATION_15MIN};
  static const char *const names[] = {"qstat1", "qstat5", "qstat15"};
  // names and durations run in parallel, so a change to one needs the same change in the other.
  // Without statistics the average is sent as 0.0, which keeps the three keys present in every
  // map.
  for (int i = 0; i < 3; i++)
    add(m->values, yoz_named_value_create_decimal(
                       names[i], c->qstats != nullptr ? qstats_calc_average(c->qstats, durations[i], now) : 0.0));
  // A negative limit is left out instead of sent, so the script sees no key at all. A limit of 0
  // is sent.
  if (c->maxqueuesize >= 0)
    add(m->values, yoz_named_value_create_int("maxqueuesize", c->maxqueuesize));
  if (c->maxqueuesize_soft >= 0)
    add(m->values, yoz_named_value_create_int("maxqueuesize_soft", c->maxqueuesize_soft));
  add(m->values, yoz_named_value_create_string("note", c->note, -1));
  pbuf_append(list, m);
}

// Callback of connectorgroup_foreach: a group becomes a map of its members, and each member a map
// holding its weight. A group without usable members is still sent, as an empty map.
void add_group(const vbuf_t *name, pbuf_t *members, void *arg)
{
  auto *list = static_cast<pbuf_t *>(arg);
  yoz_named_value_t *g = yoz_named_value_create_map(name->ptr, static_cast<int>(name->len));
  for (int i = 0; i < pbuf_size(members); i++) {
    auto *item = static_cast<connectoritem_t *>(pbuf_getat(members, i));
    if (item == nullptr || item->connector == nullptr)
      continue;
    yoz_named_value_t *m = yoz_named_value_create_map(item->connector->name, -1);
    add(m->values, yoz_named_value_create_int("weight", item->weight));
    pbuf_append(g->values, m);
  }
  pbuf_append(list, g);
}

/* Connectors (of the CONNECTORS setting, all for names NULL) and, for
 * plugins, groups: at most once a second per process. */
void attach_states(plugin_yoz_threadlocal_t *tl, yoz_data_t *d, const char *names, bool groups, pbuf_t **target)
{
  tl->now = xgetsecs2(__func__);
  // Whole seconds are compared, for inequality: calls at seconds 100, 100 and 101 attach, skip and
  // attach. If the clock is set back, the next call attaches too.
  if (tl->now != tl->connectors_sent_at) {
    pbuf_free(tl->connectors);
    tl->connectors = yoz_list_create();
    plugin_foreach_connector(names, add_connector_state, tl->connectors);
    // The time is noted when the list is attached, not when the process answers, so a failed
    // command does not bring the states back within the same second.
    tl->connectors_sent_at = tl->now;
    *target = tl->connectors;
    // The list now belongs to whoever passed target. Clearing the field keeps threadlocal_free
    // from releasing it a second time.
    tl->connectors = nullptr;
  }
  // Groups have their own send time. Driver calls pass false, so their requests never carry
  // groups.
  if (groups && tl->now != tl->groups_sent_at) {
    pbuf_free(tl->groups);
    tl->groups = yoz_list_create();
    connectorgroup_foreach(add_group, tl->groups);
    tl->groups_sent_at = tl->now;
    d->groups = tl->groups;
    tl->groups = nullptr;
  }
}

/* ---- values read from replies ---- */

int64_t int_of(const yoz_named_value_t *v)
{
  // Reads leniently: a missing value, another type and text without a leading number all give 0,
  // so a caller cannot tell them from a real 0.
  if (v == nullptr)
    return 0;
  if (v->valuetype == YOZ_TYPE_INT64)
    return v->int64value;
  if (v->valuetype == YOZ_TYPE_STRING) {
    // The value comes with a length, so it is copied into a string that strtoll can read to a
    // terminator. "12ab" gives 12 and "abc" gives 0.
    std::string s(v->strvalue.ptr != nullptr ? v->strvalue.ptr : "", v->strvalue.len);
    char *end = nullptr;
    long long n = strtoll(s.c_str(), &end, 10);
    return end != s.c_str() ? n : 0;
  }
  return 0;
}

/* The text of a STRING, an INT64 in decimal, else empty. */
std::string text_of(const yoz_named_value_t *v)
{
  if (v == nullptr)
    return "";
  if (v->valuetype == YOZ_TYPE_STRING)
    return std::string(v->strvalue.ptr != nullptr ? v->strvalue.ptr : "", v->strvalue.len);
  if (v->valuetype == YOZ_TYPE_INT64)
    return std::to_string(v->int64value);
  return "";
}

// A status may come as text or as a number. Any STRING goes to yrp_getstatus, even one made of
// digits; other types go through int_of.
int status_of(const yoz_named_value_t *v)
{
  if (v != nullptr && v->valuetype == YOZ_TYPE_STRING)
    return yrp_getstatus(text_of(v).c_str());
  return static_cast<int>(int_of(v));
}

std::string upper(const vbuf_t &key)
{
  std::string k(key.ptr != nullptr ? key.ptr : "", key.len);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 have where char is signed.
  for (char &ch : k)
    ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  return k;
}

/* Whether the text reads as a decimal number from 900 to 999. */
int custom_key(const std::string &text)
{
  // Gives the number itself, or -1 for other text: "905" gives 905, while "90", "0905" and "9a5"
  // give -1. With all three characters checked, atoi cannot stop early.
  if (text.size() != 3 || text[0] != '9' || !isdigit(static_cast<unsigned char>(text[1])) ||
      !isdigit(static_cast<unsigned char>(text[2])))
    return -1;
  return atoi(text.c_str());
}

// Puts one value of a reply into the queue entry under the given key. Callers decide beforehand
// whether the script may set that key.
void store_qe_option(QE *qe, int key, const char *keyword, const yoz_named_value_t *v)
{
  switch (v->valuetype) {
  case YOZ_TYPE_INT64:
    xlog(XF_GENERAL + XL_DEBUG2, "%s: qe `%s' gets back option %d/%s with int value %ld\n",
         "plugin_yoz_store_qe_option", qe_id_s(qe), key, keyword, static_cast<long>(v->int64value));
    qe_option_addint64(qe, key, v->int64value);
    return;
  case YOZ_TYPE_STRING:
    xlog(XF_GENERAL + XL_DEBUG2, "%s: qe `%s' gets back option %d/%s with string value `%.*s' (length %d)\n",
         "plugin_yoz_store_qe_option", qe_id_s(qe), key, keyword, static_cast<int>(v->strvalue.len),
         vbuf_notnull(&v->strvalue), static_cast<int>(v->strvalue.len));
    // Below 229 a text is passed on even when it is empty. From 229 up it goes in as a custom
    // option, and an empty one is dropped.
    if (key < 229)
      qe_option_add2(qe, key, v->strvalue.ptr, static_cast<int>(v->strvalue.len));
    else if (v->strvalue.len > 0)
      qe_option_add_int_custom(qe, key, v->strvalue.ptr, static_cast<int>(v->strvalue.len));
    return;
  case YOZ_TYPE_ARRAY:
    // An array becomes one option per element, all under the same key. The function calls itself,
    // so a nested array is spread out in the same way.
    for (int i = 0; i < pbuf_size(v->values); i++)
      if (auto *e = static_cast<const yoz_named_value_t *>(pbuf_getat(v->values, i)))
        store_qe_option(qe, key, keyword, e);
    return;
  // A MAP has no form as a single option, so it changes nothing.
  default:
    return;
  }
}

/* A "messages" MAP into a new queue entry for the URL handler: 0, or 11
 * for a TPDU that does not parse. */
int url_message(connectorchild_t *cc, const yoz_named_value_t *map, QE **out)
{
  *out = nullptr;
  // The TPDU is looked up before the loop, wherever it stands in the map, so that the other fields
  // are applied on top of what it unpacks to.
  const yoz_named_value_t *tpdu = yoz_list_find(map->values, "tpdu");
  // On failure the caller's pointer stays NULL. On success the entry belongs to the caller, which
  // collects it in arg->qes.
  QE *qe = nullptr;
  if (tpdu != nullptr) {
    std::string hex = text_of(tpdu);
    qe = gsm_unpack_tpdu(cc, hex.c_str(), static_cast<int>(hex.size()));
    if (qe == nullptr)
      return 11;
  } else {
    qe = connector_createqe(cc);
    if (qe == nullptr)
      return 11;
  }
  for (int i = 0; i < pbuf_size(map->values); i++) {
    auto *v = static_cast<const yoz_named_value_t *>(pbuf_getat(map->values, i));
    if (v == nullptr || yoz_named_value_match_key(v, "tpdu"))
      continue;
    xlog(XF_GENERAL + XL_DEBUG2, "%s: got field `%s' with type %d\n", "http_plugin_call_yoz", vbuf_notnull(&v->key),
         static_cast<int>(v->valuetype));
    // This key changes nothing: the length of the TPDU is taken from its own text above.
    if (yoz_named_value_match_key(v, "len"))
      continue;
    static const struct {
      const char *name;
      int key;
    } tonnpi[] = {{"destaddr_ton", YRP_KEY_DESTADDRTON},
                  {"destaddr_npi", YRP_KEY_DESTADDRNPI},
                  {"sourceaddr_ton", YRP_KEY_SOURCEADDRTON},
                  {"sourceaddr_npi", YRP_KEY_SOURCEADDRNPI}};
    bool done = false;
    for (auto &t : tonnpi) {
      if (yoz_named_value_match_key(v, t.name)) {
        // An entry unpacked from a TPDU may already have this option. It is deleted first so that
        // the reply's value takes its place and does not stand beside it.
        qe_option_delete(qe, t.key);
        qe_option_addint(qe, t.key, static_cast<int>(int_of(v)));
        done = true;
      }
    }
    if (done)
      continue;
    // Keywords are looked up in capitals, so "message" and "MESSAGE" name the same option.
    std::string key = upper(v->key);
    yrp_kwh_t *kwh = yrp_getkwh(key.c_str());
    if (kwh != nullptr) {
      // A known keyword that users may not set is dropped without an error, and the continue below
      // keeps it from being tried as a custom key.
      if (yrp_is_user_settable(kwh))
        store_qe_option(qe, kwh->key, kwh->keyword, v);
      continue;
    }
    // Names that are no keyword count only when they are a number from 900 to 999; other unknown
    // fields are ignored.
    int custom = custom_key(key);
    if (custom >= 0)
      store_qe_option(qe, custom, key.c_str(), v);
  }
  *out = qe;
  return 0;
}

/* A "dlrs" MAP into a delivery report. */
dlrinfo_t *url_dlr(const yoz_named_value_t *map)
{
  dlrinfo_t *info = dlrinfo_create();
  // The time of receipt is taken from this machine's clock; the reply has no key for it.
  info->received_at = xgetsecs2(__func__);
  for (int i = 0; i < pbuf_size(map->values); i++) {
    auto *v = static_cast<const yoz_named_value_t *>(pbuf_getat(map->values, i));
    if (v == nullptr)
      continue;
    // The text is made once for all the address and identifier fields, so a script may send those
    // as a string or as an integer.
    std::string text = text_of(v);
    if (yoz_named_value_match_key(v, "sourceaddr")) {
      vbuf_init(&info->sourceaddr);
      vbuf_append(&info->sourceaddr, text.c_str());
    } else if (yoz_named_value_match_key(v, "destaddr")) {
      vbuf_init(&info->destaddr);
      vbuf_append(&info->destaddr, text.c_str());
    } else if (yoz_named_value_match_key(v, "origid") || yoz_named_value_match_key(v, "receipt")) {
      // Two names are accepted for the same field, the identifier that the report refers to.
      vbuf_init(&info->keyword);
      vbuf_append(&info->keyword, text.c_str());
    } else if (yoz_named_value_match_key(v, "status") || yoz_named_value_match_key(v, "messagestate")) {
      // status and messagestate set one field; when a map has both, the later one stands.
      info->status = static_cast<yrp_status_t>(status_of(v));
    } else if (yoz_named_value_match_key(v, "submitts")) {
      // Expected as a plain number of seconds. A written-out time is not parsed: "12:30" would be
      // read as 12.
      info->sdate = static_cast<time_t>(int_of(v));
    } else if (yoz_named_value_match_key(v, "donets")) {
      info->ddate = static_cast<time_t>(int_of(v));
    }
  }
  return info;
}

/* Each MAP of a MAP-or-ARRAY value, in order; stops when func fails. */
template <typename F> int each_map(const yoz_named_value_t *v, F func)
{
  if (v == nullptr)
    return 0;
  // A lone MAP is accepted in place of an array of one, so a script with a single message need not
  // wrap it.
  if (v->valuetype == YOZ_TYPE_MAP)
    return func(v);
  if (v->valuetype != YOZ_TYPE_ARRAY)
    return 0;
  for (int i = 0; i < pbuf_size(v->values); i++) {
    auto *e = static_cast<const yoz_named_value_t *>(pbuf_getat(v->values, i));
    // Elements that are no MAP are skipped without counting as a failure.
    if (e == nullptr || e->valuetype != YOZ_TYPE_MAP)
      continue;
    int rc = func(e);
    // What func did for earlier elements is kept. If the second of three messages fails, the first
    // is already collected and the third is never looked at.
    if (rc != 0)
      return rc;
  }
  return 0;
}

/* ---- the URL-handler pool ---- */

struct InfoArg {
  http_pluginconfig_t *handler;
};

// Joins connector name and prefix, turning slashes into dashes: connector "web" with prefix "/a/b"
// gives "web--a-b". A missing part counts as empty.
std::string url_client_name(const http_pluginconfig_t *h)
{
  std::string name = h->connector_name != nullptr ? h->connector_name : "";
  name += "-";
  for (const char *p = h->prefix != nullptr ? h->prefix : ""; *p != '\0'; p++)
    name += *p == '/' ? '-' : *p;
  return name;
}

resource_t info_create(const void *arg)
{
  // Pool callback. The pool hands the argument back as const, although it is the handler that
  // info_pool passed in, so the cast restores its type.
  auto *h = static_cast<http_pluginconfig_t *>(const_cast<void *>(arg));
  auto *info = static_cast<plugin_yoz_info_t *>(kjo_calloc(1, sizeof(plugin_yoz_info_t)));
  std::string name = url_client_name(h);
  info->client = client_create(h->server, name.c_str(), h->filename);
  // Without a client the resource is still returned, with client NULL. http_plugin_call_yoz checks
  // for that and answers 500.
  if (info->client != nullptr)
    info->client->loglevel = h->loglevel;
  return info;
}

void info_free(resource_t resource)
{
  auto *info = static_cast<plugin_yoz_info_t *>(resource);
  if (info == nullptr)
    return;
  // The process is told to exit before the record that holds its client goes away.
  client_end(info->client);
  kjo_free(info);
}

/* Created once under the handler's lock: two instances that meet the
 * handler for the first time at once never make two pools. */
pool_t *info_pool(http_pluginconfig_t *h, connectorchild_t *cc)
{
  mutex_lock(h->lock);
  pool_t *pool = h->yoz_pool;
  if (pool == nullptr) {
    connector_t *c = cc->connector;
    // Name and log level are set before yoz_pool is: info_create reads both, and
    // plugin_yoz_clientname takes a non-NULL pool as the sign that the name is final.
    kjo_free(h->connector_name);
    h->connector_name = xstrdup(c->name);
    // The connector's log lock is taken inside the handler's lock. Code that already holds the log
    // lock must therefore not take the handler's lock, or two threads could wait for each other.
    mutex_lock(c->loglock);
    h->loglevel = c->loglevel;
    mutex_unlock(c->loglock);
    // One client per connector instance, and at least one, so each instance can have a request
    // under way. The pool keeps the pointer h, so the handler has to outlive it.
    pool = pool_create(nullptr, c->instances > 0 ? c->instances : 1, info_create, h, info_free);
    h->yoz_pool = pool;
  }
  mutex_unlock(h->lock);
  return pool;
}

/* ---- driver calls ---- */

pbuf_t *message_map(const message_t *m)
{
  // Describes a message to a driver script, as a map wrapped in a list of one. dll_yoz_call takes
  // the map out of the list again.
  yoz_named_value_t *map = yoz_named_value_create_map("message", -1);
  pbuf_t *l = map->values;
  add(l, yoz_named_value_create_string("id", m->id, -1));
  add(l, yoz_named_value_create_int("charcode", m->charcode));
  add(l, yoz_named_value_create_int("dcs", m->dcs));
  add(l, yoz_named_value_create_int("dlr", m->dlr));
  add(l, yoz_named_value_create_int("status", m->status));
  // A negative type or numbering plan means that none is set. The key is then left out, so the
  // script does not receive -1 as if it were a value.
  if (m->sourceaddr_ton >= 0)
    add(l, yoz_named_value_create_int("sourceaddr_ton", m->sourceaddr_ton));
  if (m->sourceaddr_npi >= 0)
    add(l, yoz_named_value_create_int("sourceaddr_npi", m->sourceaddr_npi));
  if (m->destaddr_ton >= 0)
    add(l, yoz_named_value_create_int("destaddr_ton", m->destaddr_ton));
  if (m->destaddr_npi >= 0)
    add(l, yoz_named_value_create_int("destaddr_npi", m->destaddr_npi));
  add(l, yoz_named_value_create_string("sourceaddr", m->sourceaddr.ptr, m->sourceaddr.len));
  add(l, yoz_named_value_create_string("destaddr", m->destaddr.ptr, m->destaddr.len));
  add(l, yoz_named_value_create_string("message", m->message.ptr, m->message.len));
  add(l, yoz_named_value_create_string("keyword", m->keyword.ptr, m->keyword.len));
  add(l, yoz_named_value_create_string("udh", m->udh.ptr, m->udh.len));
  pbuf_t *holder = yoz_list_create();
  pbuf_append(holder, map);
  return holder;
}

void set_text(vbuf_t *field, const std::string &text)
{
  // Text is handed over with its length, so a zero byte inside binary data does not end it.
  vbuf_init(field);
  vbuf_append2(field, text.data(), static_cast<int>(text.size()));
}

/* A "messages" MAP of a driver reply into a received message, or NULL. */
message_t *driver_message(connectorchild_t *cc, const yoz_named_value_t *map)
{
  message_t *m = message_create();
  const yoz_named_value_t *tpdu = yoz_list_find(map->values, "tpdu");
  // As in url_message, the TPDU is unpacked first and the remaining keys of the map then override
  // what it gave.
  if (tpdu != nullptr) {
    std::string hex = text_of(tpdu);
    QE *qe = gsm_unpack_tpdu(cc, hex.c_str(), static_cast<int>(hex.size()));
    if (qe == nullptr) {
      xlog_cb(connectorchild_logcheck, cc, &cc->connector->rotate_params, XF_GENERAL + XL_INFO,
              "%s: could not parse this data as a tpdu\n", cc->nameno);
      message_free(m);
      return nullptr;
    }
    int len = 0;
    // The queue entry serves only to unpack the TPDU: its fields are carried over to the message
    // here and the entry is freed below.
    const char *p = qe_option_get2(qe, YRP_KEY_SOURCEADDR, &len);
    vbuf_append2(&m->sourceaddr, p, len);
    p = qe_option_get2(qe, YRP_KEY_DESTADDR, &len);
    vbuf_append2(&m->destaddr, p, len);
    p = qe_option_get2(qe, YRP_KEY_MESSAGE, &len);
    vbuf_append2(&m->message, p, len);
    p = qe_option_get2(qe, YRP_KEY_UDH, &len);
    vbuf_append2(&m->udh, p, len);
    // An absent option becomes -1, the same mark for "not set" that message_map tests for.
    m->sourceaddr_ton = static_cast<yrp_addrton_t>(qe_option_getint(qe, YRP_KEY_SOURCEADDRTON, -1));
    m->sourceaddr_npi = static_cast<yrp_addrnpi_t>(qe_option_getint(qe, YRP_KEY_SOURCEADDRNPI, -1));
    m->destaddr_ton = static_cast<yrp_addrton_t>(qe_option_getint(qe, YRP_KEY_DESTADDRTON, -1));
    m->destaddr_npi = static_cast<yrp_addrnpi_t>(qe_option_getint(qe, YRP_KEY_DESTADDRNPI, -1));
    // The default is the message's present value, so a TPDU without this option leaves what
    // message_create had set.
    m->charcode = qe_option_getint(qe, YRP_KEY_CHARCODE, m->charcode);
    m->dlr = qe_option_getint(qe, YRP_KEY_DLR, m->dlr);
    qe_free2(qe, 0);
  }
  for (int i = 0; i < pbuf_size(map->values); i++) {
    auto *v = static_cast<const yoz_named_value_t *>(pbuf_getat(map->values, i));
    if (v == nullptr || yoz_named_value_match_key(v, "tpdu"))
      continue;
    // Maps reply keys to integer fields by their offset. The loop below writes through an int
    // pointer, so a field added here must have the size of an int, as the enum fields are taken to
    // have.
    static const struct {
      const char *name;
      size_t offset;
    } ints[] = {{"charcode", offsetof(message_t, charcode)},
                {"dcs", offsetof(message_t, dcs)},
                {"dlr", offsetof(message_t, dlr)},
                {"sourceaddr_ton", offsetof(message_t, sourceaddr_ton)},
                {"sourceaddr_npi", offsetof(message_t, sourceaddr_npi)},
                {"destaddr_ton", offsetof(message_t, destaddr_ton)},
                {"destaddr_npi", offsetof(message_t, destaddr_npi)}};
    // The same for text fields; each one listed here must be a vbuf_t.
    static const struct {
      const char *name;
      size_t offset;
    } texts[] = {{"sourceaddr", offsetof(message_t, sourceaddr)},
                 {"destaddr", offsetof(message_t, destaddr)},
                 {"message", offsetof(message_t, message)},
                 {"udh", offsetof(message_t, udh)},
                 {"username", offsetof(message_t, username)}};
    bool done = false;
    for (auto &f : ints)
      if (!done && yoz_named_value_match_key(v, f.name)) {
        *reinterpret_cast<int *>(reinterpret_cast<char *>(m) + f.offset) = static_cast<int>(int_of(v));
        done = true;
      }
    for (auto &f : texts)
      if (!done && yoz_named_value_match_key(v, f.name)) {
        set_text(reinterpret_cast<vbuf_t *>(reinterpret_cast<char *>(m) + f.offset), text_of(v));
        done = true;
      }
    if (done)
      continue;
    // Kept out of the integer table because a status may also come as text, which status_of
    // translates.
    if (yoz_named_value_match_key(v, "status")) {
      m->status = static_cast<yrp_status_t>(status_of(v));
      continue;
    }
    // No change to capitals is needed, as the accepted names consist of digits. Unlike
    // url_message, this function looks up no option keywords, so other names are ignored.
    int custom = custom_key(std::string(v->key.ptr != nullptr ? v->key.ptr : "", v->key.len));
    if (custom < 0)
      continue;
    // Custom options are taken from a string or an integer only; an array is not spread over
    // several options here.
    if (v->valuetype == YOZ_TYPE_STRING)
      yrp_oh_add0(&m->oh, yrp_option_create_string(custom, v->strvalue.ptr, static_cast<int>(v->strvalue.len)));
    else if (v->valuetype == YOZ_TYPE_INT64)
      yrp_oh_add0(&m->oh, yrp_option_create_int64(custom, v->int64value));
  }
  return m;
}

void apply_driver_reply(connectorchild_t *cc, dll_encoder_arg_t *arg, const pbuf_t *args)
{
  // Only keys present in the reply change anything. For the rest, arg keeps what the caller of
  // dll_yoz_call had put in.
  for (int i = 0; i < pbuf_size(args); i++) {
    auto *v = static_cast<const yoz_named_value_t *>(pbuf_getat(args, i));
    if (v == nullptr)
      continue;
    auto is = [v](const char *k) { return yoz_named_value_match_key(v, k) != 0; };
    if (is("contenttype")) {
      // httpdata may be NULL, when the call is not about an HTTP exchange. The HTTP fields of the
      // reply are then ignored, here and in the branches below.
      if (arg->httpdata != nullptr)
        arg->httpdata->contenttype = static_cast<int>(int_of(v));
    } else if (is("protocol")) {
      if (arg->httpdata != nullptr)
        arg->httpdata->protocol = static_cast<int>(int_of(v));
    } else if (is("error")) {
      // This field went out to the script under another key, "retcode"; only "error" is read back.
      arg->error = static_cast<int>(int_of(v));
    } else if (is("flags")) {
      arg->flags = static_cast<int>(int_of(v));
    } else if (is("forceclose")) {
      arg->forceclose = static_cast<int>(int_of(v));
    } else if (is("timeout")) {
      arg->timeout = static_cast<int>(int_of(v));
    } else if (is("smscop")) {
      arg->smscop = static_cast<int>(int_of(v));
    } else if (is("data")) {
      set_text(&arg->vbuf, text_of(v));
    } else if (is("errortext")) {
      set_text(&arg->errortext, text_of(v));
    } else if (is("headers")) {
      if (arg->httpdata != nullptr)
        set_text(&arg->httpdata->headers, text_of(v));
    } else if (is("receipt")) {
      set_text(&arg->receipt, text_of(v));
      vbuf_chop_all(&arg->receipt, "\r\n");
    } else if (is("urldata")) {
      if (arg->httpdata != nullptr)
        set_text(&arg->httpdata->urldata, text_of(v));
    } else if (is("username") || is("password")) {
      // One branch serves both fields, as they are owned strings that are freed before being
      // replaced. A value that is neither text nor integer leaves NULL, not an empty string.
      char **field = is("username") ? &arg->username : &arg->password;
      kjo_free(*field);
      *field = v->valuetype == YOZ_TYPE_STRING || v->valuetype == YOZ_TYPE_INT64 ? xstrdup(text_of(v).c_str())
                                                                                  : nullptr;
    } else if (is("messages")) {
      // The callback gives 0 even when a message could not be made, so one bad TPDU is left out
      // and the others are still received. The URL handler, in contrast, stops at the first.
      each_map(v, [&](const yoz_named_value_t *m) {
        if (message_t *msg = driver_message(cc, m))
          pbuf_append(arg->messages, msg);
        return 0;
      });
    } else if (is("dlrs")) {
      // Reports have the same form as in URL replies, so url_dlr reads both.
      each_map(v, [&](const yoz_named_value_t *m) {
        pbuf_append(arg->yoz_dlrs, url_dlr(m));
        return 0;
      });
    }
  }
}

} // namespace

extern "C" {

const char *plugin_yoz_clientname(const http_pluginconfig_t *handler)
{
  // Read without the pool: the log rotation asks while holding the log
  // lock, and the name is fixed once the pool exists.
  if (handler == nullptr || handler->yoz_pool == nullptr)
    return nullptr;
  // The returned pointer refers to this string, one per thread, and is good until the same thread
  // calls the function again.
  thread_local std::string name;
  name = url_client_name(handler);
  return name.c_str();
}

/* ---- script plugins ---- */

void *plugin_yoz_thread_start(void *ignored, void *pluginconfig)
{
  (void)ignored;
  // Starts the process for one pooled resource of the plugin. NULL means that there is none, and
  // plugin_make_call_yoz then leaves its responses as they were.
  auto *config = static_cast<http_pluginconfig_t *>(pluginconfig);
  pluginq_t *q = config->queue;
  plugin_log(q != nullptr ? q->name : nullptr, XL_DEBUG2, "%s: enter with filename `%s'\n", __func__, config->filename);
  plugin_yoz_threadlocal_t *tl = threadlocal_create();
  tl->client = yoz_client_create(config->server, q != nullptr ? q->name : "", config->filename);
  if (tl->client == nullptr) {
    threadlocal_free(tl);
    return nullptr;
  }
  tl->client->loglevel = config->loglevel;
  if (yoz_start(tl->client) != 0) {
    // Only a real pid may reach kill: 0 would signal the caller's whole process group, and -1
    // every process it is allowed to signal.
    if (tl->client->pid > 0) {
      // A process that did not announce itself is not kept.
      kill(tl->client->pid, SIGKILL);
      // A killed child stays behind as a zombie until its parent has collected it.
      yoz_reap_if_dead(tl->client, 1);
    }
    threadlocal_free(tl);
    return nullptr;
  }
  // The mask is known only once the process has started. It replaces the table of ones from
  // plugin_yoz_init, so it has to be set before the test for the configuration call below.
  set_function_mask(config, tl->client->function_mask);
  if (pluginconfig_have(config, PLUGIN_CALL_CREATE_CONFIG)) {
    yoz_data_t *d = yoz_data_create(YOZ_CMD_CALL_CREATE_CONFIG);
    vbuf_append(&d->plugin_arg, config->configstr != nullptr ? config->configstr : "");
    d->dbprofile = dbprofile_value(q != nullptr ? q->dbprofile : nullptr);
    // No reply is asked for and the return value is not used, so a configuration call that fails
    // does not keep the thread from starting.
    yoz_cmd(tl->client, d, nullptr);
  }
  return tl;
}

void plugin_yoz_thread_stop(void *threadlocal)
{
  auto *tl = static_cast<plugin_yoz_threadlocal_t *>(threadlocal);
  if (tl == nullptr)
    return;
  client_end(tl->client);
  // client_end has already released the client; with the pointer cleared, threadlocal_free does
  // not do it again.
  tl->client = nullptr;
  threadlocal_free(tl);
}

void plugin_yoz_init(http_pluginconfig_t *config, const char *server)
{
  mutex_lock(config->lock);
  config->lang = HTTP_PLUGIN_LANG_YOZ;
  if (config->queue != nullptr) {
    // With these hooks in place each thread of the queue gets its own process and ends it.
    config->queue->thread_start = plugin_yoz_thread_start;
    config->queue->thread_stop = plugin_yoz_thread_stop;
  }
  kjo_free(config->server);
  config->server = xstrdup(server != nullptr ? server : "");
  // Until a process has announced its functions, all count as present, so none is ruled out too
  // early. plugin_yoz_thread_start then sets the true table.
  for (int n = 1; n < PLUGIN_FUNCTIONS; n++)
    config->functions[n] = 1;
  mutex_unlock(config->lock);
}

int plugin_make_call_yoz(pluginthread_t *thread, pluginrequest_t *request, pluginresponse_t *response)
{
  // The return value is 0 on every path. A call that could not be made shows only in the response,
  // which then keeps what the caller prepared.
  http_pluginconfig_t *config = thread->config;
  pluginq_t *q = config->queue;
  connectorchild_t *cc = request->cc;
  const char *fname = plugin_function_name(request->function);
  // A plugin call may come without a connector instance. It is then logged in the plugin's own
  // log, and the request carries neither connector nor TPDU.
  if (cc != nullptr)
    xlog_cb(connectorchild_logcheck, cc, &cc->connector->rotate_params, XF_GENERAL + XL_DEBUG2,
            "%s: %s enter for plugin `%s', function `%s'\n", __func__, cc->nameno, q->name, fname);
  else
    plugin_log(q->name, XL_DEBUG2, "%s: enter for plugin `%s', function `%s'\n", __func__, q->name, fname);
  auto *tl = static_cast<plugin_yoz_threadlocal_t *>(thread->threadlocal);
  if (tl == nullptr || tl->client == nullptr)
    return 0; // no process: no call, the response stays as prepared
  yoz_data_t *d = yoz_data_create(YOZ_CMD_CALL);
  d->result = request->result;
  vbuf_append(&d->function_name, fname);
  d->qe_client = request->qe;
  // Flags and connector names are copied under the queue's lock, so the slow work below runs
  // without holding it.
  mutex_lock(q->lock);
  bool tpdu = (q->flags & PLUGINQ_GENERATE_TPDU) != 0;
  std::string names = config->connectors != nullptr ? config->connectors : "";
  mutex_unlock(q->lock);
  if (tpdu && cc != nullptr && request->qe != nullptr) {
    vbuf_t hex;
    vbuf_init0(&hex);
    // The TPDU is added only if encoding gave a positive result; otherwise the field stays empty
    // and the call still goes ahead.
    if (gsm_encode_qe(&hex, cc, request->qe) > 0) {
      vbuf_toupper(&hex);
      vbuf_appendbuf(&d->tpdu, &hex);
    }
    vbuf_freeptr(&hex);
  }
  vbuf_appendbuf(&d->route, &request->route);
  vbuf_appendbuf(&d->route_data, &request->route_data);
  if (cc != nullptr)
    d->connector = connector_list(cc);
  vbuf_appendbuf(&d->plugin_arg, &request->ccarg);
  if (request->dlrinfo != nullptr)
    d->dlrinfo = dlrinfo_list(request->dlrinfo);
  // An empty CONNECTORS setting is passed as NULL, which stands for all connectors.
  attach_states(tl, d, names.empty() ? nullptr : names.c_str(), true, &d->connectors);
  yoz_data_t *reply = nullptr;
  int rc = yoz_cmd(tl->client, d, &reply);
  plugin_log(q->name, XL_DEBUG2, "%s: yoz_cmd returned %d and result %d\n", __func__, rc,
             reply != nullptr ? reply->result : -1);
  // A reply can exist although the command reported an error, so it is freed here and none of it
  // is used.
  if (rc != 0 || reply == nullptr) {
    yoz_data_free(reply);
    return 0;
  }
  response->result = reply->result;
  response->errorcode = reply->error_code;
  // Only a text that is not empty replaces the one in the response. The result and error code
  // above are taken over in any case.
  if (vbuf_length(&reply->error_message) > 0) {
    kjo_free(response->errormessage);
    response->errormessage = xstrdup(vbuf_notnull(&reply->error_message));
  }
  if (vbuf_length(&reply->route) > 0) {
    kjo_free(response->route);
    response->route = xstrdup(vbuf_notnull(&reply->route));
  }
  vbuf_appendbuf(&response->route_data, &reply->route_data);
  if (request->dlrinfo != nullptr && reply->dlrinfo != nullptr) {
    dlrinfo_t *info = request->dlrinfo;
    // A script can add these four network details to a report; keys and fields must stay in the
    // same order. Other keys of the returned report are ignored.
    static const char *const keys[] = {"mnc", "mcc", "msc", "imsi"};
    vbuf_t *fields[] = {&info->mnc, &info->mcc, &info->msc, &info->imsi};
    for (int i = 0; i < 4; i++) {
      const yoz_named_value_t *v = yoz_list_find(reply->dlrinfo, keys[i]);
      if (v != nullptr && (v->valuetype == YOZ_TYPE_STRING || v->valuetype == YOZ_TYPE_INT64))
        set_text(fields[i], text_of(v));
      // Zero bytes at the end are cut off: five digits followed by two zero bytes, length 7, end
      // up with length 5. This runs even for fields that the reply did not name.
      while (fields[i]->len > 0 && fields[i]->ptr[fields[i]->len - 1] == '\0')
        fields[i]->ptr[--fields[i]->len] = '\0';
    }
  }
  // A missing or empty list leaves the message as it was. Any other list is the complete new set
  // of options, so a script has to return those it wants to keep as well.
  if (request->qe != nullptr && reply->qe_server != nullptr && pbuf_size(reply->qe_server) > 0) {
    QE *qe = request->qe;
    // Must come before the loop: store_qe_option adds options, so the old ones would otherwise
    // remain next to the new.
    qe_delete_nonsystem(qe);
    for (int i = 0; i < pbuf_size(reply->qe_server); i++) {
      auto *v = static_cast<const yoz_named_value_t *>(pbuf_getat(reply->qe_server, i));
      if (v == nullptr)
        continue;
      std::string keyword = upper(v->key);
      int key = yrp_getkey(keyword.c_str());
      if (key < 0)
        continue;
      yrp_kwh_t *kwh = yrp_getkwhfromkey(key);
      // A key without a keyword record passes; one that has a record must be settable by users, or
      // the script's value is dropped.
      if (kwh != nullptr && !yrp_is_user_settable(kwh))
        continue;
      store_qe_option(qe, key, keyword.c_str(), v);
    }
  }
  yoz_data_free(reply);
  return 0;
}

/* ---- script URL handlers ---- */

int http_plugin_call_yoz(http_request_t *request, http_pluginconfig_t *handler)
{
  xlog(XF_GENERAL + XL_DEBUG2, "%s: handle url prefix `%s' in %s run by %s, calling %s\n", __func__,
       handler->prefix != nullptr ? handler->prefix : "", handler->filename != nullptr ? handler->filename : "",
       handler->server != nullptr ? handler->server : "", handler->funcname != nullptr ? handler->funcname : "");
  // Returns 0 only when there is no connector instance to work for. Otherwise it returns 1, also
  // when the request ended in an error.
  connectorchild_t *cc = request->cc;
  if (cc == nullptr)
    return 0;
  // The client fetched here is kept until the end of the function, so both steps of the dialogue
  // go to the same process.
  pool_t *pool = info_pool(handler, cc);
  auto *info = static_cast<plugin_yoz_info_t *>(pool_fetch(pool));
  if (info == nullptr || info->client == nullptr) {
    // No process can serve the request.
    request->status = static_cast<http_status_t>(500);
    // A resource without a client still belongs to the pool and has to go back.
    if (info != nullptr)
      pool_release(pool, info);
    return 1;
  }
  yoz_data_t *d = yoz_data_create(YOZ_CMD_CALL_URL_HANDLER);
  vbuf_append(&d->function_name, handler->funcname != nullptr ? handler->funcname : "");
  d->connector = connector_list(cc);
  d->args = yoz_list_create();
  // Operation 0 hands the script the HTTP request to take apart. Operation 1, further down, tells
  // it what became of one message.
  add(d->args, yoz_named_value_create_int("operation", 0));
  int datalen = 0;
  http_contenttype_t kind;
  const char *data = http_request_get_data(request, &datalen, &kind);
  add(d->args, yoz_named_value_create_string("data", data, datalen));
  // The message is sent again after each receive: keep a copy.
  pbuf_t *connector_copy = connector_list(cc);
  yoz_data_t *reply = nullptr;
  int rc = yoz_cmd(info->client, d, &reply);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: yoz_cmd returned %d and result %d\n", __func__, rc,
       reply != nullptr ? reply->result : -1);
  // Noted now because reply is freed and reused before the final status is chosen.
  const bool answered = rc == 0 && reply != nullptr;
  dll_encoder_arg_t *arg = dll_encoder_arg_create();
  int code = 0;
  bool have_code = false;
  bool have_status = false;
  std::string username, password;
  if (reply != nullptr && reply->args != nullptr) {
    for (int i = 0; i < pbuf_size(reply->args); i++) {
      auto *v = static_cast<const yoz_named_value_t *>(pbuf_getat(reply->args, i));
      if (v == nullptr)
        continue;
      if (yoz_named_value_match_key(v, "username")) {
        username = text_of(v);
      } else if (yoz_named_value_match_key(v, "password")) {
        password = text_of(v);
      } else if (yoz_named_value_match_key(v, "status")) {
        // A status from the script rules out the default 200 and 500 at the end, but not the 400
        // for a TPDU that does not parse.
        request->status = static_cast<http_status_t>(status_of(v));
        have_status = true;
      } else if (yoz_named_value_match_key(v, "messages")) {
        // The first message that fails ends the walk, and its code then refuses the whole request.
        // Entries parsed before it are already in arg->qes and are freed in the else branch below.
        int r = each_map(v, [&](const yoz_named_value_t *m) {
          QE *qe = nullptr;
          int c = url_message(cc, m, &qe);
          if (qe != nullptr)
            pbuf_append(arg->qes, qe);
          return c;
        });
        if (r != 0) {
          code = r;
          have_code = true;
        }
      } else if (yoz_named_value_match_key(v, "dlrs")) {
        each_map(v, [&](const yoz_named_value_t *m) {
          pbuf_append(arg->yoz_dlrs, url_dlr(m));
          return 0;
        });
      }
    }
  }
  // Everything needed has been copied or converted by now. reply goes back to NULL because the
  // loop below uses it again.
  yoz_data_free(reply);
  reply = nullptr;
  // The login is checked with the name and password that the script read from the request. When a
  // message did not parse, the check is skipped so that its code survives.
  if (!have_code)
    code = http_authorize(cc, request, username.c_str(), password.c_str(), nullptr, nullptr, nullptr);
  if (code == 0) {
    for (int i = 0; i < pbuf_size(arg->qes); i++) {
      auto *qe = static_cast<QE *>(pbuf_getat(arg->qes, i));
      // A plugin may refuse a message here. Only that one is freed and the next are still handled,
      // but its code stays in place and so prevents the default 200.
      int rc1 = connector_plugin(cc, PLUGIN_CALL_BEFORE_RECEIVE, qe, nullptr);
      if (rc1 != 0) {
        qe_free2(qe, 0);
        code = rc1;
        continue;
      }
      qeid_t id;
      // Cleared so that the log line below has an empty id to print if none is filled in.
      memset(&id, 0, sizeof id);
      int status = connector_handle_received(cc, qe, &id);
      xlog(XF_GENERAL + XL_DEBUG2, "%s: incoming message got status %d id `%s'\n", __func__, status, id.s);
      yoz_data_t *again = yoz_data_create(YOZ_CMD_CALL_URL_HANDLER);
      vbuf_append(&again->function_name, handler->funcname != nullptr ? handler->funcname : "");
      // Each message needs a new list, as the request takes it along. Only strings and integers
      // are copied, so the dbprofile map of the first request is not sent again.
      again->connector = yoz_list_create();
      for (int k = 0; k < pbuf_size(connector_copy); k++) {
        auto *e = static_cast<yoz_named_value_t *>(pbuf_getat(connector_copy, k));
        if (e != nullptr && e->valuetype == YOZ_TYPE_STRING)
          add(again->connector, yoz_named_value_create_string(e->key.ptr, e->strvalue.ptr, e->strvalue.len));
        else if (e != nullptr && e->valuetype == YOZ_TYPE_INT64)
          add(again->connector, yoz_named_value_create_int(e->key.ptr, e->int64value));
      }
      again->args = yoz_list_create();
      add(again->args, yoz_named_value_create_int("operation", 1));
      yoz_named_value_t *msg = yoz_named_value_create_map("message", -1);
      add(msg->values, yoz_named_value_create_int("status", status));
      // An id is sent only with status 0, so a script can tell an accepted message by either key.
      if (status == 0)
        add(msg->values, yoz_named_value_create_string("id", id.s, -1));
      pbuf_append(again->args, msg);
      int rc2 = yoz_cmd(info->client, again, &reply);
      xlog(XF_GENERAL + XL_DEBUG2, "%s: yoz_cmd returned %d and result %d\n", __func__, rc2,
           reply != nullptr ? reply->result : -1);
      if (reply != nullptr && reply->args != nullptr) {
        // The body of the HTTP response comes from the answer to operation 1; "data" in the first
        // reply is not read.
        if (const yoz_named_value_t *v = yoz_list_find(reply->args, "data")) {
          vbuf_init(&request->statustext);
          std::string t = text_of(v);
          vbuf_append2(&request->statustext, t.data(), static_cast<int>(t.size()));
        }
        if (const yoz_named_value_t *v = yoz_list_find(reply->args, "content-type")) {
          // The content type is a number, or text that begins with one: "2" gives 2, while
          // "text/html" gives 1, the default.
          int ct = v->valuetype == YOZ_TYPE_INT64 ? static_cast<int>(v->int64value) : 1;
          if (v->valuetype == YOZ_TYPE_STRING) {
            std::string t = text_of(v);
            char *end = nullptr;
            long n = strtol(t.c_str(), &end, 10);
            ct = end != t.c_str() ? static_cast<int>(n) : 1;
          }
          request->response_contenttype = static_cast<http_contenttype_t>(ct);
        }
      }
      yoz_data_free(reply);
      // Keeps the next round from reading a freed reply if its command brings none.
      reply = nullptr;
    }
    // Each entry was either freed on refusal or handed to connector_handle_received, so the list
    // is emptied without freeing them again. dll_handle_incoming then finds only the reports in
    // arg.
    pbuf_clear(arg->qes);
    dll_handle_incoming(cc, arg);
  } else {
    // The request was refused, so nothing collected from the reply is received. Entries and
    // reports are freed one by one, and the lists emptied so that no freed pointer stays in arg.
    for (int i = 0; i < pbuf_size(arg->qes); i++)
      qe_free2(static_cast<QE *>(pbuf_getat(arg->qes, i)), 0);
    pbuf_clear(arg->qes);
    for (int i = 0; i < pbuf_size(arg->yoz_dlrs); i++)
      dlrinfo_free(static_cast<dlrinfo_t *>(pbuf_getat(arg->yoz_dlrs, i)));
    pbuf_clear(arg->yoz_dlrs);
  }
  // The order of these tests sets the priority: a message that does not parse outranks the
  // script's own status, which in turn outranks the two defaults.
  if (code == 11)
    request->status = static_cast<http_status_t>(400);
  else if (!have_status && !answered)
    request->status = HTTP_STATUS_500_INTERNALSERVERERROR; // the script gave no answer
  else if (!have_status && code == 0)
    request->status = HTTP_STATUS_200_OK; // served, and what it submitted taken
  pbuf_free(connector_copy);
  dll_encoder_arg_free(arg);
  pool_release(pool, info);
  return 1;
}

/* ---- script drivers ---- */

int dll_yoz_open(connector_t *connector, const char *script, const char *config)
{
  xlog_cb(connector_logcheck, connector, &connector->rotate_params, XF_GENERAL + XL_DEBUG,
          "%s: %s name `%s' config `%s'\n", connector->name, script != nullptr ? script : "", connector->name,
          config != nullptr ? config : "");
  // The record keeps script name and configuration for dll_yoz_init, which runs later for each
  // instance. It is stored even if the probe below fails.
  http_pluginconfig_t *record = http_pluginconfig_create();
  record->lang = HTTP_PLUGIN_LANG_YOZ;
  record->filename = xstrdup(script != nullptr ? script : "");
  record->configstr = xstrdup(config != nullptr ? config : "");
  // A connector opened again still has the record of the last time, which is freed before the new
  // one replaces it.
  if (connector->perlinfo != nullptr)
    http_pluginconfig_free(static_cast<http_pluginconfig_t *>(connector->perlinfo));
  connector->perlinfo = record;
  // This process serves only to learn which functions the script has, and it is ended at once. The
  // instances start their own.
  yoz_client_t *client = client_create(nullptr, connector->name, script);
  int result = 0;
  if (client != nullptr && yoz_start(client) == 0) {
    set_function_mask(record, client->function_mask);
    protodriver_t *d = connector->protodriver;
    // The loop stops at the shorter of the two tables, so neither is overrun if their sizes
    // differ.
    for (int n = 1; n < PLUGIN_FUNCTIONS && n < PROTODRIVER_FUNCS; n++)
      d->funcexists[n] = record->functions[n];
    // Set whatever the script's own functions are, since every instance needs its client created
    // and ended even if the script has no driver_init.
    d->init = dll_yoz_init;
    d->func_free = dll_yoz_free;
    yoz_cmd(client, yoz_data_create(YOZ_CMD_EXIT), nullptr);
    result = 1;
  } else if (client != nullptr && client->pid > 0) {
    // A process that started but did not announce itself is killed and collected, and the result
    // stays 0.
    kill(client->pid, SIGKILL);
    yoz_reap_if_dead(client, 1);
  }
  yoz_client_free(client);
  return result;
}

void dll_yoz_init(connectorchild_t *cc)
{
  connector_t *c = cc->connector;
  auto *record = static_cast<http_pluginconfig_t *>(c->perlinfo);
  plugin_yoz_threadlocal_t *tl = threadlocal_create();
  tl->client = client_create(nullptr, c->name, record != nullptr ? record->filename : "");
  if (tl->client != nullptr)
    tl->client->loglevel = c->loglevel;
  // Stored before the early return below, so that dll_yoz_free finds it in every case. If the
  // client could not be made, dll_yoz_call sees the NULL and returns -1.
  cc->driverinfo = tl;
  // The table comes from the probe in dll_yoz_open. A script without this function is spared the
  // call.
  bool has_init = record != nullptr && record->functions[DLL_FUNCNO_DRIVER_INIT] != 0;
  xlog_cb(connectorchild_logcheck, cc, &c->rotate_params, XF_GENERAL + XL_DEBUG2, "%s: config has 'driver_init'? %s\n",
          cc->nameno, has_init ? "yes" : "no");
  if (!has_init || tl->client == nullptr)
    return;
  yoz_data_t *d = yoz_data_create(YOZ_CMD_CALL_DRIVER_INIT);
  d->connector = connector_list(cc);
  vbuf_append(&d->plugin_arg, record->configstr != nullptr ? record->configstr : "");
  d->dbprofile = dbprofile_value(c->dbprofile_name);
  yoz_data_t *reply = nullptr;
  int rc = yoz_cmd(tl->client, d, &reply);
  xlog_cb(connectorchild_logcheck, cc, &c->rotate_params, XF_GENERAL + XL_DEBUG2,
          "%s: yoz_cmd returned %d and result %d\n", cc->nameno, rc, reply != nullptr ? reply->result : -1);
  // The reply is only logged: an error from the script's init does not stop the instance.
  yoz_data_free(reply);
}

void dll_yoz_free(connectorchild_t *cc)
{
  auto *tl = static_cast<plugin_yoz_threadlocal_t *>(cc->driverinfo);
  xlog_cb(connectorchild_logcheck, cc, &cc->connector->rotate_params, XF_GENERAL + XL_DEBUG2, "%s: client at %p\n",
          cc->nameno, tl != nullptr ? static_cast<void *>(tl->client) : nullptr);
  // An instance that has no state yet is accepted, and nothing is sent then.
  if (tl != nullptr) {
    client_end(tl->client);
    tl->client = nullptr;
    threadlocal_free(tl);
  }
  // A later dll_yoz_call then returns -1 instead of using freed memory.
  cc->driverinfo = nullptr;
}

int dll_yoz_call(connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg)
{
  // Returns the script's own result, or -1 when there is no client or no reply. Everything else
  // the script answers goes into arg.
  auto *tl = static_cast<plugin_yoz_threadlocal_t *>(cc->driverinfo);
  connector_t *c = cc->connector;
  xlog_cb(connectorchild_logcheck, cc, &c->rotate_params, XF_GENERAL + XL_DEBUG2, "%s: client at %p\n", cc->nameno,
          tl != nullptr ? static_cast<void *>(tl->client) : nullptr);
  if (tl == nullptr || tl->client == nullptr)
    return -1; // no client: no call can be made
  const char *fname = plugin_function_name(funcno);
  yoz_data_t *d = yoz_data_create(YOZ_CMD_CALL_DLL_FUNC);
  vbuf_append(&d->function_name, fname);
  d->connector = connector_list(cc);
  d->args = yoz_list_create();
  add(d->args, yoz_named_value_create_int("first", arg->first));
  add(d->args, yoz_named_value_create_int("flags", arg->flags));
  add(d->args, yoz_named_value_create_int("smscop", arg->smscop));
  add(d->args, yoz_named_value_create_int("retcode", arg->error));
  add(d->args, yoz_named_value_create_string("data", arg->vbuf.ptr, arg->vbuf.len));
  if (arg->message != nullptr) {
    pbuf_t *holder = message_map(arg->message);
    // The map moves from the holder to the arguments, so freeing the holder afterwards releases
    // just the empty list.
    pbuf_append(d->args, pbuf_extractfirst(holder));
    pbuf_free(holder);
  }
  pbuf_t *states = nullptr;
  // NULL selects all connectors, and groups are not asked for. states stays NULL when the list
  // already went out in this second.
  attach_states(tl, d, nullptr, false, &states);
  if (states != nullptr) {
    yoz_named_value_t *m = yoz_named_value_create_map("connectors", -1);
    // The new map comes with an empty list of its own, which is freed before the states take its
    // place.
    pbuf_free(m->values);
    m->values = states;
    pbuf_append(d->args, m);
  }
  yoz_data_t *reply = nullptr;
  int rc = yoz_cmd(tl->client, d, &reply);
  xlog_cb(connectorchild_logcheck, cc, &c->rotate_params, XF_GENERAL + XL_DEBUG2,
          "%s: yoz_cmd for dll function %s returned %d and result %d\n", cc->nameno, fname, rc,
          reply != nullptr ? reply->result : -1);
  // Whether there is a reply decides here; the return code of the command goes to the log only.
  if (reply == nullptr)
    return -1;
  if (reply->args != nullptr)
    apply_driver_reply(cc, arg, reply->args);
  // Read before the reply that holds it is freed.
  int result = reply->result;
  yoz_data_free(reply);
  return result;
}

} // extern "C"
