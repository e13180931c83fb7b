/*
 * merge_in.cpp - incoming reassembly: a connector with MERGE_IN accepts
 * the parts of a concatenated message one by one, answers each at once
 * with an id of its own, and passes on one merged message when every part
 * has arrived.
 *
 * A connector's sets live in `merge_in_entries` under `merge_in_lock`,
 * keyed like the outgoing reassembly (source/destination/reference/count).
 * So that a restart loses nothing, every part is also written to the
 * LevelDB database "merge" under its message id until its set is merged
 * or given up; the record is deleted when the set is released. One worker
 * thread completes sets and gives up those that waited longer than
 * MERGE_EXPIRES seconds; their parts then travel on one by one.
 *
 * `merge_in_lock` is held while sets are checked, never while entries are
 * routed or enqueued. The worker holds no lock while it waits.
 */
#include <uuid/uuid.h>

#include <cstring>
#include <string>
#include <vector>
#include <utility>

#include "queues.h"
#include "registry/registry.h"
#include "intake/intake.h"
#include "credits.h"
#include "dlrtype.h"
#include "dynconf3.h"
#include "ldb.h"
#include "listtype.h"
#include "qe_db.h"
#include "queuetype.h"
#include "quzd.h"
#include "scoped.h"
#include "threadtype.h"
#include "udh.h"
#include "xlog.h"
#include "xtime.h"

namespace {

ldb_t *merge_db = nullptr;
mutex_t *state_lock = nullptr;
int worker_state = KJOTHREADSTATE_DEAD;
list_t *wait_list = nullptr;

void delete_record(const char *id)
{
  if (merge_db != nullptr && id != nullptr && id[0] != '\0')
    ldb_update_record2(merge_db, id, (int)strlen(id), nullptr);
}

// The writer handed to the record packer: the packed entry goes to the
// "merge" database under the entry's id.
int write_part(connector_t *, QE *qe, vbuf_t *packed)
{
  if (merge_db == nullptr)
    return -1;
  const char *id = qe_id_s(qe);
  return ldb_update_record2(merge_db, id, (int)strlen(id), packed);
}

bool is_gone(connector_t *c)
{
  return (connector_getflags(c, 1) & CONNF2_GONE) != 0;
}

// Routes and queues entries passed on by the reassembly (merged messages
// and parts travelling alone) on behalf of cc; each is taken over.
void pass_on(connectorchild_t *cc, pbuf_t *to_receive);

} // namespace

/* ---- records ---------------------------------------------------------------- */

merge_in_qe_and_id_t *merge_in_qe_and_id_create(QE *qe)
{
  auto *part = static_cast<merge_in_qe_and_id_t *>(kjo_calloc(1, sizeof(merge_in_qe_and_id_t)));
  part->qe = qe;
  snprintf(part->id, sizeof part->id, "%s", qe_id_s(qe));
  return part;
}

void merge_in_qe_and_id_free(void *p)
{
  auto *part = static_cast<merge_in_qe_and_id_t *>(p);
  if (part == nullptr)
    return;
  // Its set is released: the stored record goes, and a part still held
  // with it.
  delete_record(part->id);
  qe_free2(part->qe, 0);
  kjo_free(part);
}

merge_in_info_t *merge_in_info_create(int n, time_t expires)
{
  auto *info = static_cast<merge_in_info_t *>(kjo_calloc(1, sizeof(merge_in_info_t)));
  info->expires = expires;
  info->concatmax = n;
  vbuf_init0(&info->key);
  pbuf_init(&info->parts, n, 0, merge_in_qe_and_id_free);
  for (int i = 0; i < n; i++)
    pbuf_append(&info->parts, nullptr);
  return info;
}

void merge_in_info_free(void *p)
{
  auto *info = static_cast<merge_in_info_t *>(p);
  if (info == nullptr)
    return;
  pbuf_destroy(&info->parts);
  vbuf_freeptr(&info->key);
  kjo_free(info);
}

