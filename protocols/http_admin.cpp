/*
 * http_admin.cpp - the administration interface of incoming HTTP
 * connectors: "/admin/info" (version, reload), "/admin/config" (the
 * configuration as text or JSON), "/admin/connectors", "/admin/queue/NAME",
 * "/admin/connector/NAME/OPERATION[/TARGET]" and "/admin/satpools".
 *
 * Whoever can use this interface steers the gateway, so every request is
 * authorised before anything else (the Basic credentials of the request,
 * else the user logged in on this connection), each command checks the
 * permission of that user, commands that change state are taken by POST
 * only and refuse a request a browser sent on behalf of another site, the
 * connector list names other users' sessions to administrators only, and
 * every text of outside or configured origin goes into an answer
 * escaped. The configuration never shows a secret: passwords,
 * authorisation codes and the password part of URLs appear as "***".
 *
 * Every answer but the configuration is JSON whatever the path's
 * extension. Nothing is kept between requests; the engine's own calls take
 * the locks they need.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "accessuser.h"
#include "admin_ops.h"
#include "connector.h"
#include "dynconf3.h"
#include "http.h"
#include "http_text.h"
#include "qstats.h"
#include "queues.h"
#include "queuetype.h"
#include "rfc822.h"
#include "sat.h"
#include "scoped.h"
#include "version.h"
#include "xlog.h"
#include "xstring.h"
#include "xtime.h"

namespace {

/* The state of one configuration dump. */
struct http_exec_admin_config_t {
  http_request_t *req;
  int prev_type; /* conf_section_no_t of the previous section, -1 at the start */
  http_contenttype_t wanted_response_type;
};

// Takes the length from the view, so parts of a larger text can be passed without a terminating
// zero.
void append_json(vbuf_t *out, std::string_view text)
{
  http_append_json_text(out, text.data(), (int)text.size());
}

// A null text becomes an empty one, so optional strings can be passed unchecked. The view is built
// explicitly to select the other overload.
void append_json(vbuf_t *out, const char *text)
{
  append_json(out, std::string_view(text != nullptr ? text : ""));
}

/* ", \"key\": \"" value "\"" with the value escaped. */
void append_member(vbuf_t *out, const char *key, const char *value)
{
  // The leading comma means that the object must already hold a member, so callers write the first
  // one by hand.
  vbuf_append(out, ", \"");
  vbuf_append(out, key);
  vbuf_append(out, "\": \"");
  append_json(out, value);
  vbuf_append(out, "\"");
}

void append_number(vbuf_t *out, const char *key, long long value)
{
  // The longest key used here, max_queuesize_soft, takes 18 characters, the punctuation 6 and the
  // longest number 20. That makes 44, so nothing is cut at 64; a much longer key would be.
  char text[64];
  snprintf(text, sizeof text, ", \"%s\": %lld", key, value);
  vbuf_append(out, text);
}

// List and object writers put a comma after each element without knowing which is the last. This
// is called just before the closing bracket, since JSON allows no comma there; it must run before
// anything else is appended.
void trim_commas(vbuf_t *out)
{
  vbuf_chop_all(out, ",");
}

void default_time(vbuf_t *out, time_t secs)
{
  calc_prototime(out, secs, 0, nullptr, 0);
}

/* A request sent by a browser for a page of another origin: its Origin
 * names another host than the one asked, or the browser says the request
 * crossed sites. curl and other programs send neither. */
