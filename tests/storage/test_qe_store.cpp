// Queue entries in the stores: the record bytes, round trips of every
// option type, refused records, entries never to be stored, every back end
// across a restart of the process, a damaged record, and migration of an
// old Tokyo Cabinet file into LevelDB.
#include <gtest/gtest.h>

#include "child_run.h"
#include "ldb.h"
#include "qe_db.h"
#include "qeinfo.h"
#include "queuetype.h"
#include "storage.h"
#include "store_fixture.h"
#include "tcdriver.h"
#include "text_cat.h"

#include <fstream>
#include <map>
#include <string>
#include <sys/wait.h>
#include <vector>

using storetest::Buf;
using storetest::hex;
using storetest::unhex_string;
using storetest::SpoolTest;

namespace {

std::string record_of(QE *qe, const char *name = "")
{
  Buf b;
  vbuf_append(&b, name);
  vbuf_appendbyte(&b, '\0');
  storage_pack_qe(&b, qe);
  return b.str();
}

// Entries handed over by a load, by id, with their connector names.
struct Loaded {
  std::map<std::string, QE *> entries;
  std::map<std::string, std::string> names;
  ~Loaded()
  {
    for (auto &e : entries)
      qe_free0(e.second);
  }
};

int take(QE *qe, const char *connectorname, void *arg)
{
  auto *l = static_cast<Loaded *>(arg);
  l->names[qe_id_s(qe)] = connectorname;
  l->entries[qe_id_s(qe)] = qe;
  return 0;
}

QE *make_entry(const char *id, const char *dest = "4915112345")
{
  QE *qe = qe_create_at(1700000000);
  qe_option_add(qe, YRP_KEY_ID, id);
  qe_option_add(qe, YRP_KEY_DESTADDR, dest);
  qe_option_add(qe, YRP_KEY_MESSAGE, "hello world");
  return qe;
}

} // namespace

TEST(StorageQe, ByteExactRecordOfANewEntry)
{
  QE *qe = qe_create_at(1700000000);
  qe_option_add(qe, YRP_KEY_ID, "123");
  qe_option_add(qe, YRP_KEY_DESTADDR, "49");
  std::string bytes = record_of(qe);
  EXPECT_EQ(hex(bytes.data(), bytes.size()), "00"
                                             "00000000"
                                             "0801020000003439"
                                             "190001000000"
                                             "3d0008000000"
                                             "760003000000");
  qe_free0(qe);
}