int merge_in_match_key(void *info, const void *key)
{
  return vbuf_compare(&static_cast<const merge_in_info_t *>(info)->key,
                      static_cast<const vbuf_t *>(key)) == 0;
}

/* ---- adding a part ------------------------------------------------------------ */

int merge_store(connector_t *connector, QE *qe, vbuf_t *packed)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: store message `%s' idin `%s' smscid `%s'\n", __func__, qe_id_s(qe),
       qe_option_get(qe, YRP_KEY_MESSAGEIDIN) != nullptr ? qe_option_get(qe, YRP_KEY_MESSAGEIDIN) : "",
       qe_option_get(qe, YRP_KEY_SMSCID) != nullptr ? qe_option_get(qe, YRP_KEY_SMSCID) : "");
  return qe_db_pack_and_store(connector, qe, packed, write_part);
}

void merge_add_part(connectorchild_t *cc, QE *qe, time_t now)
{
  if (cc == nullptr || cc->connector == nullptr || qe == nullptr)
    return;
  connector_t *c = cc->connector;
  if (qe->udh == nullptr || qe->udh->concatmax <= 0 || qe->udh->concatseq <= 0 ||
      qe->udh->concatseq > qe->udh->concatmax) {
    // Never taken for reassembly (merge_in_add refuses such parts); one
    // stored by an older run is passed on by itself.
    delete_record(qe_id_s(qe));
    pbuf_t *alone = pbuf_create(1, 0, PBUF_NOFREE);
    pbuf_append(alone, qe);
    pass_on(cc, alone);
    pbuf_free(alone);
    return;
  }
  stack_vbuf<128> key;
  connector_build_mergekey(cc, qe, key);
  QE *replaced = nullptr;
  char replaced_id[40] = "";
  {
    mutex_guard hold(c->merge_in_lock);
    if (c->merge_in_entries == nullptr)
      c->merge_in_entries = pbuf_create(10, 0, merge_in_info_free);
    auto *info = static_cast<merge_in_info_t *>(
        pbuf_find(c->merge_in_entries, merge_in_match_key, static_cast<const vbuf_t *>(key)));
    if (info == nullptr) {
      int expires = (int)dynconf3_get_long_value(nullptr, CONF_MERGE_EXPIRES, 10);
      info = merge_in_info_create(qe->udh->concatmax, now + expires);
      vbuf_appendbuf(&info->key, key);
      pbuf_append(c->merge_in_entries, info);
      CCLOG(cc, XL_DEBUG, "new set `%s' of %d parts expires at %ld", key.c_str(), info->concatmax,
            (long)info->expires);
    }
    int slot = qe->udh->concatseq - 1;
    auto *old = static_cast<merge_in_qe_and_id_t *>(pbuf_getat(&info->parts, slot));
    if (old != nullptr) {
      // Emptied first: the slot's release then frees only the record.
      replaced = old->qe;
      old->qe = nullptr;
      snprintf(replaced_id, sizeof replaced_id, "%s", old->id);
      old->id[0] = '\0';
    }
    pbuf_putat(&info->parts, slot, merge_in_qe_and_id_create(qe));
  }
  if (replaced != nullptr || replaced_id[0] != '\0') {
    CCLOG(cc, XL_DEBUG, "part %d repeated, `%s' replaces `%s'", qe->udh->concatseq, qe_id_s(qe), replaced_id);
    // The same id (a restored part) keeps its record.
    if (strcmp(replaced_id, qe_id_s(qe)) != 0)
      delete_record(replaced_id);
    qe_free2(replaced, 0);
  }
  merge_connector(c, now);
}