bool cross_site(const http_request_t *request)
{
  const rfc822_headerfield_t *fetch = rfc822_findheader(request->headers, "Sec-Fetch-Site");
  // A same-site request counts as foreign too, because a page on a sibling host is still another
  // origin. Other values of the header go on to the Origin test.
  if (fetch != nullptr && fetch->value != nullptr &&
      (strcasecmp(fetch->value, "cross-site") == 0 || strcasecmp(fetch->value, "same-site") == 0))
    return true;
  const rfc822_headerfield_t *origin = rfc822_findheader(request->headers, "Origin");
  if (origin == nullptr || origin->value == nullptr)
    return false;
  std::string_view o = origin->value;
  size_t scheme = o.find("://");
  if (scheme == std::string_view::npos)
    return true; // "null" and other opaque origins
  o.remove_prefix(scheme + 3);
  // Keeps host and port: an Origin for gw:8080 leaves "gw:8080", which must equal the whole Host
  // field. A Host of just "gw" would therefore not match. The scheme is not compared, and case is
  // ignored.
  o = o.substr(0, o.find('/'));
  std::string_view host(vbuf_notnull(&request->host), (size_t)vbuf_length(&request->host));
  return o.size() != host.size() || strncasecmp(o.data(), host.data(), o.size()) != 0;
}

/* Operations that change state are taken by POST only: a GET may be
 * fetched again, prefetched or followed from a link without anyone
 * meaning it. Anything else is answered 405 with the method allowed. */
bool posted(http_request_t *request)
{
  if (request->nmethod == HTTP_METHOD_POST)
    return true;
  request->status = HTTP_STATUS_405_METHODNOTALLOWED;
  vbuf_append(request->request_headers, "Allow: POST\r\n");
  return false;
}

/* ---- the configuration ---- */

bool secret_key(std::string_view key)
{
  // Matching the end of the key covers prefixed names such as DB_PASSWORD as well as PASSWORD
  // itself. The comparison is case-sensitive.
  auto ends = [&](std::string_view tail) {
    return key.size() >= tail.size() && key.compare(key.size() - tail.size(), tail.size(), tail) == 0;
  };
  return ends("PASSWORD") || ends("AUTHCODE");
}

/* The text with the password of every URL in it ("user:password@")
 * replaced by "***". */
std::string mask_url_passwords(std::string text)
{
  for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    size_t start = at + 3;
    size_t end = text.find_first_of("/?#", start);
    if (end == std::string::npos)
      end = text.size();
    // Searching backwards finds the last at sign before the path, so a password that contains one
    // itself is masked whole: "joe:p@w@h" becomes "joe:***@h".
    size_t atsign = text.rfind('@', end);
    if (atsign == std::string::npos || atsign < start)
      continue;
    size_t colon = text.find(':', start);
    // A colon behind the at sign introduces a port, as in "joe@h:80", and there is no password to
    // hide.
    if (colon == std::string::npos || colon > atsign)
      continue;
    text.replace(colon + 1, atsign - colon - 1, "***");
  }
  return text;
}

const char *level_name(long level)
{
  static const char *const names[] = {"FATAL", "CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG", "DEBUG2"};
  // A level outside the table gives an empty name rather than reading past its end.
  return level >= 0 && level < 7 ? names[level] : "";
}

/* The value as the text form shows it after "=", and whether anything
 * follows the key word at all. */
bool value_text(const conf_value_t *value, uint32_t type, bool json, std::string &out)
{
  const char *s = value->string_value != nullptr ? vbuf_notnull(value->string_value) : "";
  switch (type) {
  case CONF_TYPE_ADDRESS:
  case CONF_TYPE_DATABASE_PROFILE:
  case CONF_TYPE_FLOAT:
  case CONF_TYPE_OPTIONAL_STRING:
  case CONF_TYPE_STRING:
  case CONF_TYPE_CONNECTOR_NAME:
    out = mask_url_passwords(s);
    // In the text form an empty string is shown as the bare key word without "=". JSON needs a
    // value for each member, so there the result is true even when the string is empty.
    return json || !out.empty();
  // The text form writes a true boolean as the key word alone and a false one as "=0", hence the
  // result is true just for zero. JSON spells out "1" or "0" in both cases.
  case CONF_TYPE_BOOLEAN:
    if (json) {
      out.assign(1, value->long_value != 0 ? '1' : '0');
      return true;
    }
    out.assign(1, '0');
    return value->long_value == 0;
  case CONF_TYPE_CHARCODE:
    out = charset_name((int)value->long_value) != nullptr ? charset_name((int)value->long_value) : "";
    return true;
  case CONF_TYPE_DIRECTORY_NAME:
  case CONF_TYPE_EXECUTABLE_FILE:
  case CONF_TYPE_FILE_NAME: {
    out = s;
    // Paths below quzdir are shown relative to it: with quzdir "/opt/q", "/opt/q/log/a" appears as
    // "log/a". The slash in the prefix keeps "/opt/q2/a" from matching. Executables keep their
    // full path.
    if (type != CONF_TYPE_EXECUTABLE_FILE && quzdir != nullptr && *quzdir != '\0') {
      std::string prefix = std::string(quzdir) + "/";
      if (out.compare(0, prefix.size(), prefix) == 0)
        out.erase(0, prefix.size());
    }
    return true;
  }
  case CONF_TYPE_LOGLEVEL:
    out = level_name(value->long_value);
    return true;
  default:
    // Types up to CONF_TYPE_NPI that have no case above are shown as integers. Anything higher has
    // no printable value, and that includes the 0xffffffff the caller passes when a value has no
    // entry.
    if (type > CONF_TYPE_NPI)
      return false;
    out = std::to_string((long long)value->long_value);
    return true;
  }
}

