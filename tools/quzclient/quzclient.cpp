/*
 * quzclient.cpp - the interactive shell: line editing and history
 * (libedit), the command parser, and one own-protocol operation per
 * command with its answer printed.
 *
 * The parser works on lines of at most 255 characters with at most ten
 * arguments; a longer line or an eleventh argument is refused like a bad
 * quote ("Syntax error", which ends the session), so nothing is cut off
 * silently and a refused line never runs as another command. Every reply
 * is read under the codec's 30-second deadline; a server that has gone
 * shows in the failure text of the next command, and the shell neither
 * reconnects nor dies on it.
 */
#include "quzclient.h"

#include <histedit.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client.h"
#include "xstring.h"
#include "yrpio.h"

namespace {

constexpr int kPromptSize = 512;
constexpr int kHistorySize = 100;
// Passed to retcode where an answer without a code must not count as success. The listings, hold,
// move and connector pass 0 instead and so accept such an answer.
constexpr int kMissing = -1; /* RETCODE of a reply without one */

enum { CONTEXT_TOP = 0, CONTEXT_CONNECTOR = 1 };

/* The session: one connection, one context. */
struct Session {
  BUFF *fb = nullptr;
  int isadmin = 0;
  int curcontext = CONTEXT_TOP;
  // Owned copy of the connector's name. It is set together with CONTEXT_CONNECTOR and nulled
  // together with CONTEXT_TOP, so the connector commands may use it once in_connector() holds.
  char *curname = nullptr;
  // Used twice by a listing: sent to the server as the wanted size, and applied again while the
  // reply is printed.
  int displayentries = 10;
  char prompt[kPromptSize] = {0};
};
Session state;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

/* An option list freed at scope end. */
class Options {
public:
  explicit Options(int size = 10) { yrp_oh_init(&oh_, size); }
  ~Options() { yrp_oh_destroy(&oh_); }
  // Copying is ruled out because two objects holding the same list would both destroy it.
  Options(const Options &) = delete;
  Options &operator=(const Options &) = delete;
  yrp_oh_t *get() { return &oh_; }
  const yrp_oh_t *get() const { return &oh_; }

private:
  yrp_oh_t oh_;
};

/* Sends the operation and reads its reply: false when either failed. */
bool exchange(int operation, Options &request, Options &reply)
{
  // When sending fails the reply is left as it was constructed, without a RETCODE. Callers that
  // ignore the result rely on this: retcode then hands them their own missing value.
  if (state.fb == nullptr || yrp_send_operation(state.fb, operation, request.get()) != 0)
    return false;
  return yrp_read_operation(state.fb, reply.get()) >= 0;
}

// Presence is tested apart from the value, so that the caller decides what a reply without a code
// means: kMissing makes it an error, 0 lets it pass.
int retcode(const Options &reply, int missing)
{
  if (yrp_option_get0(reply.get(), YRP_KEY_RETCODE) == nullptr)
    return missing;
  return yrp_oh_getint(reply.get(), YRP_KEY_RETCODE, missing);
}

const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

bool in_connector() { return state.curcontext == CONTEXT_CONNECTOR; }

/* "host:port (context)> ", cut to the prompt's buffer. */
char *prompt(EditLine *)
{
  std::string context = in_connector() ? std::string("connector ") + or_empty(state.curname) : "top";
  // libedit reads the text after this function has returned, so it is built in the session's
  // buffer and not in a local one. snprintf keeps at most 511 characters and the terminator.
  snprintf(state.prompt, sizeof state.prompt, "%s:%s (%s)> ", or_empty(client_host), vbuf_notnull(&client_port),
           context.c_str());
  return state.prompt;
}

void syntax_error()
{
  printf("Syntax error\n");
}

/* ---- commands ---- */

void cmd_help(const cmd_t *c)
{
  const char *topic = c->args[0];
  if (topic == nullptr) {
    printf("Contexts: top, connector\n");
    printf("General commands: send, query, delete, orphans, reload, refresh, top, reschedule\n");
    // The same help text serves both contexts; this line alone depends on where the user stands.
    if (in_connector())
      printf("Current context commands: queue, deleteall, hold, top, move, forceclose\n");
    else
      printf("Current context commands: connector\n");
    printf("Variables:\n");
    printf("displayentries %d\n", state.displayentries);
    return;
  }
  struct Topic {
    const char *name;
    const char *text;
  };
  static const Topic kTopics[] = {
      {"query", "Syntax:\nquery <message id>\n"},
      {"delete", "Syntax:\ndelete <message id>\n"},
      {"displayentries", "Maximum number of queue entries displayed.\nTo change:\ndisplayentries <number of entries>\n"},
      {"orphans", "Display orphans.\n"},
      {"hold", "Hold/release current connector.\nOnly available in connector context.\n"},
      {"queue",
       "Display queue for current connector.\nAdmin can specify a username as argument.\nOnly available in connector "
       "context.\n"},
      {"send", "Syntax:\nsend <recipient> <message>\nor (if message contains space)\nsend <recipient> \"<message>\"\n"},
      {"move", "Syntax:\nmove <targetConnector>\nOnly available in connector context.\n"},
      {"forceclose",
       "Force close/bounce of current connector.\nSyntax:\nforceclose <mode> (<instance>)\nmode: 0 => clear, 1 => set "
       "and persist, 2 => bounce\nOnly available in connector context.\n"},
      {"reschedule",
       "Set the delay until a message will be considered for transmission.\nSyntax:\nreschedule <messageid> <delay> "
       "(<connector>)\nIf delay is 0, the message is sent as soon as possible.Otherwise it is sent after at least "
       "<delay> seconds..The connector name can be added for efficiency."},
  };
  // Topics are matched by their whole name, so a shortened one such as "resch" falls through to
  // the message below.
  for (const Topic &t : kTopics) {
    if (strcmp(t.name, topic) == 0) {
      fputs(t.text, stdout);
      return;
    }
  }
  printf("No help available on that topic\n");
}

void cmd_send(const cmd_t *c)
{
  // Just the first two arguments are used. Without quotes, send 123 hello world transmits "hello";
  // with "hello world" in quotes the whole text is one argument.
  if (c->args[0] == nullptr || c->args[1] == nullptr) {
    printf("send requires two arguments (recipient and message)\n");
    return;
  }
  Options request, reply;
  yrp_option_add(request.get(), YRP_KEY_DESTADDR, c->args[0]);
  yrp_option_add(request.get(), YRP_KEY_MESSAGE, c->args[1]);
  // A failed exchange and an answer without a code get the same message, since neither tells
  // whether the message was accepted.
  if (!exchange(YRP_OP_SENDMESSAGE, request, reply) || retcode(reply, kMissing) == kMissing) {
    printf("Problem sending\n");
    return;
  }
  int rc = retcode(reply, kMissing);
  if (rc == 0)
    printf("Sent message ok, id=%s\n", or_empty(yrp_oh_get(reply.get(), YRP_KEY_ID)));
  else
    printf("Problem sending message (%d)\n", rc);
}

/* The answer to DELETEMESSAGE, for delete and deleteall. */
void print_delete_result(int rc)
{
  // rc is the server's RETCODE, or kMissing when no usable answer came, which the default branch
  // shows as "Unknown error (-1)".
  switch (rc) {
  case 0:
    printf("Message deleted\n");
    break;
  case 2:
    printf("Syntax error\n");
    break;
  case 5:
    printf("Could not delete messages for connector %s\n", or_empty(state.curname));
    break;
  case 7:
    printf("No such message\n");
    break;
  case 10:
    printf("Permission denied\n");
    break;
  default:
    printf("Unknown error (%d)\n", rc);
    break;
  }
}

void cmd_delete(const cmd_t *c)
{
  if (c->args[0] == nullptr) {
    printf("delete requires one argument (id)\n");
    return;
  }
  Options request, reply;
  // Base 0 lets the prefix choose the number system: 16, 0x10 and 020 all name message 16. Text
  // that does not start with a number becomes 0.
  yrp_option_addint64(request.get(), YRP_KEY_ID, strtoll(c->args[0], nullptr, 0));
  // The result may be ignored here: after a failure the reply holds no code, and the line below
  // reports -1.
  exchange(YRP_OP_DELETEMESSAGE, request, reply);
  print_delete_result(retcode(reply, kMissing));
}

// Same operation as cmd_delete, but the request names the connector in place of a message id.
// processcmd lets it run only in connector context, where curname is set.
void cmd_deleteall()
{
  Options request, reply;
  yrp_option_add(request.get(), YRP_KEY_CONNECTOR, state.curname);
  exchange(YRP_OP_DELETEMESSAGE, request, reply);
  print_delete_result(retcode(reply, kMissing));
}

void cmd_query(const cmd_t *c)
{
  if (c->args[0] == nullptr) {
    printf("query requires one argument (id)\n");
    return;
  }
  Options request, reply;
  yrp_option_addint64(request.get(), YRP_KEY_ID, strtoll(c->args[0], nullptr, 0));
  exchange(YRP_OP_QUERYMESSAGE, request, reply);
  int rc = retcode(reply, kMissing);
  switch (rc) {
  case 0: {
    // The option itself is fetched first, so that a reply without a status prints UNKNOWN and is
    // not mistaken for status 0.
    const yrp_option_t *status = yrp_option_get0(reply.get(), YRP_KEY_STATUS);
    printf("Message status: %s\n", status != nullptr ? yrp_getstatusstr(yrp_option_getint(status, 0)) : "UNKNOWN");
    break;
  }
  case 2:
    printf("Syntax error\n");
    break;
  case 7:
    printf("No such message\n");
    break;
  case 10:
    printf("Permission denied\n");
    break;
  default:
    printf("Unknown error (%d)\n", rc);
    break;
  }
}

void cmd_displayentries(const cmd_t *c)
{
  if (c->args[0] == nullptr) {
    printf("displayentries requires one argument (number of entries)\n");
    return;
  }
  // atoi turns text that is no number into 0. With 0 or less, getqueue stops at the first id it
  // meets and prints no entry.
  state.displayentries = atoi(c->args[0]);
  printf("displayentries is now %d\n", state.displayentries);
}

/* A queue, orphan or route-log listing, at most displayentries entries. */
void getqueue(const cmd_t *c, int operation)
{
  Options request, reply(40);
  yrp_option_addint(request.get(), YRP_KEY_QUEUESIZE, state.displayentries);
  // Orphans and the route log are not bound to a connector, so the name is sent for the queue
  // listing alone.
  if (operation == YRP_OP_GETCONNECTORQUEUE)
    yrp_option_add(request.get(), YRP_KEY_CONNECTOR, state.curname);
  if (c->args[0] != nullptr)
    yrp_option_add(request.get(), YRP_KEY_USERNAME, c->args[0]);
  if (!exchange(operation, request, reply)) {
    printf("Failed\n");
    return;
  }
  // A refusal carries no entries; it must not read as an empty queue.
  switch (int rc = retcode(reply, 0)) {
  case 0:
    break;
  case 2:
    printf("Syntax error\n");
    return;
  case 5:
    printf("Invalid connector %s\n", or_empty(state.curname));
    return;
  case 6:
    printf("Operation not available\n");
    return;
  case 10:
    printf("Permission denied\n");
    return;
  default:
    printf("Unknown error (%d)\n", rc);
    return;
  }
  // The reply's QUEUESIZE is the size of the whole queue, whereas the request's was the wanted
  // maximum. A reply without it counts as empty.
  int total = yrp_oh_getint(reply.get(), YRP_KEY_QUEUESIZE, 0);
  if (total == 0) {
    printf("No entries in queue\n");
    return;
  }
  // With 25 entries and a limit of 10 this prints "10 out of 25"; with 4 entries, "4 out of 4".
  printf("Displayed entries: %d out of %d\n", std::min(total, state.displayentries), total);
  const yrp_oh_t *oh = reply.get();
  int seen = 0;
  // The reply is one flat list of options, not a list of records, so the entries have to be told
  // apart while walking it.
  for (int i = 0; i < oh->noptions; i++) {
    const yrp_option_t *o = oh->options[i];
    if (yrp_option_isdeleted(o))
      continue;
    if (o->key == YRP_KEY_QUEUESIZE || o->key == YRP_KEY_UDH || o->key == YRP_KEY_HEADER || o->key == YRP_KEY_RETCODE)
      continue;
    // An id is taken as the start of a new entry, and the options up to the next id as belonging
    // to it. With a limit of 2, the third id raises seen to 3 and ends the loop before anything of
    // that entry is printed.
    if (o->key == YRP_KEY_ID) {
      if (++seen > state.displayentries)
        break;
      if (seen > 1)
        printf("\n");
    }
    const char *keyword = yrp_getkeyword(o->key);
    if (keyword != nullptr)
      printf("%s:%s ", keyword, or_empty(yrp_option_get(o)));
    else
      printf("???:%s ", or_empty(yrp_option_get(o)));
  }
  printf("\n");
}

/* REFRESH or RELOAD, with the server's captured log lines. */
void refresh(int operation)
{
  Options request, reply(20);
  if (!exchange(operation, request, reply)) {
    printf("Problem refreshing\n");
    return;
  }
  int rc = retcode(reply, kMissing);
  if (rc == 0)
    printf("Server refreshed\n");
  else if (rc == 10)
    printf("Permission denied\n");
  else
    printf("Unknown error (%d)\n", rc);
  // The log lines are printed whatever the return code was, so a refresh that went wrong still
  // shows what the server logged about it.
  const yrp_oh_t *oh = reply.get();
  for (int i = 0; i < oh->noptions; i++) {
    const yrp_option_t *o = oh->options[i];
    if (o->key != YRP_KEY_MESSAGE || yrp_option_isdeleted(o))
      continue;
    // The wire carries the text hex-coded; show it as it was logged.
    int len = 0;
    const char *hex = yrp_option_get2(o, &len);
    // Two digits make one byte, and one byte is spare: 6 digits need 3 bytes in a buffer of 4. An
    // odd last digit is left out, so 7 digits are decoded as 6.
    std::string text(static_cast<size_t>(len) / 2 + 1, '\0');
    int n = hex_decode2(or_empty(hex), text.data(), len - len % 2);
    // A negative decoder result is raised to 0 and prints an empty line; cast directly to size_t
    // it would become a huge length.
    printf("%s\n", std::string(text.data(), static_cast<size_t>(std::max(n, 0))).c_str());
  }
}

void cmd_reschedule(const cmd_t *c)
{
  if (c->args[0] == nullptr || c->args[1] == nullptr) {
    printf("Usage: reschedule messageid delay [connector]\n");
    return;
  }
  Options request, reply;
  // Id and delay travel as the text the user typed; unlike delete and query, nothing is converted
  // to a number here.
  yrp_option_add(request.get(), YRP_KEY_ID, c->args[0]);
  yrp_option_add(request.get(), YRP_KEY_DELTIME, c->args[1]);
  if (c->args[2] != nullptr)
    yrp_option_add(request.get(), YRP_KEY_CONNECTOR, c->args[2]);
  exchange(YRP_OP_RESCHEDULEMESSAGE, request, reply);
  int rc = retcode(reply, kMissing);
  if (rc == 0)
    printf("Message rescheduled\n");
  else if (rc == 7 && c->args[2] != nullptr)
    printf("Message `%s' not found on connector `%s'\n", c->args[0], c->args[2]);
  else if (rc == 7)
    printf("Message `%s' not found\n", c->args[0]);
  else
    printf("Reschedule returned status %d\n", rc);
}

void cmd_connector(const cmd_t *c)
{
  if (c->args[0] == nullptr) {
    printf("Connector must be specified.\n");
    return;
  }
  Options request, reply(40);
  yrp_option_add(request.get(), YRP_KEY_CONNECTOR, c->args[0]);
  // Only a connector the server knows is entered: a lost connection
  // counts as not knowing it.
  if (!exchange(YRP_OP_GETCONNECTORINFO, request, reply) || retcode(reply, 0) != 0) {
    printf("Invalid connector %s\n", c->args[0]);
    return;
  }
  kjo_free(state.curname);
  // The name is copied because serve frees the command and its arguments as soon as the command
  // has run.
  state.curname = xstrdup(c->args[0]);
  state.curcontext = CONTEXT_CONNECTOR;
}

void cmd_top()
{
  kjo_free(state.curname);
  // Clearing the pointer keeps a later connector, top or quzclient_clear from freeing the same
  // name again.
  state.curname = nullptr;
  state.curcontext = CONTEXT_TOP;
}

void connectorhold(const cmd_t *c)
{
  if (c->args[0] == nullptr) {
    printf("hold requires one argument (1/0/?)\n");
    return;
  }
  Options request, reply;
  yrp_option_add(request.get(), YRP_KEY_CONNECTOR, state.curname);
  // The first character alone decides. With ? no STATUS is added to the request, so it asks for
  // the state without naming a new one.
  switch (c->args[0][0]) {
  case '1':
    yrp_option_addint(request.get(), YRP_KEY_STATUS, 1);
    break;
  case '0':
    yrp_option_addint(request.get(), YRP_KEY_STATUS, 0);
    break;
  case '?':
    break;
  default:
    printf("Unknown status %s.\n", c->args[0]);
    return;
  }
  if (!exchange(YRP_OP_CONNECTORHOLD, request, reply)) {
    printf("Failed\n");
    return;
  }
  int rc = retcode(reply, 0);
  if (rc == 2)
    printf("Syntax error\n");
  else if (rc == 10)
    printf("Permission denied\n");
  else if (rc != 0)
    printf("Unknown error (%d)\n", rc);
  else if (yrp_oh_getint(reply.get(), YRP_KEY_STATUS, 0) == 1)
    printf("Connector on hold.\n");
  else
    printf("Connector released.\n");
}

void cmd_move(const cmd_t *c)
{
  if (c->args[0] == nullptr) {
    printf("Usage: move <destination connector>\n");
    return;
  }
  Options request, reply;
  yrp_option_add(request.get(), YRP_KEY_CONNECTOR, state.curname);
  yrp_option_add(request.get(), YRP_KEY_OUTCONNECTOR, c->args[0]);
  if (!exchange(YRP_OP_MOVEMESSAGE, request, reply)) {
    printf("Failed\n");
    return;
  }
  switch (int rc = retcode(reply, 0)) {
  case 0:
    // The number of moved messages comes back in QUEUESIZE; without that option 0 is shown.
    printf("Moved %d messages\n", yrp_oh_getint(reply.get(), YRP_KEY_QUEUESIZE, 0));
    break;
  case 5:
    // The server does not say which of the two it does not know.
    printf("Could not move messages from %s to %s: no such connector\n", or_empty(state.curname), c->args[0]);
    break;
  case 10:
    printf("Permission denied\n");
    break;
  default:
    printf("Unknown error (%d)\n", rc);
    break;
  }
}

int cmd_forceclose(const cmd_t *c)
{
  if (c->args[0] == nullptr) {
    printf("Usage: forceclose <mode> (mode: 0 => clear, 1 => set and persist, 2 => bounce) (<instance>)\n");
    return 0;
  }
  Options request, reply;
  yrp_option_add(request.get(), YRP_KEY_CONNECTOR, state.curname);
  yrp_option_add(request.get(), YRP_KEY_MODE, c->args[0]);
  // The optional second argument picks the target in one of two ways: /bob sends the user name
  // "bob", while 3 sends instance number 3.
  if (const char *which = c->args[1]; which != nullptr) {
    if (which[0] == '/')
      yrp_option_add(request.get(), YRP_KEY_XUSERNAME, which + 1);
    else
      yrp_option_addint(request.get(), YRP_KEY_INSTANCE, atoi(which));
  }
  if (!exchange(YRP_OP_FORCECLOSE, request, reply)) {
    printf("Close returned status %d\n", -1);
    // -1 travels through processcmd to serve and ends the session. A reply that came without a
    // code prints the same status but returns 0, so the shell goes on.
    return -1;
  }
  int rc = retcode(reply, kMissing);
  if (rc == 10)
    printf("Permission denied\n");
  else
    printf("Close returned status %d\n", rc);
  return 0;
}

} // namespace