// Every item of the fixed walk set at once, and two list options: the
// order and the encoding of each item are part of every stored record.
TEST(StorageQe, ByteExactRecordOfAnEntryWithEveryFixedItem)
{
  QE *qe = qe_create_at(1700000000);
  qe_option_add(qe, YRP_KEY_ID, "42");
  for (int key : {YRP_KEY_SOURCEADDR, YRP_KEY_SOURCESUBADDRESS, YRP_KEY_DESTADDR,
                  YRP_KEY_MESSAGE, YRP_KEY_USERNAME, YRP_KEY_ROUTE, YRP_KEY_CONNECTOR,
                  YRP_KEY_SMSCID, YRP_KEY_ORIGSOURCEADDR, YRP_KEY_ORIGDESTADDR, YRP_KEY_CHARGE,
                  YRP_KEY_CHARGE_COST, YRP_KEY_CHARGE_RESELLER, YRP_KEY_REMOTEIP,
                  YRP_KEY_XUSERNAME})
    qe_option_add(qe, key, quztest::cat("v", key).c_str());
  for (int key : {YRP_KEY_SOURCEADDRTON, YRP_KEY_SOURCEADDRNPI, YRP_KEY_DESTADDRTON,
                  YRP_KEY_DESTADDRNPI, YRP_KEY_VP, YRP_KEY_DLR, YRP_KEY_MSGTYPE, YRP_KEY_MSGCLASS,
                  YRP_KEY_CHARCODE, YRP_KEY_SMSCOP, YRP_KEY_MESSAGEMODE, YRP_KEY_STATUS,
                  YRP_KEY_STARTSECS, YRP_KEY_STARTMSECS, YRP_KEY_ENDSECS, YRP_KEY_ENDMSECS,
                  YRP_KEY_DCS, YRP_KEY_QPRIORITY, YRP_KEY_PDUSEQMAX, YRP_KEY_DELTIME,
                  YRP_KEY_INSTANCE})
    qe_option_addint(qe, key, 1000 + key);
  qe_option_addint(qe, YRP_KEY_PRIORITY, YRP_PRIORITY_HIGH);
  qe_option_addint(qe, YRP_KEY_DESTPORT, 2948);
  qe_option_addint(qe, YRP_KEY_SOURCEPORT, 9200);
  qe_option_add(qe, YRP_KEY_SUBJECT, "list");
  std::string bytes = record_of(qe, "c");
  // The connector name and the status word; then the fixed items in walk
  // order (ID is the record's key, not part of it); the list options last
  // (DELTIME, INSTANCE, SUBJECT).
  EXPECT_EQ(hex(bytes.data(), bytes.size()),
          "6300"
          "00000000"
          "0201020000007632" "0300eb030000" "0400ec030000" "0501020000007635" "0801020000007638"
          "0900f1030000" "0a00f2030000" "0e01070000000605040b8423f0" "100103000000763136"
          "1200fa030000" "1300fb030000" "160103000000763232" "190001040000" "1b0003040000"
          "1c0004040000" "200001000000" "220103000000763334" "24000c040000" "260103000000763338"
          "2a0012040000" "3b0103000000763539" "3d0025040000" "400103000000763634" "5d0045040000"
          "5e0046040000" "5f024704000000000000" "600048040000" "710059040000" "76005e040000"
          "77010400000076313139" "85006d040000" "86010400000076313334" "87010400000076313335"
          "bf010400000076313931" "c0010400000076313932" "c9010400000076323031" "1400fc030000"
          "5b0043040000" "6f01040000006c697374");

  QE *back = qe_db_unpack_qe(bytes.data(), (int)bytes.size(), 1700000000, nullptr);
  ASSERT_NE(back, nullptr);
  qe_option_add(back, YRP_KEY_ID, "42");
  EXPECT_EQ(record_of(back, "c"), bytes);
  qe_free0(back);
  qe_free0(qe);
}

TEST(StorageQe, RoundTripOfEveryOptionType)
{
  QE *qe = make_entry("77");
  qe_option_addint64(qe, YRP_KEY_ORIGID, 5000000000LL);
  qe_option_addint64(qe, YRP_KEY_BILLINGID, 12);
  qe_option_addtime(qe, YRP_KEY_SCTS, 1600000000);
  qe_option_addint(qe, YRP_KEY_VP, 3600);
  qe_option_add(qe, YRP_KEY_MESSAGE_NOT_PERSISTED, "secret");
  qe_option_add(qe, YRP_KEY_MESSAGEIDIN, "stored-in");
  std::string first = record_of(qe, "smsc1");
  EXPECT_EQ(first.find("secret"), std::string::npos);

  Buf name;
  QE *back = qe_db_unpack_qe(first.data(), (int)first.size(), 1700000001, &name);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(name.str(), "smsc1");
  EXPECT_EQ(qe_option_getint64(back, YRP_KEY_ORIGID, 0), 5000000000LL);
  EXPECT_EQ(qe_option_gettype(back, YRP_KEY_ORIGID), YRP_TYPE_INT64);
  EXPECT_EQ(qe_option_gettype(back, YRP_KEY_BILLINGID), YRP_TYPE_INT) << "fits in 32 bits";
  EXPECT_EQ(qe_option_gettime(back, YRP_KEY_SCTS, 0), 1600000000);
  EXPECT_EQ(qe_option_getint(back, YRP_KEY_VP, 0), 3600);
  EXPECT_STREQ(qe_option_get(back, YRP_KEY_DESTADDR), "4915112345");
  qe_option_add(back, YRP_KEY_ID, "77");
  EXPECT_EQ(record_of(back, "smsc1"), first);
  qe_free0(back);
  qe_free0(qe);
}

TEST(StorageQe, StoredMessageIdInReplacesTheEntrysOwn)
{
  QE *qe = make_entry("5");
  qe_option_add(qe, YRP_KEY_MESSAGEIDIN, "from-store");
  std::string bytes = record_of(qe);
  QE *back = qe_create_at(1);
  qe_option_add(back, YRP_KEY_MESSAGEIDIN, "own");
  ASSERT_EQ(qe_unpack_options(back, bytes.data() + 5, (int)bytes.size() - 5), 0);
  EXPECT_STREQ(qe_option_get(back, YRP_KEY_MESSAGEIDIN), "from-store");
  qe_free0(back);
  qe_free0(qe);
}

