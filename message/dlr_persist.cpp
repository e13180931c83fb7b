/*
 * dlr_persist.cpp - start and shutdown of the report index, the contract
 * with the store (which mirrors the in-memory records and loads them back
 * at start), the two legacy file formats older installations leave behind,
 * and the XML export.
 *
 * Start-up and shutdown run on the main thread while no connector works.
 */
#include "dlr_private.h"

#include "quzd.h"
#include "scoped.h"
#include "spool.h"
#include "storedb.h"
#include "xlog.h"
#include "xtime.h"

#include <cstdio>
#include <deque>
#include <unistd.h>

using namespace dlrx;

namespace {

// Legacy per-record files queued by the spool scan until dlr_import.
std::deque<dlr_fileinfo_t *> *load_list = nullptr;

void fileinfo_free(dlr_fileinfo_t *f)
{
  if (f == nullptr)
    return;
  kjo_free(f->path);
  kjo_free(f);
}

} // namespace

int dlr_init(void)
{
  if (ix == nullptr) {
    ix = new index_t;
    ix->busy_lock = mutex_create2("dlr_busy_lock");
    ix->held_lock = mutex_create2("dlr_held_lock");
    ix->held_run_lock = mutex_create2("dlr_held_run_lock");
    load_list = new std::deque<dlr_fileinfo_t *>;
  }
  xlog(XF_DLR + XL_INFO, "%s: started\n", __func__);
  int rc = dlr_db_init();
  dlrs_load();
  xlog(XF_DLR + XL_INFO, "%s: done, return %d\n", __func__, rc);
  return rc;
}

int dlr_import(int convert)
{
  if (ix == nullptr)
    return -1;
  if (dlr_db_loadall(convert ? 0 : 1) != 0)
    return -1;
  int saved = persistfiles;
  persistfiles = convert;
  while (load_list != nullptr && !load_list->empty()) {
    dlr_fileinfo_t *f = load_list->front();
    load_list->pop_front();
    xlog(XF_DLR + XL_DEBUG, "%s: loading %s\n", __func__, f->path);
    dlr_do_load(f);
    dirinfo_unlink(f->dir, f->path);
    fileinfo_free(f);
    periodic_log("loaded DLR into the database", nullptr);
  }
  periodic_log(nullptr, nullptr);
  persistfiles = saved;
  return 0;
}

void dlr_cache_from_load(dlr_t *dlr)
{
  if (dlr == nullptr)
    return;
  dlr_t *have = dlr_extractbyid(dlr->id);
  if (have != nullptr) {
    xlog(XF_DLR + XL_INFO, "%s: already have dlr `%s' at %p\n", __func__, nn(dlr->id), (void *)have);
    dlr_free(dlr);
    dlr_release(have);
    return;
  }
  if (ix != nullptr) {
    mutex_guard g(ix->busy_lock);
    // Another copy may exist but be held right now: keep the indexed one.
    if (dlr->id == nullptr || ix->idmap.count(dlr->id) != 0) {
      g.unlock();
      dlr_free(dlr);
      return;
    }
  }
  dlr->flags |= DLR_FLAG_STORED;
  dlr->busy = 0;
  dlr_cache(dlr);
}

int dlr_flush(int forced)
{
  if (ix == nullptr)
    return 0;
  mutex_guard g(ix->busy_lock);
  int n = 0;
  for (auto &kv : ix->idmap)
    if (forced || !persistdlrs) {
      dlr_db_save(kv.second);
      n++;
    }
  if (forced) {
    g.unlock();
    dlr_db_flush();
    return n;
  }
  {
    // The shutdown's flush: every record goes.
    std::vector<dlr_t *> all;
    for (auto &kv : ix->idmap)
      all.push_back(kv.second);
    ix->idmap.clear();
    ix->kwmap.clear();
    // A record still held elsewhere leaves the lists with its slot told,
    // so that its last release does not take it out of them again.
    for (dlr_t *d : ix->trimlist)
      slot(d)->in_trim = false;
    for (dlr_t *d : ix->list_expires)
      slot(d)->in_expires = false;
    for (dlr_t *d : ix->list_expired)
      slot(d)->in_expired = false;
    ix->trimlist.clear();
    ix->list_expires.clear();
    ix->expires_count.store(0, std::memory_order_relaxed);
    ix->list_expired.clear();
    for (dlr_t *d : all)
      dlr_free(d);
  }
  return n;
}

