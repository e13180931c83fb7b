/*
 * queuefile.cpp - the text queue files and the shutdown flush of queues.
 *
 * A text queue file holds entries as blocks of "key value" lines (two
 * words each, the key a decimal option key) separated by empty lines; a
 * few keys carry their value in hexadecimal. Every entry read is routed
 * again and queued (or orphaned); the file is deleted afterwards, so an
 * entry is never loaded twice.
 *
 * A load must survive being cut off at any point without losing or
 * doubling an entry, so it goes in steps that each leave the file in a
 * state the next start can finish from:
 *  1. the whole file is parsed first; a file with content but no entry is
 *     moved aside (persist_keep_damaged), an empty one deleted;
 *  2. entries without an id get one, written into the file (a safe
 *     rewrite), so that a repeated load gives them the same ids;
 *  3. the file is claimed by renaming it to "<name>.loading";
 *  4. each entry is written to the store before it is handed to the
 *     queues; a failed write stops the load and keeps the file;
 *  5. the claimed file is deleted.
 * A claimed file found at the next start is loaded again, skipping the
 * entries already queued (read back from the store); the others are
 * written again under the same ids, which replaces their stored copies.
 *
 * The flush at shutdown empties every queue list, optionally storing each
 * entry first, and frees the entries without touching their stored
 * copies: they are what the next start loads.
 */
#include "queuefile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <unordered_set>

#include "connector.h"
#include "listtype.h"
#include "matcher.h"
#include "qe_db.h"
#include "queues.h"
#include "xstring.h"
#include "xtime.h"

namespace {

// Keys whose value a queue file holds in hexadecimal.
bool hex_value_key(int key)
{
  switch (key) {
  case YRP_KEY_SOURCESUBADDRESS:
  case YRP_KEY_DESTSUBADDRESS:
  case YRP_KEY_HEADER:
  case YRP_KEY_KEYWORD:
  case YRP_KEY_ITSSESSIONINFO:
    return true;
  default:
    return false;
  }
}

// Decodes a hex value; false for an odd length or a non-hex digit.
bool decode_hex(const char *hex, vbuf_t *out)
{
  size_t n = strlen(hex);
  if (n % 2 != 0 || !valid_hexmessage(hex))
    return false;
  vbuf_init(out);
  char *p = vbuf_ensuredptr(out, (int)(n / 2 + 1));
  int len = hex_decode2(hex, p, (int)n);
  out->len = (uint32_t)len;
  out->ptr[len] = '\0';
  return true;
}

// A value that is wholly a decimal number within the int range (its two
// limits excluded, as they are what an overflow reads as).
bool whole_int(const char *text, int *value)
{
  if (*text == '\0')
    return false;
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v <= INT_MIN || v >= INT_MAX)
    return false;
  *value = (int)v;
  return true;
}

void set_line(QE *qe, int key, const char *value)
{
  if (hex_value_key(key) || key == YRP_KEY_UDH) {
    char room[512];
    vbuf_t bytes;
    vbuf_initbuf(&bytes, room, sizeof room);
    if (!decode_hex(value, &bytes)) {
      xlog(XF_GENERAL + XL_WARNING, "%s: key %d on message %s has no hexadecimal value, skipped\n",
           "queues_loadfile", key, qe->id_s);
    } else if (key == YRP_KEY_UDH) {
      udh_free(qe->udh);
      qe->udh = udh_parse(udh_create(UDH_FLAG_CONCAT_ALWAYS), bytes.ptr, nullptr, (int)bytes.len);
    } else {
      qe_option_add2(qe, key, bytes.ptr, (int)bytes.len);
    }
    vbuf_freeptr(&bytes);
    return;
  }
  if (key == YRP_KEY_MESSAGE) {
    qe_set_message_from_hex(qe, value, (int)strlen(value));
    return;
  }
  if (key == YRP_KEY_MSGTYPE || key == YRP_KEY_STATUS || key == YRP_KEY_QPRIORITY)
    qe_option_delete(qe, key);
  int number = 0;
  // Addresses stay text: a leading zero or plus sign is part of them.
  if (key != YRP_KEY_SOURCEADDR && key != YRP_KEY_DESTADDR && whole_int(value, &number))
    qe_option_addint(qe, key, number);
  else
    qe_option_add2(qe, key, value, (int)strlen(value));
}