// Called by dynconf3_section_foreach_value for each value of a section. It appends one line to the
// answer; in JSON the line ends in a comma, which the section callback trims after the last value.
void http_exec_admin_config_section_value(conf_value_t *value, conf_value_info_t *info)
{
  auto *state = static_cast<http_exec_admin_config_t *>(info->arg);
  vbuf_t *out = &state->req->statustext;
  const char *key = info->entry != nullptr ? vbuf_notnull(&info->entry->name) : "";
  const uint32_t type = info->entry != nullptr ? info->entry->type : 0xffffffffu;
  const bool json = state->wanted_response_type == HTTP_CONTENTTYPE_JSON;
  const bool text = state->wanted_response_type == HTTP_CONTENTTYPE_TEXT;
  vbuf_append(out, "\n");
  // Handled before the value is converted, so a setting from the environment is named but its
  // content does not reach the answer. In the text form the note is a comment line.
  if ((value->flags & CONF_VALUE_FROM_ENV) != 0) {
    // A JSON document stays valid: the note becomes the member's value.
    if (json) {
      vbuf_append(out, "   \"");
      append_json(out, key);
      vbuf_append(out, "\": \"# ");
      append_json(out, key);
      vbuf_append(out, " set from the environment, value is hidden.\",");
    } else {
      vbuf_append(out, "# ");
      vbuf_append(out, key);
      vbuf_append(out, " set from the environment, value is hidden.");
    }
    return;
  }
  if (!json && !text)
    return;
  std::string shown;
  bool has = value_text(value, type, json, shown);
  // Masking follows the conversion and depends on has. An empty password in the text form thus
  // stays a bare key word, while in JSON, where strings count as present, it shows as "***" too.
  if (has && secret_key(key))
    shown = "***";
  if (json) {
    vbuf_append(out, "   \"");
    append_json(out, key);
    vbuf_append(out, "\": \"");
    if (has)
      append_json(out, shown);
    vbuf_append(out, "\",");
  } else {
    vbuf_append(out, key);
    if (has) {
      vbuf_append(out, "=");
      vbuf_append2(out, shown.data(), (int)shown.size());
    }
  }
}

const char *section_word(int type)
{
  // Indexed by section number, so the order must follow conf_section_no_t and there must be a word
  // for each number below CONF_SECTION_COUNT. The general section comes first and has no word, as
  // its values stand outside any block.
  static const char *const words[] = {"", "CONNECTOR", "CONNECTORGROUP", "DB", "DOMAIN", "PLUGIN", "SATPOOL", "SERVICE"};
  return type >= 0 && type < CONF_SECTION_COUNT ? words[type] : "";
}

const char *section_json_name(int type)
{
  // The group names of the JSON form, indexed like the words of the text form. A new section type
  // needs an entry in both tables.
  static const char *const names[] = {"general", "connectors", "connectorgroups", "databases",
                                      "domains", "plugins",    "satpools",        "services"};
  return type >= 0 && type < CONF_SECTION_COUNT ? names[type] : "";
}