void dlr_shutdown(void)
{
  xlog(XF_DLR + XL_INFO, "%s: enter\n", __func__);
  if (ix == nullptr)
    return;
  drop_held();
  dlr_flush(0);
  dlr_db_shutdown();
  if (load_list != nullptr) {
    for (dlr_fileinfo_t *f : *load_list)
      fileinfo_free(f);
    delete load_list;
    load_list = nullptr;
  }
  mutex_destroy(ix->busy_lock);
  mutex_destroy(ix->held_lock);
  mutex_destroy(ix->held_run_lock);
  delete ix;
  ix = nullptr;
  xlog(XF_DLR + XL_INFO, "%s: done\n", __func__);
}

/* ---- legacy files ---------------------------------------------------------------- */

int dlr_load(const char *path, dirinfo_t *node)
{
  if (path == nullptr || load_list == nullptr)
    return -1;
  auto *f = static_cast<dlr_fileinfo_t *>(kjo_calloc(1, sizeof(dlr_fileinfo_t)));
  f->dir = node;
  f->path = xstrdup(path);
  load_list->push_back(f);
  periodic_log("stored DLR file name for loading", nullptr);
  return 0;
}

dlr_t *dlr_do_load(dlr_fileinfo_t *info)
{
  if (info == nullptr || info->path == nullptr)
    return nullptr;
  xlog(XF_DLR + XL_DEBUG, "%s: loading from file %s\n", __func__, info->path);
  FILE *fp = fopen(info->path, "r");
  if (fp == nullptr) {
    xlog(XF_DLR + XL_WARNING, "%s: could not open file %s\n", __func__, info->path);
    return nullptr;
  }
  // The id: the base name without "dlr-" and without everything from '.'.
  const char *base = strrchr(info->path, '/');
  base = base != nullptr ? base + 1 : info->path;
  if (strncmp(base, "dlr-", 4) == 0)
    base += 4;
  std::string id(base, strcspn(base, "."));

  dlr_t *d = dlr_create();
  d->id = xstrdup(id.c_str());
  d->filename = xstrdup(info->path);
  d->dirinfo = info->dir;
  vbuf_t line, text;
  vbuf_init0(&line);
  vbuf_init0(&text);
  const struct {
    const char *name;
    int *ip;
    time_t *tp;
    char **sp;
  } fields[] = {
      {"status", &d->status, nullptr, nullptr},
      {"flags", &d->flags, nullptr, nullptr},
      {"created", nullptr, &d->created, nullptr},
      {"expires", nullptr, &d->expires, nullptr},
      {"expired", nullptr, &d->expired, nullptr},
      {"submitted", nullptr, &d->submitted, nullptr},
      {"done", nullptr, &d->donets, nullptr},
      {"sourceaddr", nullptr, nullptr, &d->sourceaddr},
      {"destaddr", nullptr, nullptr, &d->destaddr},
      {"keyword", nullptr, nullptr, &d->keyword},
      {"keywordin", nullptr, nullptr, &d->keywordin},
      {"connector", nullptr, nullptr, &d->connectorname},
      {"route", nullptr, nullptr, &d->route},
      {"username", nullptr, nullptr, &d->xusername},
      {"dlraddress", nullptr, nullptr, &d->dlraddress},
      {"dlrpid", nullptr, nullptr, &d->dlrpid},
  };
  while (vbuf_gets(&line, fp) >= 0) {
    vbuf_chop_all(&line, "\r\n");
    const char *l = vbuf_notnull(&line);
    if (persist_parsestring(l, "destaddrin", &text)) {
      typed_address_set(d->destaddrin, vbuf_notnull(&text), 0, 0);
      vbuf_init(&text);
      continue;
    }
    for (const auto &f : fields) {
      if (f.ip != nullptr && persist_parseint(l, f.name, f.ip))
        break;
      if (f.tp != nullptr && persist_parsetime(l, f.name, f.tp))
        break;
      if (f.sp != nullptr) {
        // "keyword" must not take the "keywordin" line.
        size_t n = strlen(f.name);
        if (strncmp(l, f.name, n) == 0 && l[n] == ':' && persist_parsestring(l, f.name, &text)) {
          setstr(f.sp, vbuf_notnull(&text));
          vbuf_init(&text);
          break;
        }
      }
    }
  }
  vbuf_freeptr(&line);
  vbuf_freeptr(&text);
  fclose(fp);
  dlr_save(d);
  return d;
}

void dlr_getfilename(vbuf_t *buf)
{
  if (buf == nullptr)
    return;
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s/dlrs.dat", quzdir != nullptr ? quzdir : ".");
  vbuf_init(buf);
  vbuf_append(buf, tmp);
}

namespace {

// Reads one line of at most 255 bytes per piece, joined, without its end.
bool read_line(FILE *fp, std::string &out)
{
  out.clear();
  char piece[256];
  bool any = false;
  while (fgets(piece, sizeof piece, fp) != nullptr) {
    any = true;
    size_t n = strlen(piece);
    if (n > 0 && piece[n - 1] == '\n') {
      piece[n - 1] = '\0';
      out += piece;
      return true;
    }
    out += piece;
  }
  return any;
}

} // namespace