int insert_into_queues(QE *qe, void *arg)
{
  (void)arg;
  return queues_insert(qe);
}

constexpr const char *kClaimSuffix = PERSIST_CLAIMED_SUFFIX;

bool ends_with(const std::string &text, const char *suffix)
{
  size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

void free_entries(queuefile_parsed_t *parsed)
{
  for (QE *&qe : parsed->entries) {
    qe_free2(qe, 0);
    qe = nullptr;
  }
}

// Reads the whole file; 1 read, 0 cannot be opened, -1 read error.
int read_file(const std::string &path, std::string *text)
{
  FILE *fp = fopen(path.c_str(), "re");
  if (fp == nullptr)
    return 0;
  char chunk[8192];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, fp)) > 0)
    text->append(chunk, n);
  bool failed = ferror(fp) != 0;
  fclose(fp);
  return failed ? -1 : 1;
}

// Makes a rename in the file's directory durable.
void sync_directory(const std::string &path)
{
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Gives every entry without an id one and writes the ids into the file,
// each as the first line of its entry, the rest of the text unchanged.
bool give_ids(queuefile_parsed_t *parsed, const std::string &text, const std::string &path)
{
  std::string rewritten;
  size_t copied = 0;
  bool any = false;
  for (size_t i = 0; i < parsed->entries.size(); i++) {
    QE *qe = parsed->entries[i];
    if (qe_id_s(qe)[0] != '\0')
      continue;
    if (qe_db_getid(qe) != 0) {
      xlog(XF_GENERAL + XL_ERROR, "%s: no id could be given to a message of %s, the file is kept\n",
           "queues_loadfile", path.c_str());
      return false;
    }
    size_t at = parsed->offsets[i];
    rewritten.append(text, copied, at - copied);
    rewritten.append("1 ").append(qe_id_s(qe)).append("\n");
    copied = at;
    any = true;
  }
  if (!any)
    return true;
  rewritten.append(text, copied, std::string::npos);
  if (xsave(path.c_str(), rewritten.data(), (int)rewritten.size()) != 0) {
    xlog(XF_GENERAL + XL_ERROR, "%s: could not write the new ids into %s, errno %d, the file is kept\n",
         "queues_loadfile", path.c_str(), errno);
    return false;
  }
  return true;
}

struct present_t {
  std::unordered_set<std::string> wanted; // ids of the file
  std::unordered_set<std::string> found;  // of those, the ones already queued
};

int note_present(connector_t *c, QE *qe, void *arg)
{
  (void)c;
  auto *p = static_cast<present_t *>(arg);
  if (qe != nullptr && p->wanted.count(qe_id_s(qe)) != 0)
    p->found.insert(qe_id_s(qe));
  return 0;
}

void clear_list_step(void *list, void *arg)
{
  queue_clear_list(static_cast<list_t *>(list), arg);
}

int take_every_list(void *list, void *arg)
{
  (void)list;
  (void)arg;
  return 1;
}

} // namespace