// Called for each section in turn. JSON nests sections in one group per type, and prev_type tells
// when a group ends. This needs the sections of one type to arrive in a row, otherwise the same
// group name would be opened twice.
void http_exec_admin_config_section(const char *name, conf_section_t *section, void *arg)
{
  auto *pass = static_cast<dynconf3_foreach_section_type_t *>(arg);
  auto *state = static_cast<http_exec_admin_config_t *>(pass->arg);
  vbuf_t *out = &state->req->statustext;
  const int type = pass->section_no;
  const bool general = type == CONF_SECTION_GENERAL;
  const bool json = state->wanted_response_type == HTTP_CONTENTTYPE_JSON;
  if (json) {
    if (general) {
      vbuf_append(out, "\n \"general\": {");
    } else {
      if (type != state->prev_type) {
        // For general, connectors a and b, then database x: a opens "connectors" without closing
        // anything, since the general object closes itself; b goes on in the same group; x first
        // closes "connectors" and then opens "databases". The trim removes the comma that b left
        // behind.
        if (state->prev_type != CONF_SECTION_GENERAL) {
          trim_commas(out);
          vbuf_append(out, "\n },");
        }
        vbuf_append(out, "\n \"");
        vbuf_append(out, section_json_name(type));
        vbuf_append(out, "\": {");
      }
      vbuf_append(out, "\n  \"");
      append_json(out, name);
      vbuf_append(out, "\": {");
    }
  } else if (!general && state->wanted_response_type == HTTP_CONTENTTYPE_TEXT) {
    vbuf_append(out, "\n\n");
    vbuf_append(out, section_word(type));
    vbuf_append(out, " ");
    vbuf_append(out, name != nullptr ? name : "");
    vbuf_append(out, " <");
  }
  // Updated after the comparison above and left for the next section. After the last one,
  // http_exec_admin_config reads it to see which brackets are still open.
  state->prev_type = type;
  dynconf3_section_foreach_value(section, http_exec_admin_config_section_value, state);
  // Removes the comma of the last value, then closes the section with a comma of its own, which
  // the end of the group or of the document trims in turn.
  if (json) {
    trim_commas(out);
    vbuf_append(out, "\n  },");
  } else if (!general && state->wanted_response_type == HTTP_CONTENTTYPE_TEXT) {
    vbuf_append(out, "\n>");
  }
}

void http_exec_admin_config(http_request_t *request, http_contenttype_t wanted)
{
  // A request without a recognised extension gets the text form. The -1 matches no section type,
  // so the first section counts as a change of type.
  http_exec_admin_config_t state{request, -1, wanted == HTTP_CONTENTTYPE_NONE ? HTTP_CONTENTTYPE_TEXT : wanted};
  request->status = HTTP_STATUS_200_OK;
  request->response_contenttype = HTTP_CONTENTTYPE_TEXT;
  vbuf_t *out = &request->statustext;
  const bool json = state.wanted_response_type == HTTP_CONTENTTYPE_JSON;
  if (json)
    vbuf_append(out, "{ \"config\": {");
  dynconf3_foreach_section_type(http_exec_admin_config_section, &state);
  if (json) {
    // The last group is still open here, because a group is closed just when the next type begins.
    // The general section has closed itself, so if it was the last one there is a comma to drop
    // but no bracket to add.
    if (state.prev_type != CONF_SECTION_GENERAL) {
      trim_commas(out);
      vbuf_append(out, "\n }");
    } else {
      trim_commas(out);
    }
    vbuf_append(out, "\n} }\n");
  }
}

/* ---- version and reload ---- */

