/*
 * quzstat.cpp - the five status reports: one own-protocol status request,
 * its flat reply walked option by option into fixed-width lines.
 *
 * A status reply is a flat list in which a repeating key starts a group:
 * CONNECTOR or NAME a row, INSTANCE a sub-row of it. A row is printed when
 * its first sub-row starts (or, without sub-rows, when the next row
 * starts), a sub-row when the next one starts, and whatever is pending at
 * the end of the list. Every row starts empty, so nothing of one row (a
 * queue maximum, an average) shows in the next.
 *
 * A report the server refuses, or whose reply never comes, is told on
 * standard error and ends the tool with QUZSTAT_EXIT_FAILED: a script
 * must never take a refusal for an empty table.
 */
#include "quzstat.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "connector.h"
#include "yrpio.h"

// The values are positional, so they must follow the order in which quzstat_options_t declares its
// fields.
quzstat_options_t quzstat_opts = {0, 0, 0, 0, 0, 0, nullptr, nullptr, 1, 0, 0, 0};

namespace {

// Matches what two decimals can show: an average of 0.004 would print as 0.00 and counts as no
// traffic, while 0.006 prints as 0.01 and counts.
constexpr double kActive = 0.005;
constexpr int kNameMax = 30;
constexpr int kNameMin = 14;
// A connector line takes 65 characters besides the name: the blank after it, 41 for the columns up
// to QSIZE and 23 for the three averages. The value 66 leaves one column free. Both layouts come
// to the same sum, so a changed column width has to be carried over to here.
constexpr int kOtherColumns = 66;
constexpr int kKeyPeerSilence = 225; /* seconds since a peer's last message */

using Average = std::optional<std::string>;
using Averages = std::array<Average, 3>;

// Building a std::string from a null pointer is undefined, so text that may be null passes through
// here first.
const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

std::string text_of(const yrp_option_t *o) { return or_empty(yrp_option_get(o)); }

int int_of(const yrp_option_t *o) { return yrp_option_getint(o, 0); }

// Turns a key into an index of Averages, in the order of the 1, 5 and 15 minute headings. Callers
// must test for -1 before they cast the result to an unsigned index.
int average_slot(int key)
{
  switch (key) {
  case YRP_KEY_QSTATS1:
    return 0;
  case YRP_KEY_QSTATS5:
    return 1;
  case YRP_KEY_QSTATS15:
    return 2;
  default:
    return -1;
  }
}

/* Inactive: none of the averages is above 0.005 (a missing one is not). */
bool is_inactive(const Averages &a)
{
  for (const Average &v : a)
    if (v && atof(v->c_str()) > kActive)
      return false;
  // A row that came without averages gets here as well, so --nz leaves it out.
  return true;
}

/* The present averages, "%7.2f " each and the last without its blank. */
void print_averages(FILE *out, const Averages &a)
{
  // The text is converted and printed again so that it fills its column: "0.5" becomes "   0.50",
  // seven characters wide like the headings.
  for (size_t i = 0; i < a.size(); i++)
    if (a[i])
      fprintf(out, i + 1 < a.size() ? "%7.2f " : "%7.2f", atof(a[i]->c_str()));
}

/* A connector or instance state: its name, "*" when held, "!" when
 * force-closed. */
std::string state_text(int value)
{
  // The low four bits select the name, and the higher bits add marks to it. For 0x1012 the result
  // is the name of state 2 followed by "*!".
  std::string s = or_empty(connector_getstatestr(value & 0xf));
  if (value & 0x10)
    s += "*";
  if (value & 0x1000)
    s += "!";
  return s;
}

/* The reply's RETCODE, 0 when it has none. */
int retcode(const yrp_oh_t *reply) { return yrp_oh_getint(reply, YRP_KEY_RETCODE, 0); }

/* The longest value of the key. */
int longest(const yrp_oh_t *reply, int key)
{
  int n = 0;
  // Deleted options are skipped just as the report loops skip them, so a value that is not shown
  // can't widen the column. Without a match the result is 0.
  for (int i = 0; reply != nullptr && i < reply->noptions; i++)
    if (reply->options[i]->key == key && !yrp_option_isdeleted(reply->options[i]))
      n = std::max(n, static_cast<int>(vbuf_length(&reply->options[i]->vbuf)));
  return n;
}

/* The name column, padded and cut to the width ("%s " without one). */
void print_name(FILE *out, const std::string &name)
{
  // The width serves as both padding and cut: with 5, "gateway" prints as "gatew" and "abc" gets
  // two blanks, and each is followed by the separating blank.
  int w = quzstat_opts.namewidth;
  if (w > 0)
    fprintf(out, "%-*.*s ", w, w, name.c_str());
  else
    fprintf(out, "%s ", name.c_str());
}

/* Calls row(option) and sub(option) for the options of each group, and
 * the flush functions in the order the report prints: a row before its
 * first sub-row, a sub-row when the next begins, the pending one at the
 * end. The walk is the same for every report but the replication one. */
template <typename Walker> void walk(const yrp_oh_t *reply, int rowkey, Walker &w)
{
  // For CONNECTOR a, INSTANCE 0, INSTANCE 1, CONNECTOR b the calls are: start a; flush a and start
  // 0; flush 0 and start 1; last_sub for 1 and start b; at the end flush b and row_done. Options
  // ahead of the first row key belong to no row and are ignored.
  bool have_row = false, have_sub = false;
  // Closes the current group, both when the next row key arrives and after the loop. Before the
  // first row there is nothing to close.
  auto finish = [&] {
    if (!have_row)
      return;
    if (!have_sub)
      w.row_done(w.flush_row());
    else
      w.last_sub();
  };
  for (int i = 0; reply != nullptr && i < reply->noptions; i++) {
    const yrp_option_t *o = reply->options[i];
    if (yrp_option_isdeleted(o))
      continue;
    if (o->key == rowkey) {
      finish();
      w.start_row(o);
      have_row = true;
      have_sub = false;
    } else if (o->key == YRP_KEY_INSTANCE && have_row) {
      // The row line is printed here, so whatever it shows must arrive ahead of the first
      // INSTANCE. A row field that comes later is stored but no longer printed.
      if (!have_sub)
        w.flush_row();
      else
        w.flush_sub();
      w.start_sub(o);
      have_sub = true;
    } else if (have_row) {
      w.fill(o, have_sub);
    }
  }
  finish();
}

/* ---- connectors ---- */

struct ConnectorWalk {
  struct Row {
    std::string name, type, protocol, state;
    // A maxqueuesize of -1 means that the reply gave no maximum, which keeps it apart from a
    // maximum of 0.
    int instances = 0, inuse = 0, maxused = 0, queuesize = 0, maxqueuesize = -1, index = 0;
    Averages avg;
  };
  struct Instance {
    int number = 0, mode = 0;
    std::string state;
    // Optional, so that a value that never came differs from an empty one: flush_sub leaves out
    // the label of an absent field.
    std::optional<std::string> ip, user, proxy;
    Averages avg;
  };
  FILE *out;
  Row row;
  Instance inst;
  int next_index = 0;