int queuefile_parse(const char *text, size_t len, queuefile_parsed_t *out, const char *name)
{
  if (out == nullptr)
    return 0;
  regexp_matcher_t m;
  if (matcher_init(&m, REGEXP_MATCHER_WORD_WORD) != 0) {
    matcher_destroy(&m);
    return -1;
  }
  QE *qe = nullptr;
  auto finish = [&]() {
    if (qe != nullptr)
      out->entries.push_back(qe);
    qe = nullptr;
  };
  std::string line;
  size_t pos = 0;
  int row = 0;
  while (text != nullptr && pos < len) {
    const char *nl = static_cast<const char *>(memchr(text + pos, '\n', len - pos));
    size_t end = nl != nullptr ? (size_t)(nl - text) : len;
    size_t start = pos;
    line.assign(text + pos, end - pos);
    pos = nl != nullptr ? end + 1 : len;
    row++;
    // A NUL byte is damage: no value of this format holds one. The line
    // goes, the entry it belongs to stays.
    if (line.find('\0') != std::string::npos) {
      out->content = true;
      xlog(XF_GENERAL + XL_ERROR, "%s: line %d of %s holds a NUL byte, skipped\n", "queues_loadfile",
           row, name != nullptr ? name : "the queue file");
      continue;
    }
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.empty()) {
      finish();
      continue;
    }
    if (line.find_first_not_of(" \t\r") != std::string::npos)
      out->content = true;
    if (matcher_match(&m, line.c_str()) < 3)
      continue;
    const char *keytext = matcher_result(&m, 1);
    char *keyend = nullptr;
    long key = strtol(keytext, &keyend, 10);
    if (*keyend != '\0' || key <= 0 || key > INT_MAX)
      continue;
    if (qe == nullptr) {
      qe = qe_create();
      out->offsets.push_back(start);
    }
    set_line(qe, (int)key, matcher_result(&m, 2));
  }
  finish();
  matcher_destroy(&m);
  return 0;
}