int merge_in_add(connectorthread_t *ct, QE *qe, char *idbuf)
{
  if (ct == nullptr || qe == nullptr)
    return 0;
  connectorchild_t *cc = ct->cc;
  if (qe->udh == nullptr || qe->udh->concatmax < 2 || qe->udh->concatseq <= 0)
    return 0;
  if (qe->udh->concatseq > qe->udh->concatmax) {
    // Such a part could never complete its set: it goes through the
    // ordinary intake by itself instead of being answered and lost.
    CCLOG(cc, XL_INFO, "part %d of %d is beyond its part count, passed on alone", qe->udh->concatseq,
          qe->udh->concatmax);
    return 0;
  }
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  if (c == nullptr || (connector_getflags(c, 2) & CONNF3_MERGE_IN) == 0)
    return 0;
  if (qe_db_getid(qe) != 0)
    return 0;
  // A part the user's balance does not cover is not kept: the ordinary
  // intake then refuses it.
  if (access_charge(cc) != 0)
    return 0;
  uuid_t uu;
  uuid_generate_random(uu);
  uuid_unparse_lower(uu, idbuf);
  CCLOG(cc, XL_DEBUG, "qe `%s' gets idin `%s'", qe_id_s(qe), idbuf);
  qe_option_replace(qe, YRP_KEY_MESSAGEIDIN, idbuf);
  connector_should_create_dlr(cc, qe);
  stack_vbuf<1024> packed;
  if (merge_store(c, qe, packed) != 0)
    CCLOG(cc, XL_ERROR, "could not store part `%s'; it is kept in memory only", qe_id_s(qe));
  merge_add_part(cc, qe, ct->now.tv_sec);
  return 1;
}

/* ---- completing and giving up sets ------------------------------------------ */

int merge_check_parts(connectorchild_t *cc, merge_in_info_t *info, time_t now, pbuf_t *to_receive)
{
  bool complete = true;
  for (int i = 0; i < info->concatmax; i++) {
    auto *part = static_cast<merge_in_qe_and_id_t *>(pbuf_getat(&info->parts, i));
    if (part == nullptr || part->qe == nullptr) {
      complete = false;
      break;
    }
  }
  if (!complete) {
    if (info->expires >= now)
      return 0;
    CCLOG(cc, XL_INFO, "set `%s' given up, its parts are passed on one by one", vbuf_notnull(&info->key));
    for (int i = 0; i < info->concatmax; i++) {
      auto *part = static_cast<merge_in_qe_and_id_t *>(pbuf_getat(&info->parts, i));
      if (part != nullptr && part->qe != nullptr) {
        pbuf_append(to_receive, part->qe);
        part->qe = nullptr;
      }
    }
    return 1;
  }

  QE *first = static_cast<merge_in_qe_and_id_t *>(pbuf_getat(&info->parts, 0))->qe;
  QE *merged = connector_createqe(cc);
  if (merged == nullptr)
    merged = qe_create_at(now);
  qe_foreach_option(first, connector_copyfrompart, merged);
  qe_option_delete(merged, YRP_KEY_MESSAGEIDIN);
  qe_option_delete(merged, YRP_KEY_ORIGINAL_UDH);
  qe_set_merged_parts(merged, pbuf_create(info->concatmax, 0, PBUF_NOFREE));
  stack_vbuf<4096> body;
  for (int i = 0; i < info->concatmax; i++) {
    auto *part = static_cast<merge_in_qe_and_id_t *>(pbuf_getat(&info->parts, i));
    QE *p = part->qe;
    part->qe = nullptr; // travels on inside the merged entry
    p->flags |= QE_FLAG_MERGED_PART;
    pbuf_append(qe_merged_parts(merged), p);
    int len = 0;
    const char *text = qe_get_message(p, &len, nullptr);
    if (text != nullptr)
      vbuf_append2(body, text, len);
    CCLOG(cc, XL_DEBUG, "qe `%s' gets qe `%s' as part %d", qe_id_s(merged), qe_id_s(p), i + 1);
    qe_option_add(merged, YRP_KEY_PART_ID, part->id);
    int request = qe_option_getint(p, YRP_KEY_DLR, 0);
    if (request > 0) {
      merged->wants_dlr |= request;
      dlr_add(cc, p, request);
    }
  }
  qe_option_replace2(merged, YRP_KEY_MESSAGE, body.c_str(), body->len);
  if (merged->udh != nullptr) {
    merged->udh->concatmax = -1;
    merged->udh->concatseq = -1;
    merged->udh->concatref = -1;
  }
  pbuf_append(to_receive, merged);
  return 1;
}