  void start_row(const yrp_option_t *o)
  {
    row = Row{};
    row.name = text_of(o);
    // Counted for each row in the reply, including those that --nz hides, so a connector keeps its
    // INDEX with or without that option.
    row.index = next_index++;
  }
  void start_sub(const yrp_option_t *o)
  {
    inst = Instance{};
    inst.number = int_of(o);
  }
  void fill(const yrp_option_t *o, bool in_instance)
  {
    // The same three keys serve the connector and its instances; only the position in the list
    // tells them apart, which is what in_instance carries.
    int slot = average_slot(o->key);
    if (slot >= 0) {
      (in_instance ? inst.avg : row.avg)[static_cast<size_t>(slot)] = text_of(o);
      return;
    }
    switch (o->key) {
    case YRP_KEY_TYPE:
      row.type = or_empty(connector_gettypestr(int_of(o)));
      break;
    case YRP_KEY_PROTOCOL:
      row.protocol = or_empty(connector_getprotocolstr(int_of(o)));
      break;
    // Also a key shared by both levels: before the first INSTANCE it is the connector's state,
    // after it the instance's.
    case YRP_KEY_STATE:
      (in_instance ? inst.state : row.state) = state_text(int_of(o));
      break;
    case YRP_KEY_INSTANCES:
      row.instances = int_of(o);
      break;
    case YRP_KEY_INSTANCES_INUSE:
      row.inuse = int_of(o);
      break;
    case YRP_KEY_MAXINSTANCES:
      row.maxused = int_of(o);
      break;
    case YRP_KEY_QUEUESIZE:
      row.queuesize = int_of(o);
      break;
    case YRP_KEY_MAXQUEUESIZE:
      row.maxqueuesize = int_of(o);
      break;
    case YRP_KEY_MODE:
      if (in_instance)
        inst.mode = int_of(o);
      break;
    case YRP_KEY_REMOTEIP:
      if (in_instance)
        inst.ip = text_of(o);
      break;
    case YRP_KEY_USERNAME:
      if (in_instance)
        inst.user = text_of(o);
      break;
    case YRP_KEY_PROXY:
      if (in_instance)
        inst.proxy = text_of(o);
      break;
    default:
      break;
    }
  }
  /* flushrow: whether the row was printed. */
  bool flush_row()
  {
    if (quzstat_opts.skip_inactive && is_inactive(row.avg))
      return false;
    print_name(out, row.name);
    // INDEX and INUSE are alternatives of equal width, five digits and a blank, so the choice of
    // layout does not change the length of the line. The headings in print_connector_report follow
    // the same choice.
    if (quzstat_opts.format == 1)
      fprintf(out, "%5d ", row.index);
    fprintf(out, "%-4.4s ", row.type.c_str());
    fprintf(out, "%-5.5s ", row.protocol.c_str());
    fprintf(out, "%4d ", row.instances);
    if (quzstat_opts.format == 2)
      fprintf(out, "%5d ", row.inuse);
    fprintf(out, "%4d ", row.maxused);
    fprintf(out, "%-6.6s ", row.state.c_str());
    // With a queue of 3 and a maximum of 100 the column shows "3/100", padded to six characters. A
    // longer pair is not cut and pushes the rest of the line to the right.
    if (row.maxqueuesize >= 0) {
      std::string q = std::to_string(row.queuesize) + "/" + std::to_string(row.maxqueuesize);
      fprintf(out, "%6s ", q.c_str());
    } else {
      fprintf(out, "%6d ", row.queuesize);
    }
    print_averages(out, row.avg);
    fprintf(out, "\n");
    return true;
  }
  void row_done(bool printed)
  {
    // Reached only for a row without instances. The flag keeps this line from standing alone after
    // a row that --nz has hidden.
    if (quzstat_opts.detailed && printed)
      fprintf(out, "No instances\n");
  }
  /* flushinstance */
  void flush_sub()
  {
    if (!quzstat_opts.detailed)
      return;
    const char *user = quzstat_opts.selected_user;
    // An instance that reported no username matches no filter, so it is left out whenever --client
    // is given.
    if (user != nullptr && (!inst.user || *inst.user != user))
      return;
    if (quzstat_opts.skip_inactive && is_inactive(inst.avg))
      return;
    // The number in the reply is shown one higher, so instance 0 reads "Instance: 1".
    fprintf(out, "Instance: %d", inst.number + 1);
    fprintf(out, ", state: %s", inst.state.c_str());
    static const char *const kModes[] = {nullptr, "TX", "RX", "TRX"};
    // The range check guards the table index and also skips mode 0, the value left when no MODE
    // arrived, whose table entry is null.
    if (inst.mode >= 1 && inst.mode <= 3)
      fprintf(out, ", MODE: %s", kModes[inst.mode]);
    if (inst.ip)
      fprintf(out, ", IP: %s", inst.ip->c_str());
    if (inst.user)
      fprintf(out, ", username: %s", inst.user->c_str());
    if (inst.proxy)
      fprintf(out, ", proxy: %s", inst.proxy->c_str());
    // The first average decides whether the label appears; a missing second or third becomes an
    // empty string. The texts are printed as received, without the two-decimal format of the row.
    if (inst.avg[0])
      fprintf(out, ", mps: %s %s %s", inst.avg[0]->c_str(), inst.avg[1] ? inst.avg[1]->c_str() : "",
              inst.avg[2] ? inst.avg[2]->c_str() : "");
    fprintf(out, "\n");
  }
  void last_sub()
  {
    // The row line is already out by now. The pending instance is shown only if the row's
    // INSTANCES value was above 0.
    if (row.instances > 0)
      flush_sub();
  }
};

/* ---- database profiles ---- */

struct DbWalk {
  struct Row {
    std::string name, type, dbname;
    int instances = 0, index = 0;
  };
  // Unlike a connector instance, it is printed with the number exactly as received, without adding
  // one.
  struct Connection {
    int number = 0;
    std::string state;
  };
  FILE *out;
  Row row;
  Connection conn;
  int next_index = 0;