void http_exec_admin_info(http_request_t *request, const std::string &remainder)
{
  vbuf_t *out = &request->statustext;
  // Any remainder other than exactly "/reload", the empty one included, gets the version answer
  // and changes nothing.
  if (remainder != "/reload") {
    char version[64];
    vbuf_append(out, "{ \"info\": { \"version\": \"");
    append_json(out, version_get(version, QUZ_RELEASE));
    vbuf_append(out, "\"");
    time_t activated = dynconf3_activated_at();
    // Without a positive activation time the member is left out rather than shown as a date at the
    // epoch.
    if (activated > 0) {
      vbuf_append(out, ", \"activated_at\": \"");
      default_time(out, activated);
      vbuf_append(out, "\"");
    }
    vbuf_append(out, " } }");
    return;
  }
  if (!posted(request))
    return;
  if (!connector_havepermission(request->cc, PERM_RELOAD)) {
    request->status = HTTP_STATUS_401_UNAUTHORIZED;
    return;
  }
  if (cross_site(request)) {
    request->status = HTTP_STATUS_403_FORBIDDEN;
    return;
  }
  // Connectors are not asked to close, and the captured log lines are dropped because no place for
  // them is passed. A failed reload still answers with HTTP status 200; its result is in the
  // "status" member, 0 meaning success.
  int rc = admin_reload(request->cc, 0, nullptr);
  char text[64];
  snprintf(text, sizeof text, "{ \"status\": %d }", rc);
  vbuf_append(out, text);
}

/* ---- connectors ---- */

/* The instances of a connector. Who is connected from where is shown to
 * an administrator for every session, to anyone else only for the
 * sessions of that user: other users' names and addresses are theirs. */
void append_instances(vbuf_t *out, connector_t *c, const char *viewer, bool admin)
{
  vbuf_append(out, ", \"children\": [");
  // The visitor runs during the call, so capturing out, viewer and admin by value is enough. Idle
  // instances are skipped by admin_foreach_instance and do not appear in the list.
  admin_foreach_instance(c, [out, viewer, admin](const admin_instance_t &one) {
    vbuf_append(out, " { \"instance\": ");
    vbuf_appendint(out, one.cc->instance);
    vbuf_append(out, ", \"state\": ");
    vbuf_appendint(out, one.state);
    vbuf_append(out, ", \"mode\": \"");
    vbuf_append(out, one.bindtype == 1 ? "TX" : one.bindtype == 2 ? "RX" : one.bindtype == 3 ? "TRX" : "");
    vbuf_append(out, "\"");
    // The viewer must have a name: an empty one would equal the empty user name of sessions where
    // nobody is logged in and show their addresses.
    if (one.has_remote && (admin || (viewer != nullptr && *viewer != '\0' && one.username == viewer))) {
      append_member(out, "remoteip", one.remoteip.c_str());
      append_member(out, "username", one.username.c_str());
    }
    vbuf_append(out, " },");
  });
  trim_commas(out);
  vbuf_append(out, " ]");
}

void append_rate(vbuf_t *out, const char *key, qstats_t *qstats, qstats_duration_t duration, time_t now)
{
  char text[64];
  // The rate goes out as a JSON string with two decimals. A connector without statistics shows
  // "0.00", so the member is present in each entry.
  snprintf(text, sizeof text, "%.2f", qstats != nullptr ? qstats_calc_average(qstats, duration, now) : 0.0);
  append_member(out, key, text);
}