extern "C" {

// Cuts the trimmed line into a command word and arguments, each a separate copy: send 123 "hi
// there" gives the word send and the arguments 123 and hi there. The caller releases the result
// with xcmd_free.
cmd_t *parsecmd(const char *line)
{
  // The length is checked before trimming, because text has room for 255 characters and the
  // terminator. Blanks around the command therefore count towards the limit.
  if (line == nullptr || strlen(line) > QUZCLIENT_MAXLINE) {
    syntax_error();
    return nullptr;
  }
  char text[QUZCLIENT_MAXLINE + 1];
  xtrim(line, text);
  // The zeroed block leaves unused argument slots null, which is how the commands notice a missing
  // argument.
  auto *c = static_cast<cmd_t *>(kjo_calloc(1, sizeof(cmd_t)));
  const char *p = text;
  const char *word_end = p;
  while (*word_end != '\0' && !is_blank(*word_end))
    word_end++;
  c->cmd = xstrdup(std::string(p, word_end).c_str());
  p = word_end;
  int n = 0;
  for (;;) {
    while (is_blank(*p))
      p++;
    if (*p == '\0')
      break;
    // Blanks are skipped and the line's end is tested first, so ten arguments with trailing blanks
    // pass; the start of an eleventh is refused before anything is written past args.
    if (n == QUZCLIENT_MAXARGS) {
      syntax_error();
      xcmd_free(c);
      return nullptr;
    }
    const char *start = p;
    const char *end;
    if (*p == '"') {
      start = p + 1;
      const char *close = strchr(start, '"');
      if (close == nullptr) {
        // Without its closing quote the argument runs to the line's end.
        end = start + strlen(start);
        p = end;
      } else {
        end = close;
        p = close + 1;
        // A closing quote must be followed by a blank or the end: "a" b gives two arguments, "a"b
        // is refused. An empty pair of quotes gives an empty argument, which is not the same as a
        // missing one.
        if (*p != '\0' && !is_blank(*p)) {
          syntax_error();
          xcmd_free(c);
          return nullptr;
        }
      }
    } else {
      // Quotes count only at the start of an argument; inside a word, as in ab"c, they are
      // ordinary characters.
      end = p;
      while (*end != '\0' && !is_blank(*end))
        end++;
      p = end;
    }
    c->args[n++] = xstrdup(std::string(start, end).c_str());
  }
  return c;
}

void xcmd_free(cmd_t *cmd)
{
  if (cmd == nullptr)
    return;
  kjo_free(cmd->cmd);
  for (char *&arg : cmd->args)
    kjo_free(arg);
  kjo_free(cmd);
}

void quzclient_set_connection(BUFF *fb, int isadmin)
{
  state.fb = fb;
  state.isadmin = isadmin;
}

int processcmd(cmd_t *c)
{
  const char *w = c->cmd;
  auto is = [w](const char *name) { return strcmp(w, name) == 0; };
  // Returns true when the command is refused, after telling the user. Commands that send curname
  // are run behind this check, which guarantees them a name.
  auto connector_only = [] {
    if (in_connector())
      return false;
    printf("Not available in this context\n");
    return true;
  };
  if (is("help")) {
    cmd_help(c);
  } else if (is("send")) {
    cmd_send(c);
  } else if (is("delete")) {
    cmd_delete(c);
  } else if (is("query")) {
    cmd_query(c);
  } else if (is("displayentries")) {
    cmd_displayentries(c);
  } else if (is("orphans")) {
    getqueue(c, YRP_OP_GETORPHANS);
  } else if (is("routelog")) {
    getqueue(c, YRP_OP_GETROUTELOG);
  } else if (is("refresh")) {
    refresh(YRP_OP_REFRESH);
  } else if (is("reload")) {
    refresh(YRP_OP_RELOAD);
  } else if (is("reschedule")) {
    cmd_reschedule(c);
  } else if (is("connector")) {
    // Changing from one connector to another goes through top; the command is not accepted inside
    // a connector.
    if (in_connector()) {
      printf("Not available in this context\n");
      return 1;
    }
    cmd_connector(c);
  } else if (is("top")) {
    cmd_top();
  } else if (is("hold")) {
    if (connector_only())
      return 1;
    connectorhold(c);
  } else if (is("queue")) {
    if (connector_only())
      return 1;
    getqueue(c, YRP_OP_GETCONNECTORQUEUE);
  } else if (is("deleteall")) {
    if (connector_only())
      return 1;
    cmd_deleteall();
  } else if (is("move")) {
    if (connector_only())
      return 1;
    cmd_move(c);
  } else if (is("forceclose")) {
    if (connector_only())
      return 1;
    // Of the commands that talk to the server, this is the one whose own result is passed on,
    // since it can end the session.
    return cmd_forceclose(c);
  } else if (is("instances")) {
    if (connector_only())
      return 1;
  } else if (is("quit")) {
    return -1;
  } else if (*w != '\0') {
    // An empty command word is accepted silently, so pressing return on an empty line just brings
    // the next prompt.
    printf("Unknown command `%s'\n", w);
  }
  return 0;
}

void serve(void)
{
  printf("Tarvelo client\n");
  printf("Type \"help\" for more information\n");
  printf("Administrator: %s\n", state.isadmin ? "YES" : "NO");
  fflush(stdout);
  EditLine *el = el_init("quzclient", stdin, stdout, stderr);
  History *hist = history_init();
  HistEvent ev;
  history(hist, &ev, H_SETSIZE, kHistorySize);
  el_set(el, EL_PROMPT, prompt);
  el_set(el, EL_EDITOR, "emacs");
  el_set(el, EL_HIST, history, hist);
  for (;;) {
    int count = 0;
    // libedit returns the line with its line feed and sets count to its length; a null pointer or
    // a count of 0 means end of input.
    const char *read = el_gets(el, &count);
    if (read == nullptr || count <= 0)
      break;
    // A copy is taken because the returned buffer belongs to libedit, and the line is needed again
    // for the history once the command has run.
    std::string line(read, static_cast<size_t>(count));
    if (!line.empty() && line.back() == '\n')
      line.pop_back();
    cmd_t *c = parsecmd(line.c_str());
    if (c == nullptr)
      break;
    int rc = processcmd(c);
    // Commands that were refused or unknown are stored too, so they can be recalled and corrected;
    // empty lines and the command that ends the session are not. The word is read here, before
    // xcmd_free releases it.
    if (rc != -1 && *c->cmd != '\0')
      history(hist, &ev, H_ENTER, line.c_str());
    xcmd_free(c);
    fflush(stdout);
    if (rc == -1)
      break;
  }
  history_end(hist);
  el_end(el);
  printf("Bye...\n");
  fflush(stdout);
}

void quzclient_clear(void)
{
  // Returning to the top context is what releases the name, and it leaves the session state
  // usable.
  cmd_top();
}

} // extern "C"