  void start_row(const yrp_option_t *o)
  {
    row = Row{};
    row.name = text_of(o);
    row.index = next_index++;
  }
  void start_sub(const yrp_option_t *o)
  {
    conn = Connection{};
    conn.number = int_of(o);
  }
  void fill(const yrp_option_t *o, bool in_connection)
  {
    switch (o->key) {
    case YRP_KEY_TYPE:
      // The type arrives as text here, whereas the connector report gets a number and looks up its
      // name.
      row.type = text_of(o);
      break;
    case YRP_KEY_DBNAME:
      row.dbname = text_of(o);
      break;
    case YRP_KEY_INSTANCES:
      row.instances = int_of(o);
      break;
    case YRP_KEY_STATE:
      // A STATE outside a connection is ignored, as the profile line has no value to put under its
      // STATE heading. A number outside 0 to 2 gives an empty text instead of an index past the
      // table.
      if (in_connection) {
        static const char *const kStates[] = {"DEAD", "BOUND", "ERROR"};
        int v = int_of(o);
        conn.state = v >= 0 && v <= 2 ? kStates[v] : "";
      }
      break;
    default:
      break;
    }
  }
  /* flushrowdb */
  bool flush_row()
  {
    print_name(out, row.name);
    fprintf(out, "%5d ", row.index);
    fprintf(out, "%-10.10s ", row.type.c_str());
    fprintf(out, "%-8.8s ", row.dbname.c_str());
    fprintf(out, "%4d ", row.instances);
    // Six blanks stand under the STATE heading; the states themselves appear in the instance
    // lines.
    fprintf(out, "%-6.6s ", "");
    fprintf(out, "\n");
    // No filter applies to profiles, so row_done sees true each time and detailed mode notes every
    // profile that has no connections.
    return true;
  }
  void row_done(bool printed)
  {
    if (quzstat_opts.detailed && printed)
      fprintf(out, "No instances\n");
  }
  /* flushinstancedb */
  void flush_sub()
  {
    if (!quzstat_opts.detailed)
      return;
    fprintf(out, "Instance: %d, state: %s\n", conn.number, conn.state.c_str());
  }
  void last_sub()
  {
    if (row.instances > 0)
      flush_sub();
  }
};

/* ---- plugins ---- */

struct PluginWalk {
  struct Row {
    std::string name;
    int instances = 0, queuesize = 0;
    Averages avg;
  };
  struct Thread {
    int number = 0;
    std::optional<std::string> client;
  };
  FILE *out;
  // Set by print_plugin_report to at least the longest name, which is why names are padded here
  // but not cut. The namewidth option plays no part in this report.
  int width;
  Row row;
  Thread thread;