void http_exec_admin_connectors(http_request_t *request)
{
  request->status = HTTP_STATUS_200_OK;
  request->response_contenttype = HTTP_CONTENTTYPE_JSON;
  // Taken once, so that the queue sizes and rates of all connectors in one answer refer to the
  // same moment.
  const time_t now = xgetsecs2(__func__);
  // Asked once for the whole list. It does not restrict which connectors appear, just whose
  // sessions append_instances names.
  const bool admin = connector_havepermission(request->cc, PERM_LEVEL_ADMIN) != 0;
  vbuf_t *out = &request->statustext;
  vbuf_append(out, "{ \"list\": [");
  for (connector_t *c : admin_live_connectors()) {
    vbuf_append(out, " { \"name\": \"");
    append_json(out, connector_getname(c));
    vbuf_append(out, "\"");
    append_member(out, "type", c->type == CONNECTOR_TYPE_INCOMING ? "INCOMING" : "OUTGOING");
    append_member(out, "protocol", connector_getprotocolstr(c->protocol));
    int inuse = 0, maxinuse = 0;
    connector_instances_inuse(c, &inuse, &maxinuse);
    append_number(out, "instances", c->instances);
    append_number(out, "inuse", inuse);
    append_number(out, "used", maxinuse);
    append_number(out, "state", connector_getstate(c));
    append_number(out, "queuesize", connector_queuesize(c, now, 1));
    // A negative limit is not reported: the member is missing then, which a client can tell apart
    // from a limit of 0.
    if (c->maxqueuesize >= 0)
      append_number(out, "max_queuesize", c->maxqueuesize);
    if (c->maxqueuesize_soft >= 0)
      append_number(out, "max_queuesize_soft", c->maxqueuesize_soft);
    append_rate(out, "qstats1", c->qstats, DURATION_1MIN, now);
    append_rate(out, "qstats5", c->qstats, DURATION_5MIN, now);
    append_rate(out, "qstats15", c->qstats, DURATION_15MIN, now);
    append_instances(out, c, request->username, admin);
    vbuf_append(out, " },");
  }
  trim_commas(out);
  vbuf_append(out, " ] }");
}

/* ---- the queue of a connector ---- */

void http_exec_admin_queue_append_qe(QE *qe, void *arg)
{
  auto *out = static_cast<vbuf_t *>(arg);
  vbuf_append(out, " { \"id\": \"");
  append_json(out, qe_id_s(qe));
  vbuf_append(out, "\"");
  append_number(out, "msgtype", qe_option_getint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL));
  int64_t start = qe_option_gettime(qe, YRP_KEY_STARTSECS, 0);
  // The start time is shown just when the entry carries one; the default of 0 leaves the member
  // out.
  if (start > 0) {
    stack_vbuf<40> when;
    default_time(when, (time_t)start);
    append_member(out, "starttime", when.c_str());
  }
  static const struct {
    int key;
    const char *name;
  } members[] = {{YRP_KEY_USERNAME, "username"},
                 {YRP_KEY_XUSERNAME, "xusername"},
                 {YRP_KEY_SOURCEADDR, "sourceaddr"},
                 {YRP_KEY_DESTADDR, "destaddr"}};
  for (const auto &m : members) {
    const char *v = qe_option_get(qe, m.key);
    // An option that is not set is omitted, while one set to an empty text appears as "".
    if (v != nullptr)
      append_member(out, m.name, v);
  }
  vbuf_append(out, " },");
}

void http_exec_admin_queue(http_request_t *request, const std::string &remainder)
{
  // Everything behind the first slash is the name, further slashes included. An empty remainder or
  // a lone "/" leaves the name empty and ends in 404.
  const std::string name = remainder.size() > 1 && remainder[0] == '/' ? remainder.substr(1) : std::string();
  connector_t *c = name.empty() ? nullptr : connector_getbyname(name.c_str());
  if (c == nullptr) {
    request->status = HTTP_STATUS_404_NOTFOUND;
    return;
  }
  vbuf_t *out = &request->statustext;
  vbuf_append(out, "{ \"state\": ");
  vbuf_appendint(out, connector_getstate(c));
  vbuf_append(out, ", \"queue\": [");
  // Entries of other users only with permission 0x40: the engine reads
  // the permission of this instance's user.
  int n = connectorqueue_collect(request->ct, name.c_str(), nullptr, 10, http_exec_admin_queue_append_qe, out);
  // The callback has ended each entry with a comma; the last must go before the bracket. For an
  // empty queue there is none to remove.
  trim_commas(out);
  vbuf_append(out, " ]");
  append_number(out, "queuesize", n);
  vbuf_append(out, " }");
}

/* ---- operations on a connector ---- */

std::vector<std::string> split_segments(const std::string &remainder)
{
  std::vector<std::string> parts;
  if (remainder.empty() || remainder[0] != '/')
    return parts;
  size_t at = 1;
  for (;;) {
    size_t slash = remainder.find('/', at);
    // Empty segments are kept so that the caller can refuse them: "/a/hold" gives "a" and "hold",
    // "/a/hold/" gives "a", "hold" and an empty third part.
    parts.push_back(remainder.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos)
      break;
    at = slash + 1;
  }
  return parts;
}