// The header numbers of a stored entry: storing, reloading and storing
// again writes the same header, and every valid element survives.
TEST(StorageQe, TheHeaderSurvivesStoreReloadAndStoreAgain)
{
  struct {
    const char *options;
    const char *udh; // as written after the reload
  } cases[] = {
      // Reference and count but no part number, and a port: the ports stay.
      {"63 00 00000000 49 00 05000000 4b 00 02000000 0c 00 50000000", "06050400500000"},
      // A single-part concatenation element stays through two reloads.
      {"63 00 00000000 49 00 05000000 4b 00 01000000 4a 00 01000000", "050003050101"},
      {"0e 01 06000000 050003050101", "050003050101"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options);
    std::string options = unhex_string(c.options);
    std::string records[3];
    QE *qe = qe_create_at(1);
    ASSERT_EQ(qe_unpack_options(qe, options.data(), (int)options.size()), 0);
    for (std::string &record : records) {
      Buf b;
      storage_pack_qe(&b, qe);
      record = b.str();
      qe_free0(qe);
      qe = qe_create_at(1);
      ASSERT_EQ(qe_unpack_options(qe, record.data() + 4, (int)record.size() - 4), 0);
    }
    EXPECT_EQ(records[1], records[0]);
    EXPECT_EQ(records[2], records[0]);
    Buf udh;
    udh_generate(qe->udh, &udh);
    EXPECT_EQ(hex(udh.v), storetest::hex(unhex_string(c.udh).data(), unhex_string(c.udh).size()));
    qe_free0(qe);
  }
}

TEST(StorageQe, ShortAndCutRecordsAreRefused)
{
  QE *qe = make_entry("9");
  std::string full = record_of(qe, "c");
  qe_free0(qe);
  // Name "c", the NUL and the status word take 6 bytes: fewer are refused;
  // every other cut must either be refused or end between two options.
  for (size_t len = 0; len <= full.size(); len++) {
    std::unique_ptr<char[]> block(new char[len + 1]);
    memcpy(block.get(), full.data(), len);
    QE *back = qe_db_unpack_qe(block.get(), (int)len, 1, nullptr);
    if (len < 6 || len == full.size() - 1) {
      EXPECT_EQ(back, nullptr) << len;
    }
    if (len == 6 || len == full.size()) {
      EXPECT_NE(back, nullptr) << len;
    }
    qe_free0(back);
  }
  EXPECT_EQ(qe_db_unpack_qe("abc", 3, 1, nullptr), nullptr) << "no NUL";
}

TEST(StorageQeInfo, RecordAndRoundTrip)
{
  qeinfo_t info;
  qeinfo_init(&info);
  info.status = YRP_STATUS_DELIVERED;
  info.startsecs = 1000;
  vbuf_append(&info.username, "u");
  Buf b;
  storage_pack_qeinfo(&b, &info);
  EXPECT_EQ(hex(b.v), "5de803000000000000" "3d01000000" "160100000075");
  qeinfo_t back;
  qeinfo_init(&back);
  ASSERT_EQ(storage_unpack_qeinfo(&back, b.v.ptr, (int)b.v.len), 0);
  EXPECT_EQ(back.status, YRP_STATUS_DELIVERED);
  EXPECT_EQ(back.startsecs, 1000);
  EXPECT_STREQ(vbuf_tostring(&back.username), "u");
  EXPECT_EQ(storage_unpack_qeinfo(&back, b.v.ptr, 3), -1);
  EXPECT_EQ(storage_unpack_qeinfo(nullptr, b.v.ptr, (int)b.v.len), -1);
  qeinfo_destroy(&back);
  qeinfo_destroy(&info);
}

// A stored status outside the known codes comes back as it was stored.
TEST(StorageQeInfo, AnyStoredStatusRoundTrips)
{
  for (const char *status : {"10000000", "ffffffff", "ff000000"}) {
    SCOPED_TRACE(status);
    std::string bytes = unhex_string(std::string("3d") + status);
    qeinfo_t back;
    qeinfo_init(&back);
    ASSERT_EQ(storage_unpack_qeinfo(&back, bytes.data(), (int)bytes.size()), 0);
    Buf b;
    storage_pack_qeinfo(&b, &back);
    EXPECT_NE(b.str().find(bytes), std::string::npos) << hex(b.v);
    qeinfo_destroy(&back);
  }
}

