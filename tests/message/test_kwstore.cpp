// The correlation store: keys with and without the source, completion of
// an entry by the next hop's id, queries and deletions by address pair,
// the entry limit, and the record handler the back ends call.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "conn_fixture.h"
#include "dlrtype.h"
#include "kwstore.h"
#include "kwstore_calls.h"
#include "queuetype.h"
#include "storage.h"

namespace {

// A back end in memory that behaves as the stores do: appends without an
// outgoing id, completes through the record handler with one.
struct Store {
  // Keyed by the text of the address key. The value holds the packed entries one behind the other,
  // in the order they were added.
  std::map<std::string, std::string> records;
  std::vector<std::string> deleted;
  // The limit applies per record; 0 and below mean no limit.
  int maxentries = -1;
};
Store *store = nullptr;


// Returns null for an unknown key. Otherwise the list is newly unpacked and the caller has to free
// it.
pbuf_t *f_get_entries(void *, const vbuf_t *key)
{
  auto it = store->records.find(vbuf_notnull(key));
  if (it == store->records.end())
    return nullptr;
  return storage_unpack_kwstore_entries(it->second.data(), (int)it->second.size(), key);
}

// An empty value deletes the record instead of storing an empty one; RecordHandlerRemovesOneOrAll
// depends on this.
int f_update_record(void *, const vbuf_t *key, const vbuf_t *value)
{
  if (value == nullptr || value->len == 0)
    store->records.erase(vbuf_notnull(key));
  else
    store->records[vbuf_notnull(key)] = std::string(value->ptr, value->len);
  return 0;
}

int f_add(kwentry_t *e, const char *s, const char *d, const char *kw_in, int usesource)
{
  // An outgoing id means the entry exists already and is to be completed, so the record handler
  // rewrites it in place and the limit below is not consulted.
  if (e->kw_out != nullptr) {
    kwstore_process_record(nullptr, PROCESS_UPDATE, &e->key, kw_in, e, nullptr);
    return 0;
  }
  std::string &rec = store->records[vbuf_notnull(&e->key)];
  if (store->maxentries > 0) {
    // Counted before packing, so a refusal leaves the record as it was: with a limit of 2 and two
    // entries stored, n is 2 and the third gets -1.
    pbuf_t *have = f_get_entries(nullptr, &e->key);
    int n = have != nullptr ? pbuf_size(have) : 0;
    pbuf_free(have);
    if (n >= store->maxentries)
      return -1;
  }
  (void)s;
  (void)d;
  (void)usesource;
  vbuf_t v;
  vbuf_init0(&v);
  storage_pack_kwentry(&v, e);
  // Packed entries can simply follow one another, so adding does not need to unpack what is there.
  rec.append(v.ptr, v.len);
  vbuf_freeptr(&v);
  return 0;
}

// Builds the key in the same way as for storing, with or without the source, then lets the record
// handler pick the entries. The result stays null if the handler finds none.
pbuf_t *f_get(const char *s, const char *d, const char *kw_in, int usesource)
{
  vbuf_t k;
  vbuf_init0(&k);
  kwstore_build_key(&k, s, d, usesource);
  pbuf_t *found = nullptr;
  kwstore_process_record(nullptr, PROCESS_GET, &k, kw_in, nullptr, &found);
  vbuf_freeptr(&k);
  return found;
}

int f_remove(const char *, const char *, const char *, int) { return 0; }
void f_delete_qe(connectorchild_t *, const char *id) { store->deleted.push_back(id); }

// Filled by position, so the order must be that of the members of kwstore_calls_t.
const kwstore_calls_t kCalls = {f_add, f_get, f_get_entries, f_update_record, f_remove,
                                f_delete_qe};

// Two connections that differ in protocol share one store, so a test can compare the keys they
// produce.
class Kwstore : public ::testing::Test {
protected:
  void SetUp() override
  {
    store = &s;
    kwstore_set_calls(&kCalls);
    ucp.c.protocol = PROTOCOL_UCP;
    cimd.c.protocol = PROTOCOL_CIMD2;
  }
  void TearDown() override
  {
    kwstore_set_calls(nullptr);
    store = nullptr;
    // The entries are kept until here because a test passes the same one to kwstore_add twice,
    // once to add it and once to complete it.
    for (QE *qe : qes)
      qe_free2(qe, 0);
  }
  // A null address leaves its option out. The entry stays with the fixture, so tests must not free
  // it.
  QE *message(const char *id, const char *kw_in, const char *src = "4470",
              const char *dst = "4471")
  {
    QE *qe = qe_create();
    qe_setid(qe, 0, id);
    if (src != nullptr)
      qe_option_replace(qe, YRP_KEY_ORIGSOURCEADDR, src);
    if (dst != nullptr)
      qe_option_replace(qe, YRP_KEY_ORIGDESTADDR, dst);
    qe_option_replace(qe, YRP_KEY_MESSAGEIDIN, kw_in);
    qe_option_replaceint(qe, YRP_KEY_DLR, 1);
    qes.push_back(qe);
    return qe;
  }
  static std::vector<std::string> strings(pbuf_t *p)
  {
    std::vector<std::string> v;
    for (int i = 0; p != nullptr && i < pbuf_size(p); i++)
      v.push_back(static_cast<const char *>(pbuf_getat(p, i)));
    return v;
  }