void http_exec_admin_connector(http_request_t *request, const std::string &remainder)
{
  connectorchild_t *cc = request->cc;
  std::vector<std::string> parts = split_segments(remainder);
  // NAME/OPERATION or NAME/OPERATION/TARGET, no part empty. The flag also guards the accesses to
  // parts below, as the vector may be empty.
  bool shaped = (parts.size() == 2 || parts.size() == 3);
  for (const std::string &p : parts)
    shaped = shaped && !p.empty();
  connector_t *c = shaped ? connector_getbyname(parts[0].c_str()) : nullptr;
  connector_t *target = shaped && parts.size() == 3 ? connector_getbyname(parts[2].c_str()) : nullptr;
  // A target that was given but not found must stop here. Further down a null target means that
  // none was named, and "moveall" would then orphan the messages instead of moving them. The other
  // operations ignore the target, but it has to exist all the same.
  if (c == nullptr || (parts.size() == 3 && target == nullptr)) {
    CCLOG(cc, XL_DEBUG, "no connector for %s", remainder.c_str());
    request->status = HTTP_STATUS_404_NOTFOUND;
    return;
  }
  const std::string &op = parts[1];
  CCLOG(cc, XL_DEBUG, "connector %s operation %s target %s", parts[0].c_str(), op.c_str(),
       parts.size() == 3 ? parts[2].c_str() : "");

  enum class Op { Hold, Unhold, Release, ForceClose, Bounce, Clear, MoveAll };
  // Ties each operation to the permission it needs. The check below reads it from the entry found,
  // so a new operation cannot be dispatched without naming one.
  static const struct {
    const char *name;
    Op op;
    int permission;
  } ops[] = {{"hold", Op::Hold, PERM_CONNECTOR_HOLD},       {"unhold", Op::Unhold, PERM_CONNECTOR_HOLD},
             {"release", Op::Release, PERM_FORCE_CLOSE},     {"forceclose", Op::ForceClose, PERM_FORCE_CLOSE},
             {"bounce", Op::Bounce, PERM_FORCE_CLOSE},       {"clear", Op::Clear, PERM_DELETE_ANY},
             {"moveall", Op::MoveAll, PERM_MOVE_MESSAGE}};
  const auto *found = std::find_if(std::begin(ops), std::end(ops), [&](const auto &o) { return op == o.name; });
  vbuf_t *out = &request->statustext;
  // An unknown operation is reported in the body while the status stays 200. This comes before the
  // method and permission checks because both concern a known operation.
  if (found == std::end(ops)) {
    vbuf_append(out, "{ \"error\": \"Unknown operation ");
    append_json(out, op);
    vbuf_append(out, "\" }");
    return;
  }
  // Method, permission and origin are all checked before the switch, since each operation there
  // changes state. Each check that fails has its own status: 405, 401 or 403.
  if (!posted(request))
    return;
  if (!connector_havepermission(cc, found->permission)) {
    request->status = HTTP_STATUS_401_UNAUTHORIZED;
    return;
  }
  if (cross_site(request)) {
    request->status = HTTP_STATUS_403_FORBIDDEN;
    return;
  }
  switch (found->op) {
  case Op::Hold:
  case Op::Unhold:
    connector_hold(cc, c, found->op == Op::Hold ? 1 : 0);
    break;
  // Release, forceclose and bounce are the same engine call and differ just in the second
  // argument: 0, 1 and 2.
  case Op::Release:
    connector_force_close(c, 0, -1, nullptr);
    break;
  case Op::ForceClose:
    connector_force_close(c, 1, -1, nullptr);
    break;
  case Op::Bounce:
    connector_force_close(c, 2, -1, nullptr);
    break;
  case Op::Clear:
    connector_deletemessages(c, nullptr, 1);
    break;
  case Op::MoveAll:
    // With a target the messages move there, without one they are orphaned. A negative result from
    // orphaning gives an error text.
    if (target != nullptr) {
      connector_movemessages(cc, c, target, nullptr);
    } else if (connector_orphanmessages(cc, c, nullptr) < 0) {
      // Orphaning is switched off: the queue stays where it is.
      vbuf_append(out, "{ \"error\": \"Orphan queue switched off\" }");
      // Leaves before the common "{}" below, which would otherwise follow the error as a second
      // JSON document.
      return;
    }
    break;
  }
  vbuf_append(out, "{}");
}