namespace {

class QeStore : public SpoolTest, public ::testing::WithParamInterface<backend_t> {
protected:
  void TearDown() override
  {
    qe_db_shutdown();
    qe_db_setbackend(BACKEND_TC);
    SpoolTest::TearDown();
  }
  int loadall(Loaded *l)
  {
    return GetParam() == BACKEND_TC ? qe_tc_loadall_with(take, l) : qe_leveldb_loadall_with(take, l);
  }
};

} // namespace

TEST_P(QeStore, QueuedEntrySurvivesARestartOfTheProcess)
{
  ChildRun child = run_in_child([&] {
    qe_db_setbackend(GetParam());
    if (qe_db_init() != 0)
      _exit(2);
    for (const char *id : {"1001", "1002", "1003"}) {
      QE *qe = make_entry(id);
      if (qe_db_save(nullptr, qe, nullptr) != 0)
        _exit(3);
      qe_free0(qe);
    }
    qe_db_shutdown();
  });
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;

  qe_db_setbackend(GetParam());
  ASSERT_EQ(qe_db_init(), 0);
  {
    Loaded l;
    ASSERT_EQ(loadall(&l), 0);
    ASSERT_EQ(l.entries.size(), 3u);
    QE *qe = l.entries["1002"];
    EXPECT_STREQ(qe_option_get(qe, YRP_KEY_MESSAGE), "hello world");
    EXPECT_EQ(l.names["1002"], "");
    EXPECT_NE(qe->flags & (GetParam() == BACKEND_TC ? QE_FLAG_STORED_TC : QE_FLAG_STORED_LDB), 0);
    EXPECT_EQ(qe_db_remove(qe, 0), 0);
    EXPECT_EQ(qe->flags & QE_FLAG_STORED, 0);
  }
  qe_db_shutdown();
  ASSERT_EQ(qe_db_init(), 0);
  Loaded l;
  ASSERT_EQ(loadall(&l), 0);
  EXPECT_EQ(l.entries.size(), 2u);
  EXPECT_EQ(l.entries.count("1002"), 0u);
}

// Deletes held on a thread (a reader working through input it has read):
// the stored copies of the entries it frees stay until the flush, which
// writes them together; a save after a held delete on the same thread
// lands after it; clearing the hold writes what is left. The Tokyo
// Cabinet store deletes at once.
TEST_P(QeStore, HeldDeletesLeaveAtTheFlushInTheirOrder)
{
  qe_db_setbackend(GetParam());
  ASSERT_EQ(qe_db_init(), 0);
  bool holds = GetParam() == BACKEND_LEVELDB;
  auto stored = [&] {
    Loaded l;
    EXPECT_EQ(loadall(&l), 0);
    std::vector<std::string> ids;
    for (auto &e : l.entries)
      ids.push_back(e.first);
    return ids;
  };
  std::map<std::string, QE *> qe;
  for (const char *id : {"3001", "3002", "3003"}) {
    qe[id] = make_entry(id);
    ASSERT_EQ(qe_db_save(nullptr, qe[id], nullptr), 0);
  }
  qe_db_hold_removes(1);
  qe_free(qe["3001"]);
  EXPECT_EQ(stored(), holds ? (std::vector<std::string>{"3001", "3002", "3003"})
                            : (std::vector<std::string>{"3002", "3003"}));
  qe_db_flush_removes();
  EXPECT_EQ(stored(), (std::vector<std::string>{"3002", "3003"}));

  // The entry freed, then a new one of the same id saved: the save wins.
  qe_free(qe["3002"]);
  QE *again = make_entry("3002", "4915199999");
  ASSERT_EQ(qe_db_save(nullptr, again, nullptr), 0);
  qe_free(qe["3003"]);
  qe_db_hold_removes(0);
  EXPECT_EQ(stored(), (std::vector<std::string>{"3002"}));
  {
    Loaded l;
    ASSERT_EQ(loadall(&l), 0);
    ASSERT_EQ(l.entries.count("3002"), 1u);
    EXPECT_STREQ(qe_option_get(l.entries["3002"], YRP_KEY_DESTADDR), "4915199999");
  }
  // Without the hold a delete is written at once.
  qe_free(again);
  EXPECT_TRUE(stored().empty());
}