namespace {

} // namespace

void merge_save_part_id(yrp_option_t *option, void *list)
{
  if (option == nullptr || option->key != YRP_KEY_PART_ID)
    return;
  const char *id = yrp_option_get(option);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: part %s\n", __func__, id != nullptr ? id : "");
  static_cast<std::vector<std::string> *>(list)->push_back(id != nullptr ? id : "");
}

void merge_connector(connector_t *connector, time_t now)
{
  if (connector == nullptr)
    return;
  connectorchild_t *cc = connector_getdummychild(connector);
  pbuf_t *to_receive = pbuf_create(4, 0, PBUF_NOFREE);
  {
    mutex_guard hold(connector->merge_in_lock);
    pbuf_t *sets = connector->merge_in_entries;
    for (int i = 0; sets != nullptr && i < pbuf_size(sets);) {
      auto *info = static_cast<merge_in_info_t *>(pbuf_getat(sets, i));
      if (info != nullptr && merge_check_parts(cc, info, now, to_receive)) {
        pbuf_remove(sets, info); // releases the set and its records
        continue;
      }
      i++;
    }
  }
  pass_on(cc, to_receive);
  pbuf_free(to_receive);
}

namespace {

void pass_on(connectorchild_t *cc, pbuf_t *to_receive)
{
  for (int i = 0; i < pbuf_size(to_receive); i++) {
    auto *qe = static_cast<QE *>(pbuf_getat(to_receive, i));
    std::string source = qe_option_get(qe, YRP_KEY_SOURCEADDR) != nullptr ? qe_option_get(qe, YRP_KEY_SOURCEADDR) : "";
    std::string dest = qe_option_get(qe, YRP_KEY_DESTADDR) != nullptr ? qe_option_get(qe, YRP_KEY_DESTADDR) : "";
    std::vector<std::string> part_ids;
    qe_foreach_keyed_option(qe, YRP_KEY_PART_ID, merge_save_part_id, &part_ids);
    int wants = qe->wants_dlr;
    int error = 0;
    connector_t *route = connector_xroute2(cc, qe, 1, &error);
    int rc;
    qeid_t id{};
    if (route != nullptr) {
      rc = connector_addqe_and_log(cc, route, qe, 1, &id); // takes it over
    } else {
      rc = ADDQE_NOROUTE;
      engine_calls.connector_terminateqe(cc, qe, CONNECTOR_EVENT_RECEIVE, 0, YRP_STATUS_REJECTED, rc);
    }
    CCLOG(cc, XL_DEBUG, "inserted merged message at %p which got rc %d and id `%s'", static_cast<void *>(qe),
          rc, id.s);
    if (rc == 0 || wants <= 0)
      continue;
    // A rejected message: each submitter that asked gets a report.
    for (const std::string &part : part_ids) {
      dlrinfo_t *info = dlrinfo_create();
      if (info == nullptr)
        continue;
      info->status = YRP_STATUS_REJECTED;
      vbuf_init(&info->err);
      vbuf_appendint(&info->err, rc);
      vbuf_init(&info->part_id);
      vbuf_append(&info->part_id, part.c_str());
      dlr_extract_and_send(cc, source.c_str(), dest.c_str(), info, nullptr);
    }
  }
}

} // namespace

/* ---- the worker, start-up and shutdown ---------------------------------------- */