/* ---- address pools ---- */

void http_exec_admin_satpools_append_pool(satpool_t *pool, void *arg)
{
  auto *out = static_cast<vbuf_t *>(arg);
  vbuf_append(out, " { \"name\": \"");
  append_json(out, satpool_getname(pool));
  vbuf_append(out, "\" },");
}

void http_exec_admin_satpools(http_request_t *request)
{
  vbuf_t *out = &request->statustext;
  vbuf_append(out, "{ \"list\": [");
  sat_for_all_pools(http_exec_admin_satpools_append_pool, out);
  trim_commas(out);
  vbuf_append(out, " ] }");
}

} // namespace

extern "C" {

// Entry point for the administration paths: it logs the user in, splits the path and hands the
// rest to the function of the command. Those functions rely on request->cc being set and on
// request->username naming the authorised user.
void http_exec_admin(http_request_t *request, const char *rest, http_contenttype_t format)
{
  if (request == nullptr || request->cc == nullptr)
    return;
  connectorchild_t *cc = request->cc;
  char *user = nullptr;
  int rc = http_authorize(cc, request, nullptr, nullptr, nullptr, &user, nullptr);
  if (rc != 0) {
    http_request_set_response(request, nullptr, rc, "Login failed", nullptr, nullptr);
    // Set after http_request_set_response, so the answer is a 401 whichever code the authorisation
    // returned.
    request->status = HTTP_STATUS_401_UNAUTHORIZED;
    // Basic credentials are how one logs in here: a browser asks for them.
    request->wwwprompt = 1;
    return;
  }
  // The request owns its user name: the former one is freed and the one from http_authorize takes
  // its place. The permission filters of the listings use it from here on.
  kjo_free(request->username);
  request->username = user;

  // "/command" then the remainder; a query was split off by the caller.
  std::string path = rest != nullptr ? rest : "";
  path = path.substr(0, path.find('?'));
  std::string command, remainder;
  // "/connector/a/hold" gives the command "connector" and the remainder "/a/hold", "/info" gives
  // "info" and an empty remainder. The remainder keeps its leading slash, which the functions
  // below test for. A path without a leading slash leaves the command empty and ends in 404.
  if (path.size() > 1 && path[0] == '/') {
    size_t slash = path.find('/', 1);
    command = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    remainder = slash == std::string::npos ? std::string() : path.substr(slash);
  }
  CCLOG(cc, XL_DEBUG, "user %s command %s remainder %s", xgetnotnull(request->username), command.c_str(),
       remainder.c_str());
  // Defaults for all commands, set before the dispatch so that a command can replace them with an
  // error status or a content type of its own.
  request->status = HTTP_STATUS_200_OK;
  request->response_contenttype = format;

  if (command == "info") {
    http_exec_admin_info(request, remainder);
  } else if (command == "config") {
    // The configuration holds every connector's and profile's settings:
    // administrators only.
    if (!connector_havepermission(cc, PERM_LEVEL_ADMIN)) {
      request->status = HTTP_STATUS_401_UNAUTHORIZED;
      return;
    }
    http_exec_admin_config(request, format);
  } else if (command == "connectors") {
    http_exec_admin_connectors(request);
  } else if (command == "queue") {
    http_exec_admin_queue(request, remainder);
  } else if (command == "connector") {
    http_exec_admin_connector(request, remainder);
  } else if (command == "satpools") {
    http_exec_admin_satpools(request);
  } else {
    request->status = HTTP_STATUS_404_NOTFOUND;
  }
}

} // extern "C"