TEST_P(QeStore, EntriesMarkedNeverStoreAreNeverWritten)
{
  qe_db_setbackend(GetParam());
  ASSERT_EQ(qe_db_init(), 0);
  QE *login = make_entry("2001");
  qe_option_add(login, YRP_KEY_PASSWORD, "s3cret");
  login->flags |= QE_FLAG_NOSTORE;
  EXPECT_EQ(qe_db_save(nullptr, login, nullptr), 0);
  Buf buf;
  // Not even the back end's own save writes it.
  EXPECT_EQ(GetParam() == BACKEND_TC ? qe_tc_save(nullptr, login, &buf)
                                     : qe_leveldb_save(nullptr, login, &buf),
            0);
  EXPECT_EQ(login->flags & QE_FLAG_STORED, 0);
  EXPECT_EQ(qe_db_remove(login, 0), 0);
  qe_free0(login);
  Loaded l;
  ASSERT_EQ(loadall(&l), 0);
  EXPECT_TRUE(l.entries.empty());
}

TEST_P(QeStore, EntryWithoutIdIsRefused)
{
  qe_db_setbackend(GetParam());
  ASSERT_EQ(qe_db_init(), 0);
  QE *qe = qe_create_at(1);
  EXPECT_EQ(qe_db_save(nullptr, qe, nullptr), -1);
  qe_free0(qe);
}

TEST_P(QeStore, ExportWritesEveryStoredEntryAsXml)
{
  qe_db_setbackend(GetParam());
  ASSERT_EQ(qe_db_init(), 0);
  for (const char *id : {"3001", "3002"}) {
    QE *qe = make_entry(id);
    ASSERT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
    qe_free0(qe);
  }
  std::string path = dir + "/export.xml";
  FILE *fp = fopen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(qe_export(fp), 0);
  fclose(fp);
  std::ifstream in(path);
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t count = 0;
  for (size_t at = xml.find("<qe>"); at != std::string::npos; at = xml.find("<qe>", at + 1))
    count++;
  EXPECT_EQ(count, 2u);
  EXPECT_NE(xml.find(">3001<"), std::string::npos);
  EXPECT_NE(xml.find(">3002<"), std::string::npos);
  // Exporting leaves the store as it was.
  Loaded l;
  ASSERT_EQ(loadall(&l), 0);
  EXPECT_EQ(l.entries.size(), 2u);
}

namespace {

// The queues as the store front sees them: what the hooks registered by
// a queue module hand out and take in.
struct FakeQueues {
  std::vector<QE *> queued;
  std::vector<QE *> orphans;
  Loaded loaded;
};
FakeQueues *fake_queues = nullptr;

int fake_load(QE *qe, const char *connectorname, void *arg)
{
  (void)arg;
  return take(qe, connectorname, &fake_queues->loaded);
}

void walk(const std::vector<QE *> &list, qe_db_entry_func_t func, void *arg)
{
  for (QE *qe : list)
    func(nullptr, qe, arg);
}

const qe_db_queue_hooks_t fake_hooks = {
    fake_load,
    [](qe_db_entry_func_t func, void *arg) { walk(fake_queues->queued, func, arg); },
    [](qe_db_entry_func_t func, void *arg) { walk(fake_queues->orphans, func, arg); },
};

class QeFront : public SpoolTest {
protected:
  void TearDown() override
  {
    qe_db_shutdown();
    qe_db_setbackend(BACKEND_TC);
    SpoolTest::TearDown();
  }
};

} // namespace