int queues_loadfile2(const char *directory, const char *name, dirinfo_t *dirinfo,
                     queuefile_insert_t insert, void *arg)
{
  if (name == nullptr || insert == nullptr)
    return 0;
  std::string path = directory != nullptr && *directory != '\0'
                         ? std::string(directory) + "/" + name
                         : std::string(name);
  if (path.size() > 4095)
    path.resize(4095);
  std::string text;
  int got = read_file(path, &text);
  if (got == 0) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: No queues to load, file %s\n", "queues_loadfile",
         path.c_str());
    return 0;
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: Loading queue from `%s'\n", "queues_loadfile", path.c_str());
  if (got < 0) {
    xlog(XF_GENERAL + XL_ERROR, "%s: could not read %s, errno %d, the file is kept\n",
         "queues_loadfile", path.c_str(), errno);
    return 0;
  }
  queuefile_parsed_t parsed;
  if (queuefile_parse(text.data(), text.size(), &parsed, path.c_str()) != 0)
    return -1;
  if (parsed.entries.empty()) {
    // Nothing to lose in an empty file; anything else is kept for a look.
    if (parsed.content)
      persist_keep_damaged(path.c_str());
    else
      kjo_unlink(path.c_str());
    return 0;
  }

  const bool resumed = ends_with(path, kClaimSuffix);
  const std::string claimed = resumed ? path : path + kClaimSuffix;
  if (!give_ids(&parsed, text, path)) {
    free_entries(&parsed);
    return 0;
  }
  if (!resumed) {
    if (rename(path.c_str(), claimed.c_str()) != 0) {
      xlog(XF_GENERAL + XL_ERROR, "%s: could not rename %s, errno %d, the file is kept\n",
           "queues_loadfile", path.c_str(), errno);
      free_entries(&parsed);
      return 0;
    }
    sync_directory(path);
  }

  // An earlier load of this file was cut off: what it stored is queued again
  // by now, from the store.
  present_t present;
  if (resumed) {
    for (QE *qe : parsed.entries)
      present.wanted.insert(qe_id_s(qe));
    connector_foreach_queued(note_present, &present);
    orphans_foreach(note_present, &present, 1);
  }

  int count = 0;
  for (size_t i = 0; i < parsed.entries.size(); i++) {
    QE *qe = parsed.entries[i];
    parsed.entries[i] = nullptr;
    if (present.found.count(qe_id_s(qe)) != 0) {
      xlog(XF_GENERAL + XL_DEBUG, "%s: message %s of %s is already queued\n", "queues_loadfile",
           qe_id_s(qe), claimed.c_str());
      qe_free2(qe, 0);
      continue;
    }
    dirinfo_addchild(dirinfo);
    // The insert reports no store failure, so the entry is stored first:
    // the file may only go once every entry is safe.
    if (qe_db_queue_internally() && qe_db_save(nullptr, qe, nullptr) != 0) {
      xlog(XF_GENERAL + XL_ERROR, "%s: could not store message %s of %s, the file is kept\n",
           "queues_loadfile", qe_id_s(qe), claimed.c_str());
      qe_free2(qe, 0);
      free_entries(&parsed);
      return count;
    }
    count += insert(qe, arg);
    periodic_log("loaded message", nullptr);
  }
  kjo_unlink(claimed.c_str());
  return count;
}

extern "C" {

int queues_loadfile(const char *directory, const char *name, dirinfo_t *dirinfo)
{
  return queues_loadfile2(directory, name, dirinfo, insert_into_queues, nullptr);
}

void queues_load(void)
{
  time_t start = xgetsecs2(__func__);
  int n = 0;
  // A load that was cut off left its file under the claimed name.
  std::string claimed = std::string(quzdir != nullptr ? quzdir : ".") + "/queues.dat" + kClaimSuffix;
  if (access(claimed.c_str(), F_OK) == 0)
    n += queues_loadfile(quzdir, "queues.dat.loading", nullptr);
  n += queues_loadfile(quzdir, "queues.dat", nullptr);
  xlog(XF_GENERAL + XL_DEBUG, "%s: Done in %ld seconds, %d entries\n", __func__,
       (long)(xgetsecs2(__func__) - start), n);
}

void queue_clear(connectorchild_t *cc, list_t *list, int flush)
{
  if (list == nullptr)
    return;
  list_lock(list);
  int n = list_size(list);
  if (cc != nullptr)
    xlog_cb(connectorchild_logcheck, cc,
            cc->connector != nullptr ? &cc->connector->rotate_params : nullptr,
            XF_GENERAL + XL_DEBUG2, "%s: %s clear list at %p with %d elements\n", __func__,
            cc->nameno != nullptr ? cc->nameno : "", static_cast<void *>(list), n);
  else
    xlog(XF_GENERAL + XL_DEBUG2, "%s: clear list at %p with %d elements\n", __func__,
         static_cast<void *>(list), n);
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  QE *qe;
  while ((qe = static_cast<QE *>(list_extractfirst(list))) != nullptr) {
    if (flush)
      qe_db_save(c, qe, nullptr);
    // The stored copy stays: it is what the next start loads.
    qe_free2(qe, 0);
  }
  list_unlock(list);
}

void queue_clear_list(list_t *list, void *arg)
{
  const queue_clear_arg_t *a = static_cast<const queue_clear_arg_t *>(arg);
  queue_clear(a != nullptr ? a->cc : nullptr, list, a != nullptr ? a->flush : 0);
  list_destroy(list);
}

void queues_flush(int flush)
{
  pbuf_t *all = connectors_snapshot(); // the registry may grow meanwhile
  for (int i = 0; i < pbuf_size(all); i++) {
    connector_t *c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (c == nullptr)
      continue;
    mutex_lock(c->flaglock);
    bool gone = (c->flags2 & CONNF2_GONE) != 0;
    mutex_unlock(c->flaglock);
    if (gone)
      continue;
    xlog_cb(connector_logcheck, c, &c->rotate_params, XF_GENERAL + XL_DEBUG,
            "%s: %s flushing queues\n", __func__, c->name != nullptr ? c->name : "");
    queue_clear(c->dummychild, c->unrouted, flush);
    // The lists leave the tree before they are destroyed, so that nothing
    // refers to them afterwards.
    mutex_lock(c->queuelock);
    pbuf_t *lists = tree_extractbyfunc(c->queues, take_every_list, nullptr);
    mutex_unlock(c->queuelock);
    queue_clear_arg_t arg{c->dummychild, flush};
    pbuf_foreach(lists, clear_list_step, &arg);
    pbuf_free(lists);
  }
  pbuf_free(all);
  orphans_flush(flush);
}

} // extern "C"