  void start_row(const yrp_option_t *o)
  {
    row = Row{};
    row.name = text_of(o);
  }
  void start_sub(const yrp_option_t *o)
  {
    thread = Thread{};
    thread.number = int_of(o);
  }
  void fill(const yrp_option_t *o, bool in_thread)
  {
    int slot = average_slot(o->key);
    // An average inside a thread falls through to the tests below, which don't match it, so it
    // can't overwrite the plugin's own figure.
    if (slot >= 0 && !in_thread) {
      row.avg[static_cast<size_t>(slot)] = text_of(o);
      return;
    }
    if (o->key == YRP_KEY_INSTANCES && !in_thread)
      row.instances = int_of(o);
    else if (o->key == YRP_KEY_QUEUESIZE && !in_thread)
      row.queuesize = int_of(o);
    else if (o->key == YRP_KEY_CONNECTORNAME && in_thread)
      thread.client = text_of(o);
  }
  /* flush_plugin */
  bool flush_row()
  {
    fprintf(out, "%-*s  %4d %5d ", width, row.name.c_str(), row.instances, row.queuesize);
    print_averages(out, row.avg);
    fprintf(out, "\n");
    return true;
  }
  // A plugin without threads gets no extra line, not even in detailed mode.
  void row_done(bool) {}
  /* flushinstance_plugin */
  void flush_sub()
  {
    if (!quzstat_opts.detailed)
      return;
    fprintf(out, " Instance %d", thread.number);
    if (thread.client)
      fprintf(out, ", client %s", thread.client->c_str());
    fprintf(out, "\n");
  }
  // Prints the pending thread whatever INSTANCES said, unlike the connector and database reports.
  void last_sub() { flush_sub(); }
};

// Sends one request and waits for its reply. Any nonzero result of the send is a failure, but only
// a negative result of the read is. A refusal by the server therefore still returns true, and the
// print function finds it in RETCODE. The request may be null for operations that take no options.
bool read_reply(BUFF *fb, int operation, yrp_oh_t *request, yrp_oh_t *reply, int *rc)
{
  *rc = yrp_send_operation(fb, operation, request);
  if (*rc != 0)
    return false;
  *rc = yrp_read_operation(fb, reply);
  if (*rc < 0) {
    yrp_oh_clear(reply); // a reply cut off leaves nothing to show
    return false;
  }
  return true;
}

void report_failed(int rc)
{
  // stdout is buffered when it goes to a file or pipe; flushing it first keeps the error behind
  // the lines already printed when both streams end up in the same place.
  fflush(stdout);
  fprintf(stderr, "Operation failed, err %d.\n", rc);
}

/* A request whose reply never came: told, and the report fails. */
int no_reply()
{
  fflush(stdout);
  fprintf(stderr, "No response from server.\n");
  return -1;
}

// The flag is filled through the pointer that main passes to client_init, so this must not run
// before the logon. The callers print it ahead of their request, so it appears even when the
// report fails.
void print_admin()
{
  printf("Administrator: %s\n", quzstat_opts.isadmin ? "YES" : "NO");
}

} // namespace