// The store reaches the queues only through the hooks a queue module
// registers: saving all walks the connector and the orphan queues, loading
// hands every entry to the registered loader, the export adds the orphans.
// Without hooks nothing is walked and loading refuses, keeping every record.
TEST_P(QeStore, LoadsAndSavesGoThroughTheRegisteredQueueHooks)
{
  FakeQueues q;
  fake_queues = &q;
  q.queued = {make_entry("4001"), make_entry("4002")};
  q.orphans = {make_entry("4003")};
  qe_db_setbackend(GetParam());
  ASSERT_EQ(qe_db_init(), 0);

  qe_db_set_queue_hooks(nullptr);
  EXPECT_EQ(qe_db_save_all(), 0);
  for (QE *qe : q.queued)
    EXPECT_EQ(qe->flags & QE_FLAG_STORED, 0) << "saved without a walk";

  qe_db_set_queue_hooks(&fake_hooks);
  EXPECT_EQ(qe_db_save_all(), 0);
  qe_db_set_queue_hooks(nullptr);
  EXPECT_EQ(qe_db_loadall(), -1);
  EXPECT_TRUE(q.loaded.entries.empty());

  qe_db_set_queue_hooks(&fake_hooks);
  std::string path = dir + "/export.xml";
  FILE *fp = fopen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  qe_db_remove(q.orphans[0], 0); // kept in memory only: the export still has it
  EXPECT_EQ(qe_export(fp), 0);
  fclose(fp);
  std::ifstream in(path);
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char *id : {">4001<", ">4002<", ">4003<"})
    EXPECT_NE(xml.find(id), std::string::npos) << id;

  EXPECT_EQ(qe_db_loadall(), 0);
  EXPECT_EQ(q.loaded.entries.size(), 2u);
  EXPECT_EQ(q.loaded.entries.count("4001"), 1u);
  EXPECT_EQ(q.loaded.entries.count("4002"), 1u);

  qe_db_set_queue_hooks(nullptr);
  fake_queues = nullptr;
  for (QE *qe : q.queued)
    qe_free0(qe);
  for (QE *qe : q.orphans)
    qe_free0(qe);
}

// Only a value the front serves changes its back end, and only the service
// takes the entries out of the server's memory.
TEST_F(QeFront, OnlyAServedChoiceChangesTheBackEnd)
{
  qe_db_setbackend(BACKEND_LEVELDB);
  qe_db_setbackend(BACKEND_MYSQL);
  qe_db_use_service(nullptr);
  EXPECT_EQ(qe_db_queue_internally(), 1);
  ASSERT_EQ(qe_db_init(), 0);
  QE *qe = make_entry("4001");
  ASSERT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
  EXPECT_EQ(qe->flags & QE_FLAG_STORED, QE_FLAG_STORED_LDB);
  EXPECT_EQ(qe_db_remove(qe, 0), 0);
  qe_free0(qe);
  qe_db_shutdown();

  // The front only keeps the service it is given.
  alignas(8) static char service[64];
  qe_db_use_service(reinterpret_cast<service_t *>(service));
  EXPECT_EQ(qe_db_queue_internally(), 0);
  qe_db_setbackend(BACKEND_NONE);
  EXPECT_EQ(qe_db_queue_internally(), 0);
  qe_db_setbackend(BACKEND_TC);
  EXPECT_EQ(qe_db_queue_internally(), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, QeStore, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB));

TEST_F(SpoolTest, DamagedQueueRecordIsDroppedAndTheOthersStay)
{
  qe_db_setbackend(BACKEND_TC);
  ASSERT_EQ(qe_db_init(), 0);
  for (const char *id : {"1", "2"}) {
    QE *qe = make_entry(id);
    ASSERT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
    qe_free0(qe);
  }
  qe_db_shutdown();
  TCHDB *h = nullptr;
  ASSERT_EQ(tc_init("qe", &h, 0), 0);
  ASSERT_TRUE(tchdbput(h, "3", 1, "x\0ab", 4));
  tc_close(h);

  ASSERT_EQ(qe_db_init(), 0);
  {
    // The loaded entries may end in no connector queue (orphans): their
    // stored copies must stay although nothing saves them again.
    Loaded l;
    ASSERT_EQ(qe_tc_loadall_with(take, &l), 0);
    EXPECT_EQ(l.entries.size(), 2u);
  }
  qe_db_shutdown();
  ASSERT_EQ(tc_init("qe", &h, 0), 0);
  EXPECT_EQ(tchdbrnum(h), 2u);
  tc_close(h);
}

TEST_F(SpoolTest, QueueEntriesMigrateOutOfAnOldFile)
{
  qe_db_setbackend(BACKEND_TC);
  ASSERT_EQ(qe_db_init(), 0);
  for (const char *id : {"11", "12"}) {
    QE *qe = make_entry(id);
    ASSERT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
    qe_free0(qe);
  }
  qe_db_shutdown();

  qe_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qe_db_init(), 0);
  {
    Loaded l;
    ASSERT_EQ(qe_leveldb_loadall_with(take, &l), 0);
    ASSERT_EQ(l.entries.size(), 2u);
    EXPECT_EQ(l.entries["11"]->flags & QE_FLAG_STORED, QE_FLAG_STORED_TC);
    // Delivered: gone from the old file, which goes with its last record.
    EXPECT_EQ(qe_db_remove(l.entries["11"], 0), 0);
    EXPECT_TRUE(exists("qe.hdb"));
    EXPECT_EQ(qe_db_remove(l.entries["12"], 0), 0);
    EXPECT_FALSE(exists("qe.hdb"));
  }
  qe_db_shutdown();
  qe_db_setbackend(BACKEND_TC);
}

