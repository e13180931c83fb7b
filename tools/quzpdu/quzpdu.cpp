/*
 * quzpdu.cpp - prints a connector's PDU log oldest first across its
 * rotations, optionally only the sessions whose bind carried a given
 * SYSTEMID.
 *
 * Without a client every Read/Write line with fields and every disconnect
 * line is printed. With a client (-c) an instance is "shown" from a bind
 * whose SYSTEMID equals the client up to the bind of another client; the
 * instance's last "Incoming connection from" line is kept until the bind
 * decides, so that a shown session starts with its connection line. Shown
 * flags and kept lines live for the whole run, across files, because a
 * session may span a rotation.
 *
 * A line that does not fit the PDU log grammar ends the output of its log
 * (the rest is taken to be damaged); the next log starts normally.
 *
 * A log that is not there is an error, not an empty log: every name given
 * is checked before anything is read, and the program then ends with
 * QUZPDU_EXIT_FAILED and the reason on standard error.
 */
#include "quzpdu.h"

#include "pdulog.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "xtime.h"

#include <dirent.h>
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *kUsage =
    "usage: quzpdu [-c/--client username] [-n/--suffix max_suffix_no] { -f/--file pdu.file OR "
    "connector_name }\n";

struct filter_state {
  const char *client = nullptr;        // -c, or NULL for every session
  std::vector<unsigned char> shown;    // by instance number, with -c
  pbuf_t *remembered = nullptr;        // vbuf_t per instance: its last connection line
};

void print_pattern_error(const char *funcname)
{
  const pdu_pattern_error_t *e = pdu_pattern_error();
  if (e != nullptr)
    printf("%s: compiled regexp failed: error %d / `%s' at pos %ld\n", funcname, e->code, e->text,
           e->offset);
}

// The instance number of a matched line, or -1 when it is out of range
// (reported on standard error).
int line_instance(const pdu_line_t *line)
{
  const char *p = nullptr;
  size_t n = 0;
  if (!pdu_line_group(line, PDU_G_INSTANCE, &p, &n) || n == 0)
    return -1;
  long value = 0;
  for (size_t i = 0; i < n; i++) {
    value = value * 10 + (p[i] - '0');
    if (value > QUZPDU_MAX_INSTANCE) {
      fprintf(stderr, "quzpdu: instance number %.*s out of range (at most %d)\n",
              static_cast<int>(n), p, QUZPDU_MAX_INSTANCE);
      return -1;
    }
  }
  return static_cast<int>(value);
}

bool is_shown(const filter_state &st, int instance)
{
  if (st.client == nullptr)
    return true;
  return static_cast<size_t>(instance) < st.shown.size() && st.shown[static_cast<size_t>(instance)] != 0;
}

void set_shown(filter_state &st, int instance, bool shown)
{
  if (static_cast<size_t>(instance) >= st.shown.size())
    st.shown.resize(static_cast<size_t>(instance) + 1, 0);
  st.shown[static_cast<size_t>(instance)] = shown ? 1 : 0;
}

void print_line(const char *text, size_t len)
{
  fwrite(text, 1, len, stdout);
  fputc('\n', stdout);
}

struct systemid_match {
  const char *client;
  int result;
};

int systemid_field(const char *key, size_t keylen, const char *value, size_t valuelen, void *arg)
{
  auto *m = static_cast<systemid_match *>(arg);
  if (keylen != 8 || memcmp(key, "SYSTEMID", 8) != 0)
    return 0;
  m->result = strlen(m->client) == valuelen && memcmp(value, m->client, valuelen) == 0;
  return 1;
}

// 1 when the first SYSTEMID field of the field part equals the client.
int systemid_test(const char *client, const char *fields, size_t len)
{
  systemid_match m{client, 0};
  if (pdu_fields_foreach(fields, len, systemid_field, &m) < 0) {
    print_pattern_error("systemid_test");
    return 0;
  }
  return m.result;
}

void process_log(filter_state &st, logfile_t *lf)
{
  vbuf_t line;
  vbuf_init0(&line);
  while (logfile_readline(lf, &line) == 0) {
    pdu_line_t m;
    int rc = pdu_line_match(vbuf_notnull(&line), static_cast<size_t>(vbuf_length(&line)), &m);
    if (rc < 0) {
      print_pattern_error("process_log");
      break;
    }
    if (rc == 0)
      break;
    int instance = line_instance(&m);
    if (instance < 0)
      break;
    const char *text = vbuf_notnull(&line);
    size_t len = static_cast<size_t>(vbuf_length(&line));
    if (pdu_line_group(&m, PDU_G_DISC_REST, nullptr, nullptr)) {
      if (is_shown(st, instance))
        print_line(text, len);
      if (st.client != nullptr)
        set_shown(st, instance, false);
      pbuf_clearat(st.remembered, instance);
    } else if (pdu_line_group(&m, PDU_G_RW, nullptr, nullptr)) {
      const char *fields = nullptr;
      size_t flen = 0;
      if (!pdu_line_group(&m, PDU_G_FIELDS, &fields, &flen))
        continue;
      if (st.client != nullptr && (pdu_line_group_is(&m, PDU_G_OPNAME, "BIND_TRANSCEIVER") ||
                                   pdu_line_group_is(&m, PDU_G_OPNAME, "BIND_TRANSMITTER") ||
                                   pdu_line_group_is(&m, PDU_G_OPNAME, "BIND_RECEIVER"))) {
        bool shown = systemid_test(st.client, fields, flen) != 0;
        set_shown(st, instance, shown);
        auto *kept = static_cast<vbuf_t *>(pbuf_getat(st.remembered, instance));
        if (shown && vbuf_length(kept) > 0)
          print_line(vbuf_notnull(kept), static_cast<size_t>(vbuf_length(kept)));
        pbuf_clearat(st.remembered, instance);
      }
      if (is_shown(st, instance))
        print_line(text, len);
    } else if (pdu_line_group(&m, PDU_G_IN_ADDR, nullptr, nullptr)) {
      pbuf_putat(st.remembered, instance, vbuf_createbuf2(text, static_cast<int>(len)));
    }
    // "Connected to" lines are never printed.
  }
  vbuf_freeptr(&line);
}