namespace {

int merge_worker(void *, kjothread_t *)
{
  // Start only when the server start-up has finished.
  mutex_lock(startlock);
  mutex_unlock(startlock);
  xlog(XF_GENERAL + XL_DEBUG, "%s: started\n", __func__);
  {
    // A stop requested before the worker ran is kept.
    mutex_guard hold(state_lock);
    worker_state = (worker_state & KJOTHREADSTATE_STOP) | KJOTHREADSTATE_IDLE;
  }
  for (;;) {
    {
      mutex_guard hold(state_lock);
      if ((worker_state & KJOTHREADSTATE_STOP) != 0)
        break;
    }
    time_t now = xgetsecs2(__func__);
    pbuf_t *all = connectors_snapshot();
    for (int i = 0; i < pbuf_size(all); i++) {
      auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
      if (!is_gone(c))
        merge_connector(c, now);
    }
    pbuf_free(all);
    list_timedwait(wait_list, 1000);
  }
  mutex_guard hold(state_lock);
  worker_state = KJOTHREADSTATE_DEAD;
  return 0;
}

struct load_arg_t {
  time_t now;
  pbuf_t *deathrow;
  // Parts found by the walk, added once it is over: adding one may complete
  // a set and delete its records, which must not happen under the walk's
  // hold on the store.
  std::vector<std::pair<connector_t *, QE *>> found;
};

int merge_load_unpacked(QE *qe, const char *connectorname, void *arg)
{
  auto *load = static_cast<load_arg_t *>(arg);
  connector_t *c = connector_getbyname(connectorname);
  if (c == nullptr) {
    xlog(XF_GENERAL + XL_WARNING, "%s: can't find connector `%s'\n", __func__,
         connectorname != nullptr ? connectorname : "");
    pbuf_append(load->deathrow, merge_in_qe_and_id_create(qe));
    return 0;
  }
  load->found.emplace_back(c, qe);
  return 0;
}

int merge_load_one(const char *key, int keylen, const char *value, int valuelen, time_t now, void *arg)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: loading part `%.*s'\n", __func__, keylen, key);
  qe_db_add_from_data(key, keylen, value, valuelen, now, merge_load_unpacked, arg, 0);
  return 0;
}

} // namespace

void merge_in_init(void)
{
  if (merge_db == nullptr)
    merge_db = ldb_open("merge");
  if (merge_db != nullptr) {
    load_arg_t load{xgetsecs2(__func__), pbuf_create(4, 0, merge_in_qe_and_id_free), {}};
    ldb_foreach(merge_db, merge_load_one, &load);
    for (auto &[c, qe] : load.found)
      merge_add_part(connector_getdummychild(c), qe, load.now);
    pbuf_free(load.deathrow); // deletes their records
  }
  if (state_lock == nullptr)
    state_lock = mutex_create2(__func__);
  if (wait_list == nullptr)
    wait_list = list_create2(LISTTYPE_LL, nullptr, nullptr, __func__);
  {
    mutex_guard hold(state_lock);
    worker_state = KJOTHREADSTATE_NULL;
  }
  if (kjothread_create(merge_worker, nullptr) != 0) {
    xlog(XF_GENERAL + XL_ERROR, "%s: could not start the merge worker\n", __func__);
    mutex_guard hold(state_lock);
    worker_state = KJOTHREADSTATE_DEAD;
  }
}

void merge_in_shutdown(void)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter\n", __func__);
  if (state_lock == nullptr)
    return;
  {
    mutex_guard hold(state_lock);
    if (worker_state == KJOTHREADSTATE_DEAD)
      return;
  }
  thread_stopone(state_lock, &worker_state, wait_list);
}

int merge_in_stored_parts(void)
{
  if (merge_db == nullptr)
    return 0;
  return ldb_foreach(merge_db, [](const char *, int, const char *, int, time_t, void *) { return 0; },
                     nullptr);
}

void merge_in_cleanup(void)
{
  list_destroy(wait_list);
  wait_list = nullptr;
  mutex_destroy(state_lock);
  state_lock = nullptr;
  ldb_close(merge_db);
  merge_db = nullptr;
}