namespace {

// What a start-up load hands to the queues, in the order it hands it.
struct LoadOrder {
  std::vector<std::string> ids;
  std::vector<std::string> records; // each entry packed again, with its connector's name
};
LoadOrder *load_order = nullptr;

int record_load(QE *qe, const char *connectorname, void *)
{
  load_order->ids.push_back(qe_id_s(qe));
  load_order->records.push_back(record_of(qe, connectorname));
  qe_free0(qe);
  return 0;
}

const qe_db_queue_hooks_t order_hooks = {record_load, nullptr, nullptr};

// An entry with a value of every stored type, and text that differs from
// one entry to the next.
QE *rich_entry(int n)
{
  std::string id = std::to_string(n);
  QE *qe = make_entry(id.c_str(), ("49151" + id).c_str());
  qe_option_addint64(qe, YRP_KEY_ORIGID, 5000000000LL + n);
  qe_option_addtime(qe, YRP_KEY_SCTS, 1600000000 + n);
  qe_option_addint(qe, YRP_KEY_VP, 60 * n);
  qe_option_add(qe, YRP_KEY_MESSAGEIDIN, ("in-" + id).c_str());
  return qe;
}

} // namespace

// The start-up load hands every stored entry over once, in key order,
// with what was stored: a record that fails to decode in the middle is
// left out (and logged) without losing the ones after it, and an empty
// store loads nothing.
TEST_F(SpoolTest, StartUpLoadHandsOverEveryRecordInKeyOrderAndSkipsADamagedOne)
{
  qe_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qe_db_init(), 0);
  LoadOrder empty;
  load_order = &empty;
  qe_db_set_queue_hooks(&order_hooks);
  EXPECT_EQ(qe_db_loadall(), 0);
  EXPECT_TRUE(empty.ids.empty());

  // 1 ... 300 sort as text: "1", "10", "100", "101", ...
  std::map<std::string, std::string> stored; // id -> record as saved, in key order
  for (int n = 1; n <= 300; n++) {
    QE *qe = rich_entry(n);
    ASSERT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
    stored[qe_id_s(qe)] = record_of(qe, "");
    qe_free0(qe);
  }
  qe_db_shutdown();
  // Records whose options are cut short or of an unknown type, between
  // good ones.
  ldb_t *raw = ldb_open("qe");
  ASSERT_NE(raw, nullptr);
  const std::string cut = stored["150"].substr(0, stored["150"].size() - 3);
  Buf damaged;
  vbuf_append2(&damaged, cut.data(), (int)cut.size());
  ASSERT_EQ(ldb_update_record2(raw, "150", -1, &damaged), 0);
  Buf unknown;
  vbuf_append2(&unknown, "\0\0\0\0\0\x07\x09", 7);
  ASSERT_EQ(ldb_update_record2(raw, "2", -1, &unknown), 0);
  ldb_close(raw);
  stored.erase("150");
  stored.erase("2");

  ASSERT_EQ(qe_db_init(), 0);
  LoadOrder loaded;
  load_order = &loaded;
  std::vector<std::string> warnings = storetest::captured([&] { EXPECT_EQ(qe_db_loadall(), 0); });
  qe_db_set_queue_hooks(nullptr);
  load_order = nullptr;

  std::vector<std::string> want_ids, want_records;
  for (auto &[id, record] : stored) {
    want_ids.push_back(id);
    want_records.push_back(record);
  }
  EXPECT_EQ(loaded.ids, want_ids);
  ASSERT_EQ(loaded.records.size(), want_records.size());
  for (size_t i = 0; i < want_records.size(); i++)
    EXPECT_EQ(hex(loaded.records[i]), hex(want_records[i])) << loaded.ids[i];
  EXPECT_TRUE(storetest::contains(warnings, "record of qe `150' is damaged, not loaded")) << warnings.size();
  EXPECT_TRUE(storetest::contains(warnings, "record of qe `2' is damaged, not loaded"));
  qe_db_shutdown();
  qe_db_setbackend(BACKEND_TC);
}