void release_vbuf(void *element)
{
  vbuf_destroy(static_cast<vbuf_t *>(element));
}

void release_logfile(void *element)
{
  logfile_free(static_cast<logfile_t *>(element));
}

// Adds the one log "pdu.<connector>" found in the directory: false, told
// on standard error, when the directory cannot be read or holds no such
// log.
bool scan(const char *dirname, const char *connector, int suffix, pbuf_t *logs)
{
  DIR *dir = opendir(dirname);
  if (dir == nullptr) {
    fprintf(stderr, "quzpdu: can not open directory `%s': %s\n", dirname, strerror(errno));
    return false;
  }
  std::string wanted = std::string("pdu.") + connector;
  bool found = false;
  while (struct dirent *de = readdir(dir)) {
    if (wanted == de->d_name) {
      pbuf_append(logs, logfile_create((std::string(dirname) + "/" + de->d_name).c_str(), suffix));
      found = true;
      break;
    }
  }
  closedir(dir);
  if (!found)
    fprintf(stderr, "quzpdu: no PDU log `%s' in `%s'\n", wanted.c_str(), dirname);
  return found;
}

// The -n value: a decimal number of 0 or more (at most 1000 generations
// are looked for), else -1.
int parse_suffix(const char *text)
{
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0)
    return -1;
  return v > 1000 ? 1000 : static_cast<int>(v);
}

// Every log given must be there: a name mistyped would otherwise read as
// a log without lines.
bool all_readable(pbuf_t *logs)
{
  bool ok = true;
  for (int i = 0; i < pbuf_size(logs); i++) {
    auto *lf = static_cast<logfile_t *>(pbuf_getat(logs, i));
    if (!logfile_readable(lf)) {
      fprintf(stderr, "quzpdu: can not read `%s': %s\n", vbuf_notnull(&lf->name), strerror(errno));
      ok = false;
    }
  }
  return ok;
}

} // namespace

int quzpdu_main(int argc, char **argv)
{
  static const struct option longopts[] = {
      {"client", required_argument, nullptr, 'c'}, {"file", required_argument, nullptr, 'f'},
      {"suffix", required_argument, nullptr, 'n'}, {"help", no_argument, nullptr, 'h'},
      {"after", required_argument, nullptr, 'A'},  {"before", required_argument, nullptr, 'B'},
      {nullptr, 0, nullptr, 0}};

  filter_state st;
  pbuf_t *logs = pbuf_create(8, 8, release_logfile);
  st.remembered = pbuf_create(16, 16, release_vbuf);
  int suffix = 9;
  bool help = false;
  int status = 0;

  optind = 0; // a fresh scan of this command line, also when called twice
  int c;
  while (status == 0 && !help && (c = getopt_long(argc, argv, "c:f:hn:", longopts, nullptr)) != -1) {
    switch (c) {
    case 'c':
      st.client = optarg;
      break;
    case 'f':
      pbuf_append(logs, logfile_create(optarg, suffix));
      break;
    case 'n':
      suffix = parse_suffix(optarg);
      if (suffix < 0) {
        fprintf(stderr, "quzpdu: -n/--suffix takes a number of 0 or more, not `%s'\n", optarg);
        status = QUZPDU_EXIT_FAILED;
      }
      break;
    case 'h':
      help = true;
      break;
    default: // --after, --before and unknown options (getopt has said so)
      break;
    }
  }

  const char *connector = optind < argc ? argv[optind] : nullptr;
  if (status != 0) {
    // told already
  } else if (help) {
    fputs(kUsage, stdout);
  } else if (connector == nullptr && pbuf_size(logs) == 0) {
    fputs(kUsage, stderr);
    status = QUZPDU_EXIT_FAILED;
  } else {
    bool ok;
    if (pbuf_size(logs) == 0) {
      char *dir = pdu_log_directory();
      ok = scan(dir, connector, suffix, logs);
      kjo_free(dir);
    } else {
      ok = all_readable(logs);
    }
    if (ok) {
      logfile_sort_by_mtime(logs);
      for (int i = 0; i < pbuf_size(logs); i++)
        process_log(st, static_cast<logfile_t *>(pbuf_getat(logs, i)));
    } else {
      status = QUZPDU_EXIT_FAILED;
    }
  }
  fflush(stdout);
  pbuf_free(logs);
  pbuf_free(st.remembered);
  pdu_patterns_free();
  return status;
}