  Store s;
  TestConn ucp{"ucp"};
  TestConn cimd{"cimd"};
  std::vector<QE *> qes;
};

TEST_F(Kwstore, KeyHasTheSourceExceptForCimd2)
{
  // Both messages have the same addresses and incoming id; only the protocol makes one key
  // "4470-4471" and the other "4471".
  EXPECT_EQ(kwstore_add(&ucp.cc, message("1", "17"), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(kwstore_add(&cimd.cc, message("2", "17"), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(s.records.count("4470-4471"), 1u);
  EXPECT_EQ(s.records.count("4471"), 1u);
  EXPECT_EQ(s.records.size(), 2u);
}

TEST_F(Kwstore, MissingAddressesRecordNothingAndDoNotMark)
{
  QE *nodest = message("3", "17", "4470", nullptr);
  EXPECT_EQ(kwstore_add(&ucp.cc, nodest, nullptr, nullptr, nullptr), -1);
  // The flag stays clear because no entry was attempted, unlike with an entry refused by the
  // limit.
  EXPECT_EQ(nodest->flags & QE_FLAG_KWSTORE, 0);
  QE *nosource = message("4", "17", nullptr, "4471");
  EXPECT_EQ(kwstore_add(&ucp.cc, nosource, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(kwstore_add(&cimd.cc, nosource, nullptr, nullptr, nullptr), 0); // no source needed
  EXPECT_EQ(s.records.count("4471"), 1u);
}

TEST_F(Kwstore, CompletionReplacesTheEntryAndQueriesTellHereFromForwarded)
{
  QE *a = message("100", "17");
  QE *b = message("101", "18");
  ASSERT_EQ(kwstore_add(&ucp.cc, a, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(kwstore_add(&ucp.cc, b, nullptr, nullptr, nullptr), 0);
  // The next hop accepted message 100 under its id 99.
  ASSERT_EQ(kwstore_add(nullptr, a, "S", "D", "99"), 0);

  // The completion named the next hop's addresses "S" and "D", yet the message is found under 4470
  // and 4471: the record is located by the entry's original addresses.
  pbuf_t *fwd = nullptr;
  pbuf_t *here = kwstore_query(&ucp.cc, "4470", "4471", nullptr, &fwd, 0);
  EXPECT_EQ(strings(here), std::vector<std::string>({"18"}));
  ASSERT_EQ(pbuf_size(fwd), 1);
  auto *info = static_cast<dlr_messageinfo_t *>(pbuf_getat(fwd, 0));
  // The id is the sender's own, the keyword is the next hop's, and qeid_s is the id in the queue.
  EXPECT_STREQ(info->id, "17");
  EXPECT_STREQ(info->keyword, "99");
  EXPECT_STREQ(info->qeid_s, "100");
  pbuf_free(here);
  pbuf_free(fwd);

  // By incoming id only that message; with deleteit the queued one goes.
  here = kwstore_query(&ucp.cc, "4470", "4471", "18", nullptr, 1);
  EXPECT_EQ(strings(here), std::vector<std::string>({"18"}));
  // Deletion goes by queue id, so incoming id "18" leads to "101".
  EXPECT_EQ(s.deleted, std::vector<std::string>({"101"}));
  pbuf_free(here);
}

TEST_F(Kwstore, RefusedEntryIsMarkedAndItsCompletionSkipped)
{
  s.maxentries = 2;
  ASSERT_EQ(kwstore_add(&ucp.cc, message("1", "a"), nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(kwstore_add(&ucp.cc, message("2", "b"), nullptr, nullptr, nullptr), 0);
  QE *third = message("3", "c");
  EXPECT_EQ(kwstore_add(&ucp.cc, third, nullptr, nullptr, nullptr), -1);
  // The mark is set even though the entry was refused. The completion that follows fails as well,
  // and the record keeps just "a" and "b".
  EXPECT_NE(third->flags & QE_FLAG_KWSTORE, 0);
  EXPECT_EQ(kwstore_add(nullptr, third, "S", "D", "99"), -1);
  pbuf_t *here = kwstore_query(&ucp.cc, "4470", "4471", nullptr, nullptr, 0);
  EXPECT_EQ(strings(here), std::vector<std::string>({"a", "b"}));
  pbuf_free(here);
}

TEST_F(Kwstore, RecordHandlerRemovesOneOrAll)
{
  for (const char *id : {"1", "2", "3"})
    ASSERT_EQ(kwstore_add(&ucp.cc, message(id, id), nullptr, nullptr, nullptr), 0);
  vbuf_t key;
  vbuf_init0(&key);
  vbuf_append(&key, "4470-4471");
  // The result tells whether an entry was removed: 1 the first time, 0 when the same id is no
  // longer there.
  EXPECT_EQ(kwstore_process_record(nullptr, PROCESS_REMOVE, &key, "2", nullptr, nullptr), 1);
  EXPECT_EQ(kwstore_process_record(nullptr, PROCESS_REMOVE, &key, "2", nullptr, nullptr), 0);
  pbuf_t *left = nullptr;
  kwstore_process_record(nullptr, PROCESS_GET, &key, nullptr, nullptr, &left);
  ASSERT_EQ(pbuf_size(left), 2);
  // Entries "1" and "3" are left in their old order, so "3" has moved up to index 1.
  EXPECT_STREQ(static_cast<kwentry_t *>(pbuf_getat(left, 1))->kw, "3");
  pbuf_free(left);
  // Without an incoming id every entry of the record is removed.
  kwstore_process_record(nullptr, PROCESS_REMOVE, &key, nullptr, nullptr, nullptr);
  EXPECT_EQ(s.records.count("4470-4471"), 0u); // an empty record is deleted
  vbuf_freeptr(&key);
}

} // namespace