extern "C" {

int quzstat_fit_namewidth(int columns)
{
  // The result stays between 14 and 30: 80 columns give 14, 90 give 24, and 100 would give 34 but
  // are held at 30. A narrower window still gets 14, and its lines may then wrap.
  int w = std::min(columns - kOtherColumns, kNameMax);
  return w <= kNameMin - 1 ? kNameMin : w;
}

const char *quzstat_delay_text(int secs, char *buf, size_t size)
{
  // Each unit starts only above two of it, so the rounded-down number is at least 2 and needs no
  // singular: 121 gives "2 minutes", 7200 gives "120 minutes" and 172801 gives "2 days". Only
  // seconds can be 1. A negative value stands for no message so far.
  if (secs > 172800)
    snprintf(buf, size, "%d days", secs / 86400);
  else if (secs > 7200)
    snprintf(buf, size, "%d hours", secs / 3600);
  else if (secs > 120)
    snprintf(buf, size, "%d minutes", secs / 60);
  else if (secs < 0)
    snprintf(buf, size, "never");
  else
    snprintf(buf, size, "%d second%s", secs, secs == 1 ? "" : "s");
  return buf;
}

int print_connector_report(FILE *out, const yrp_oh_t *reply)
{
  if (int rc = retcode(reply); rc != 0) {
    fflush(out);
    // Code 5 is read as an unknown name only if a name was asked for; otherwise it is reported by
    // number like any other code.
    if (rc == 5 && quzstat_opts.selected_entry != nullptr)
      fprintf(stderr, "Connector `%s' not found\n", quzstat_opts.selected_entry);
    else
      report_failed(rc);
    return -1;
  }
  // Stored in the global options because print_name reads the width from there. It stays set, so a
  // later report in the same process uses it instead of measuring again. The extra 1 means that no
  // name is cut.
  if (quzstat_opts.namewidth == 0)
    quzstat_opts.namewidth = longest(reply, YRP_KEY_CONNECTOR) + 1;
  int w = quzstat_opts.namewidth;
  // The headings carry their own padding, such as "STATE " and " QSIZE", to match the widths in
  // ConnectorWalk::flush_row; change the two together.
  if (quzstat_opts.format == 2)
    fprintf(out, "%-*.*s %s %s %s %s %s %s %s %s %s %s\n", w, w, "NAME", "TYPE", "PROTO", "INST", "INUSE", "USED",
            "STATE ", " QSIZE", " AVG 1M", " AVG 5M", "AVG 15M");
  else
    fprintf(out, "%-*.*s %s %s %s %s %s %s %s %s %s %s\n", w, w, "NAME", "INDEX", "TYPE", "PROTO", "INST", "USED",
            "STATE ", " QSIZE", " AVG 1M", " AVG 5M", "AVG 15M");
  ConnectorWalk walker{out, {}, {}, 0};
  walk(reply, YRP_KEY_CONNECTOR, walker);
  return 0;
}

int print_db_report(FILE *out, const yrp_oh_t *reply)
{
  if (int rc = retcode(reply); rc != 0) {
    fflush(out);
    if (rc == 5 && quzstat_opts.selected_entry != nullptr)
      fprintf(stderr, "Database profile `%s' not found\n", quzstat_opts.selected_entry);
    else
      report_failed(rc);
    return -1;
  }
  // Same rule as for connectors, but measured over NAME, the key that starts a row in this reply.
  if (quzstat_opts.namewidth == 0)
    quzstat_opts.namewidth = longest(reply, YRP_KEY_NAME) + 1;
  int w = quzstat_opts.namewidth;
  // The --format choice has no effect here: INDEX is printed in every case.
  fprintf(out, "%-*.*s %s %-10.10s %-8.8s %s %s\n", w, w, "NAME", "INDEX", "TYPE", "DBNAME", "INST", "STATE");
  DbWalk walker{out, {}, {}, 0};
  walk(reply, YRP_KEY_NAME, walker);
  return 0;
}

int print_plugin_report(FILE *out, const yrp_oh_t *reply)
{
  if (int rc = retcode(reply); rc != 0) {
    report_failed(rc);
    return -1;
  }
  // At least 4, so that the heading "NAME" fits. No spare column is added, because the format puts
  // two blanks after the name.
  int width = std::max(longest(reply, YRP_KEY_NAME), 4);
  fprintf(out, "%-*s  INST QSIZE  AVG 1M  AVG 5M AVG 15M\n", width, "NAME");
  PluginWalk walker{out, width, {}, {}};
  walk(reply, YRP_KEY_NAME, walker);
  return 0;
}

int print_group_report(FILE *out, const yrp_oh_t *reply)
{
  if (int rc = retcode(reply); rc != 0) {
    report_failed(rc);
    return -1;
  }
  int width = std::max(longest(reply, YRP_KEY_NAME), 4);
  fprintf(out, "%-*s  TYPE      CONNECTOR(s)\n", width, "NAME");
  struct Member {
    std::string name;
    // The weight that is shown when no PRIORITY follows the member.
    int weight = 1;
  };
  std::optional<std::string> name;
  // -1 means that no TYPE was seen, which leaves the type column blank and the members without
  // weights.
  int type = -1;
  std::vector<Member> members;
  // build_connector_string: the members joined, with weights in LB groups.
  auto print_group = [&] {
    if (!name)
      return;
    std::string list;
    for (const Member &m : members) {
      if (!list.empty())
        list += ", ";
      list += m.name;
      // A group of type 0 lists "a:2, b:1"; with any other type the same members read "a, b".
      if (type == 0) {
        list += ':';
        list += std::to_string(m.weight);
      }
    }
    fprintf(out, "%-*s  %-8s  %s\n", width, name->c_str(), type == 0 ? "LB" : type == 1 ? "FAILOVER" : "",
            list.c_str());
  };
  for (int i = 0; reply != nullptr && i < reply->noptions; i++) {
    const yrp_option_t *o = reply->options[i];
    if (yrp_option_isdeleted(o))
      continue;
    switch (o->key) {
    case YRP_KEY_NAME:
      // The group collected so far is complete once the next name arrives. For the first name
      // there is none yet, and print_group returns at once.
      print_group();
      name = text_of(o);
      type = -1;
      members.clear();
      break;
    case YRP_KEY_TYPE:
      type = int_of(o);
      break;
    // Opens a new member, and the CONNECTORNAME and PRIORITY that follow fill in the latest one.
    // Without an INSTANCE before them they are dropped, since back() on an empty vector is
    // undefined.
    case YRP_KEY_INSTANCE:
      if (name)
        members.push_back(Member{});
      break;
    case YRP_KEY_CONNECTORNAME:
      if (!members.empty())
        members.back().name = text_of(o);
      break;
    case YRP_KEY_PRIORITY:
      if (!members.empty())
        members.back().weight = int_of(o);
      break;
    default:
      break;
    }
  }
  // No further name follows the last group, so it has to be printed here.
  print_group();
  return 0;
}

int print_orvane_report(FILE *out, const yrp_oh_t *reply)
{
  if (int rc = retcode(reply); rc != 0) {
    report_failed(rc);
    return -1;
  }
  // The node's own address is measured too, so the column can be wider than the longest peer
  // address needs.
  int urlwidth = longest(reply, YRP_KEY_ADDRESS) + 1;
  struct Peer {
    int id = -1;
    std::string url, state, crypto;
    // Stays -1 when the silence key is absent, which quzstat_delay_text prints as "never".
    int silence = -1;
  };
  std::optional<std::string> own_url;
  std::optional<int> own_id;
  bool running = false;
  // The peer whose lines are being read, once its ID came. (A plain
  // value and a flag: GCC 12 takes the strings of an optional Peer for
  // uninitialized where it destroys them.)
  Peer peer;
  bool have_peer = false;
  // print_orvane_peer
  auto print_peer = [&] {
    if (!have_peer)
      return;
    char delay[64];
    fprintf(out, "%-5d %-*s %-12s %-8s %s\n", peer.id, urlwidth, peer.url.c_str(), peer.state.c_str(),
            peer.crypto.c_str(), quzstat_delay_text(peer.silence, delay, sizeof delay));
    // Marks the peer as printed, so options that follow are ignored until the next ID opens a new
    // one.
    have_peer = false;
  };
  for (int i = 0; reply != nullptr && i < reply->noptions; i++) {
    const yrp_option_t *o = reply->options[i];
    if (yrp_option_isdeleted(o))
      continue;
    // ID and ADDRESS mean the node itself at first and its peers later. The switch is INSTANCES,
    // which counts only once the own address is known. For ID 1, ADDRESS u, INSTANCES 2, ID 7 the
    // first three give the summary and the headings, and ID 7 opens the first peer.
    if (!running) {
      if (o->key == YRP_KEY_ADDRESS && !own_url) {
        own_url = text_of(o);
      } else if (o->key == YRP_KEY_ID && !own_id) {
        own_id = int_of(o);
      } else if (o->key == YRP_KEY_INSTANCES && own_url) {
        int peers = int_of(o);
        // A node that sent no ID before this point is shown as node -1.
        fprintf(out, "Orvane running for node %d on %s with %d peer%s.\n", own_id.value_or(-1), own_url->c_str(),
                peers, peers == 1 ? "" : "s");
        fprintf(out, "%-5s %-*s %-12s %-8s DELAY\n", "ID", urlwidth, "URL", "STATE", "CRYPTO");
        running = true;
      }
      continue;
    }
    switch (o->key) {
    case YRP_KEY_ID:
      print_peer();
      peer = Peer{};
      peer.id = int_of(o);
      have_peer = true;
      break;
    case YRP_KEY_ADDRESS:
      if (have_peer)
        peer.url = text_of(o);
      break;
    case YRP_KEY_STATE:
      if (have_peer)
        peer.state = text_of(o);
      break;
    case YRP_KEY_MODE:
      if (have_peer)
        peer.crypto = text_of(o);
      break;
    case kKeyPeerSilence:
      if (have_peer)
        peer.silence = int_of(o);
      break;
    default:
      break;
    }
  }
  // No own address also means that the headings and peer lines were never reached, so this
  // sentence is the whole report. It is a valid answer and returns 0, not a failure.
  if (!own_url) {
    fprintf(out, "Orvane is not configured on this node.\n");
    return 0;
  }
  print_peer();
  return 0;
}

// The name filter travels in the request, so the server does the selecting and the print function
// shows every row it gets, subject to --nz. Both option lists are destroyed on the single way out,
// whether or not a reply came.
int generate_stats(BUFF *fb)
{
  print_admin();
  yrp_oh_t request, reply;
  yrp_oh_init(&request, 1);
  yrp_oh_init(&reply, 64);
  if (quzstat_opts.selected_entry != nullptr)
    yrp_option_add(&request, YRP_KEY_CONNECTOR, quzstat_opts.selected_entry);
  int rc = 0;
  int result = read_reply(fb, YRP_OP_GETCONNECTORINFO, &request, &reply, &rc) ? print_connector_report(stdout, &reply)
                                                                              : no_reply();
  yrp_oh_destroy(&request);
  yrp_oh_destroy(&reply);
  return result;
}

int generate_dbstats(BUFF *fb)
{
  print_admin();
  yrp_oh_t request, reply;
  yrp_oh_init(&request, 1);
  yrp_oh_init(&reply, 64);
  // The profile name is sent as DBNAME, although in the reply the profile is under NAME and DBNAME
  // is a separate column.
  if (quzstat_opts.selected_entry != nullptr)
    yrp_option_add(&request, YRP_KEY_DBNAME, quzstat_opts.selected_entry);
  int rc = 0;
  int result =
      read_reply(fb, YRP_OP_GETDBINFO, &request, &reply, &rc) ? print_db_report(stdout, &reply) : no_reply();
  yrp_oh_destroy(&request);
  yrp_oh_destroy(&reply);
  return result;
}

// Sends no options, so --entry does not narrow this report; the same holds for the group and
// replication reports.
int generate_plugin_stats(BUFF *fb)
{
  yrp_oh_t reply;
  yrp_oh_init(&reply, 64);
  int rc = 0;
  int result =
      read_reply(fb, YRP_OP_GETPLUGININFO, nullptr, &reply, &rc) ? print_plugin_report(stdout, &reply) : no_reply();
  yrp_oh_destroy(&reply);
  return result;
}

int generate_group_stats(BUFF *fb)
{
  yrp_oh_t reply;
  yrp_oh_init(&reply, 64);
  int rc = 0;
  int result =
      read_reply(fb, YRP_OP_GETGROUPINFO, nullptr, &reply, &rc) ? print_group_report(stdout, &reply) : no_reply();
  yrp_oh_destroy(&reply);
  return result;
}

int generate_orvane_stats(BUFF *fb)
{
  yrp_oh_t reply;
  yrp_oh_init(&reply, 64);
  int rc = 0;
  int result =
      read_reply(fb, YRP_OP_GETORVANEINFO, nullptr, &reply, &rc) ? print_orvane_report(stdout, &reply) : no_reply();
  yrp_oh_destroy(&reply);
  return result;
}

int quzstat_run(BUFF *fb)
{
  int rc;
  // One report per run: if several are asked for, the first in this order wins, and connectors are
  // the default.
  if (quzstat_opts.db)
    rc = generate_dbstats(fb);
  else if (quzstat_opts.plugin)
    rc = generate_plugin_stats(fb);
  else if (quzstat_opts.groups)
    rc = generate_group_stats(fb);
  else if (quzstat_opts.orvane)
    rc = generate_orvane_stats(fb);
  else
    rc = generate_stats(fb);
  fflush(stdout);
  // The print functions return -1 for a refusal and no_reply does so for silence; both become the
  // one exit status that scripts can test.
  return rc == 0 ? 0 : QUZSTAT_EXIT_FAILED;
}

void quzstat_clear(void)
{
  kjo_free(quzstat_opts.selected_entry);
  kjo_free(quzstat_opts.selected_user);
  // Cleared after the free, so that a later replace() does not release the same memory a second
  // time.
  quzstat_opts.selected_entry = nullptr;
  quzstat_opts.selected_user = nullptr;
}

} // extern "C"