void dlrs_load(void)
{
  stack_vbuf<256> name;
  dlr_getfilename(name);
  FILE *fp = fopen(name->ptr, "r");
  if (fp == nullptr)
    return;
  std::string l;
  bool pending = false; // a line read ahead that starts the next record
  for (;;) {
    if (!pending && !read_line(fp, l))
      break;
    pending = false;
    if (l.empty() || l[0] != '!') {
      xlog(XF_DLR + XL_ERROR, "%s: ignoring %s with old format: %s\n", __func__, name->ptr,
           l.c_str());
      break;
    }
    dlr_t *d = dlr_create();
    d->id = xstrdup(l.c_str() + 1);
    xlog(XF_DLR + XL_DEBUG, "%s: reading dlr with id %s\n", __func__, d->id);
    char **texts[] = {&d->destaddr, &d->keyword, &d->keywordin, &d->connectorname, &d->route,
                      &d->xusername};
    bool eof = false, cut = false;
    for (int field = 0; field < 9; field++) {
      if (!read_line(fp, l)) {
        eof = true;
        break;
      }
      if (l.empty() || l[0] != '!') {
        cut = true; // the record ends early; this line is consumed
        break;
      }
      const char *v = l.c_str() + 1;
      if (field == 0)
        d->created = (time_t)strtol(v, nullptr, 10);
      else if (field == 1)
        d->expires = (time_t)strtol(v, nullptr, 10);
      else if (field < 8)
        setstr(texts[field - 2], v);
      else
        d->flags = (int)strtol(v, nullptr, 10);
    }
    if (eof) {
      dlr_free(d);
      break;
    }
    if (!cut) {
      // Further '!' lines belong to this record; the first other line ends it.
      while (read_line(fp, l) && !l.empty() && l[0] == '!')
        ;
    }
    dlr_save(d);
  }
  fclose(fp);
  unlink(name->ptr);
}

/* ---- export ---------------------------------------------------------------------- */

namespace {

void export_one(FILE *fp, const dlr_t *d)
{
  vbuf_t b;
  vbuf_init0(&b);
  vbuf_append(&b, "<dlr>\n");
  persist_appendxml_string(&b, "id", d->id);
  persist_appendxml_int(&b, "status", d->status);
  persist_appendxml_int(&b, "flags", d->flags);
  persist_appendxml_time(&b, "created", d->created);
  persist_appendxml_time(&b, "expires", d->expires);
  persist_appendxml_time(&b, "expired", d->expired);
  persist_appendxml_time(&b, "submitted", d->submitted);
  persist_appendxml_time(&b, "donets", d->donets);
  persist_appendxml_string(&b, "sourceaddr", d->sourceaddr);
  persist_appendxml_vbuf(&b, "sourceaddrin", &d->sourceaddrin->address);
  persist_appendxml_int(&b, "sourceaddrton", d->sourceaddrin->ton);
  persist_appendxml_int(&b, "sourceaddrnpi", d->sourceaddrin->npi);
  persist_appendxml_string(&b, "destaddr", d->destaddr);
  persist_appendxml_vbuf(&b, "destaddrin", &d->destaddrin->address);
  persist_appendxml_int(&b, "destaddrton", d->destaddrin->ton);
  persist_appendxml_int(&b, "destaddrnpi", d->destaddrin->npi);
  persist_appendxml_string(&b, "keyword", d->keyword);
  persist_appendxml_string(&b, "keywordin", d->keywordin);
  persist_appendxml_string(&b, "connectorname", d->connectorname);
  persist_appendxml_string(&b, "route", d->route);
  persist_appendxml_string(&b, "xusername", d->xusername);
  persist_appendxml_string(&b, "dlraddress", d->dlraddress);
  persist_appendxml_string(&b, "dlrpid", d->dlrpid);
  persist_appendxml_string(&b, "pluginarg", d->pluginarg);
  vbuf_append(&b, "</dlr>\n");
  fwrite(b.ptr, 1, (size_t)b.len, fp);
  vbuf_freeptr(&b);
}

} // namespace

void dlr_export(FILE *fp)
{
  xlog(XF_DLR + XL_INFO, "%s: enter\n", __func__);
  if (fp != nullptr && ix != nullptr) {
    mutex_guard g(ix->busy_lock);
    for (auto &kv : ix->idmap)
      export_one(fp, kv.second);
  }
  xlog(XF_DLR + XL_INFO, "%s: done\n", __func__);
}
