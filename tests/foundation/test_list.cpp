// Thread-safe lists: both implementations, ordering of equal items, the
// dirty flag and blocking and timed extraction.
#include <gtest/gtest.h>

#include "list_avl.h"
#include "listtype.h"
#include "xlog.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// The key decides the order in a list; seq is ignored by the comparison and tells items with equal
// keys apart.
struct Item {
  int key;
  int seq;
};

// Compares instead of subtracting, which could overflow for keys far apart.
int by_key(const void *a, const void *b)
{
  int ka = static_cast<const Item *>(a)->key, kb = static_cast<const Item *>(b)->key;
  return ka < kb ? -1 : ka > kb ? 1 : 0;
}

// A match function for list_extractbyfunc; arg points to the wanted key.
int key_is(const void *item, const void *arg)
{
  return static_cast<const Item *>(item)->key == *static_cast<const int *>(arg);
}

// A nonzero result makes list_extractall take the item out, zero leaves it in the list.
int take_even(void *item, void *)
{
  return static_cast<Item *>(item)->key % 2 == 0;
}

int take_none(void *, void *)
{
  return 0;
}

int take_all(void *, void *)
{
  return 1;
}

// Counts the items that a list releases itself. SetUp sets it back to 0, and a test that checks it
// resets it again for each list type.
int released = 0;
void count_release(void *item)
{
  released++;
  delete static_cast<Item *>(item);
}

// Items live on the heap. The list releases those it still holds when destroyed, and whoever
// extracts an item must delete it.
Item *make(int key, int seq = 0)
{
  return new Item{key, seq};
}

// Keys (and sequence numbers) of a list's items, first to last, taking
// them out; the items are deleted.
std::vector<std::pair<int, int>> drain(list_t *list)
{
  std::vector<std::pair<int, int>> out;
  // Ends when the list returns NULL, so the list is empty afterwards and can be filled again.
  while (void *p = list_extractfirst(list)) {
    auto *it = static_cast<Item *>(p);
    out.emplace_back(it->key, it->seq);
    delete it;
  }
  return out;
}

class ListTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // A list type can be created only once it is registered, so both are registered before any
    // test body runs.
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
    released = 0;
  }
  void TearDown() override { list_clear_registrars(); }
};

TEST_F(ListTest, LinkedListWithoutCompareIsStackOrQueue)
{
  // With no comparison function, list_insert puts an item at the front and list_insertx at the
  // end. Inserting 1, 2, 3 therefore gives 3, 2, 1 the first time and 1, 2, 3 the second.
  list_t *list = list_create2(LISTTYPE_LL, nullptr, count_release, __func__);
  ASSERT_NE(list, nullptr);
  for (int k : {1, 2, 3})
    list_insert(list, make(k));
  EXPECT_EQ(drain(list), (std::vector<std::pair<int, int>>{{3, 0}, {2, 0}, {1, 0}}));
  for (int k : {1, 2, 3})
    list_insertx(list, make(k));
  EXPECT_EQ(drain(list), (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}, {3, 0}}));
  list_destroy(list);
}

TEST_F(ListTest, LinkedListWithComparePlacesEqualItems)
{
  // With a comparison function both calls keep the list sorted and differ only among equals. The
  // keys with their seq grow as 5/1, then 3/2 5/1, then 3/2 5/3 5/1, then 5/4 goes last, and 1/5
  // goes to the front although list_insertx normally appends.
  list_t *list = list_create2(LISTTYPE_LL, by_key, count_release, __func__);
  list_insert(list, make(5, 1));
  list_insert(list, make(3, 2));
  list_insert(list, make(5, 3)); // before its equal
  list_insertx(list, make(5, 4)); // after its equals
  list_insertx(list, make(1, 5));
  EXPECT_EQ(drain(list),
            (std::vector<std::pair<int, int>>{{1, 5}, {3, 2}, {5, 3}, {5, 1}, {5, 4}}));
  list_destroy(list);
}

TEST_F(ListTest, AvlOrderKeepsEqualItemsInInsertionOrder)
{
  // Here list_insert places an equal item after the earlier ones, the opposite of the linked list,
  // so 5/1 stays ahead of 5/3.
  list_t *list = list_create2(LISTTYPE_AVL_TOVRA, by_key, count_release, __func__);
  list_insert(list, make(5, 1));
  list_insert(list, make(3, 2));
  list_insert(list, make(5, 3));
  // avl_tovra_check returns the number of items when the tree is in order, so one comparison
  // covers both structure and count.
  EXPECT_EQ(avl_tovra_check(list), 3);
  EXPECT_EQ(drain(list), (std::vector<std::pair<int, int>>{{3, 2}, {5, 1}, {5, 3}}));
  EXPECT_EQ(avl_tovra_check(list), 0);
  list_destroy(list);
}

TEST_F(ListTest, FindExtractAndPredicatesOnBothTypes)
{
  for (int type : {LISTTYPE_LL, LISTTYPE_AVL_TOVRA}) {
    SCOPED_TRACE(type);
    list_t *list = list_create2(type, by_key, count_release, __func__);
    for (int k : {4, 2, 9, 7})
      list_insert(list, make(k));
    // A probe on the stack only lends its key to the comparison and is never put into the list.
    Item probe{7, 0};
    auto *found = static_cast<Item *>(list_find(list, &probe));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->key, 7);
    EXPECT_EQ(list_size(list), 4);

    // Extraction hands the item itself to the caller, so it is the same pointer as the one found
    // before. Only one item has key 7, so a second attempt gives NULL.
    auto *taken = static_cast<Item *>(list_extract(list, &probe));
    ASSERT_EQ(taken, found);
    delete taken;
    EXPECT_EQ(list_extract(list, &probe), nullptr);

    int nine = 9;
    taken = static_cast<Item *>(list_extractbyfunc(list, key_is, &nine));
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->key, 9);
    delete taken;

    // Keys 2 and 4 are left by now. Both are even, so the call empties the list and returns them
    // in list order.
    pbuf_t *even = list_extractall(list, take_even, nullptr);
    ASSERT_NE(even, nullptr);
    ASSERT_EQ(pbuf_size(even), 2);
    EXPECT_EQ(static_cast<Item *>(pbuf_getat(even, 0))->key, 2);
    EXPECT_EQ(static_cast<Item *>(pbuf_getat(even, 1))->key, 4);
    for (int i = 0; i < pbuf_size(even); i++)
      delete static_cast<Item *>(pbuf_getat(even, i));
    pbuf_free(even); // does not own the items
    EXPECT_EQ(list_size(list), 0);

    // A take function matching nothing: NULL from a linked list, an empty
    // array from an AVL list.
    list_insert(list, make(1));
    pbuf_t *none = list_extractall(list, take_none, nullptr);
    if (type == LISTTYPE_LL) {
      EXPECT_EQ(none, nullptr);
    } else {
      ASSERT_NE(none, nullptr);
      EXPECT_EQ(pbuf_size(none), 0);
    }
    // For the linked list this passes NULL.
    pbuf_free(none);

    // Items left in the list are released with its release function.
    list_insert(list, make(2));
    // Two items remain, key 1 that take_none refused and key 2 just added. The counter starts from
    // 0 for each list type.
    released = 0;
    list_destroy(list);
    EXPECT_EQ(released, 2);
  }
}

// Items keyed group * 1000 + time: an item whose time is still to come
// passes over the rest of its group (ordered after it, so later too); one
// with seq 1 is passed over alone.
struct GroupedWalk {
  int now = 0;
  // Counts how many items the predicate was shown, which tells a search that skips from one that
  // visits everything.
  int calls = 0;
};

// The remainder of the key is the item's time and the quotient its group. With now at 0, key 1001
// gives LIST_SKIP_GROUP since 1 > 0, key 1000 with seq 1 gives LIST_SKIP, and key 2000 is taken.
int due_in_group(const void *item, const void *arg)
{
  const auto *it = static_cast<const Item *>(item);
  // The argument arrives as const, but the caller passes a walk that is not const, so the count
  // may be changed through it.
  auto *walk = static_cast<GroupedWalk *>(const_cast<void *>(arg));
  walk->calls++;
  if (it->key % 1000 > walk->now)
    return LIST_SKIP_GROUP;
  return it->seq == 1 ? LIST_SKIP : LIST_TAKE;
}

// Tells whether an item lies in a later group than the one being skipped: after 1001, key 1299
// does not (1 > 1) but 2000 does (2 > 1).
int later_group(const void *item, const void *skipped)
{
  return static_cast<const Item *>(item)->key / 1000 > static_cast<const Item *>(skipped)->key / 1000;
}

TEST_F(ListTest, GroupedExtractionPassesOverTheRestOfAGroup)
{
  for (int type : {LISTTYPE_LL, LISTTYPE_AVL_TOVRA}) {
    SCOPED_TRACE(type);
    list_t *list = list_create2(type, by_key, count_release, __func__);
    // Makes three groups of 300 items, 900 in all, inserted from the latest time to the earliest
    // so that the order comes from the comparison.
    for (int g = 1; g <= 3; g++)
      for (int t = 299; t >= 0; t--)
        list_insert(list, make(g * 1000 + t, g == 1 && t == 0 ? 1 : 0));

    // Group 1's due item is passed over alone, its held rest as a whole;
    // then each group gives up its one due item, in order.
    std::vector<int> taken;
    int most_calls = 0;
    for (;;) {
      // A new walk for each extraction keeps the counts apart; most_calls then holds the highest
      // count of a single extraction.
      GroupedWalk walk;
      auto *it = static_cast<Item *>(list_extractbyfunc_grouped(list, due_in_group, &walk, later_group));
      most_calls = std::max(most_calls, walk.calls);
      if (it == nullptr)
        break;
      taken.push_back(it->key);
      delete it;
    }
    EXPECT_EQ(taken, (std::vector<int>{2000, 3000}));
    // 900 items less the two taken. Key 1000 is still there, as it was only passed over.
    EXPECT_EQ(list_size(list), 898);
    // The tree finds the next group by a descent; the linked list has no
    // order to skip by and visits every item.
    if (type == LISTTYPE_AVL_TOVRA) {
      // The longest walk comes after 2000 has been taken: 1000 is skipped, 1001 and 2001 each skip
      // a group, and 3000 is taken, four calls in all.
      EXPECT_LE(most_calls, 4);
      EXPECT_EQ(avl_tovra_check(list), 898);
    } else {
      // The last, fruitless search looks at all 898 remaining items.
      EXPECT_GT(most_calls, 800);
    }

    // Once due, the held items come out in order, group by group.
    GroupedWalk later;
    // Key 1000 is still passed over because of its seq, and key 1001 is now due since 1 > 1 is
    // false.
    later.now = 1;
    auto *it = static_cast<Item *>(list_extractbyfunc_grouped(list, due_in_group, &later, later_group));
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->key, 1001);
    delete it;
    list_destroy(list);
  }
}

TEST_F(ListTest, AvlStaysBalancedAndOrderedUnderRandomUse)
{
  list_t *list = list_create2(LISTTYPE_AVL_TOVRA, by_key, count_release, __func__);
  // A multimap keeps equal keys in insertion order, as the AVL list does, so it can predict the
  // first item exactly. The fixed seed makes a failure repeatable.
  std::multimap<int, int> model;
  std::mt19937 rng(12345);
  int seq = 0;
  for (int round = 0; round < 4000; round++) {
    int op = (int)(rng() % 10);
    int key = (int)(rng() % 50);
    // Six operations in ten insert, two extract by key and two take the first item, so the tree
    // grows on the whole. Only 50 different keys are used, which gives many equal items.
    if (op < 6) {
      // Each item gets a number of its own, so the model can later remove exactly the item that
      // came out.
      list_insert(list, make(key, ++seq));
      model.emplace(key, seq);
    } else if (op < 8) {
      Item probe{key, 0};
      auto *it = static_cast<Item *>(list_extract(list, &probe));
      auto range = model.equal_range(key);
      // The list must return an item exactly when the model holds that key.
      ASSERT_EQ(it != nullptr, range.first != range.second);
      if (it != nullptr) {
        // Any item of that key may come out; remove exactly that one.
        auto m = std::find_if(range.first, range.second,
                              [&](const auto &kv) { return kv.second == it->seq; });
        ASSERT_NE(m, range.second);
        model.erase(m);
        delete it;
      }
    } else {
      auto *it = static_cast<Item *>(list_extractfirst(list));
      if (model.empty()) {
        ASSERT_EQ(it, nullptr);
      } else {
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(it->key, model.begin()->first);
        EXPECT_EQ(it->seq, model.begin()->second); // earliest among equals
        model.erase(model.begin());
        delete it;
      }
    }
    // Checked after every operation, and the test stops at the first mismatch, so the round number
    // points to the operation that broke the tree.
    ASSERT_EQ(avl_tovra_check(list), (int)model.size()) << "round " << round;
  }
  list_destroy(list);
}

TEST_F(ListTest, AvlExtractAllOfThousandItemsLeavesEmptyTree)
{
  list_t *list = list_create2(LISTTYPE_AVL_TOVRA, by_key, count_release, __func__);
  std::mt19937 rng(7);
  // Keys from 0 to 299 for 1000 items guarantee equal keys.
  for (int i = 0; i < 1000; i++)
    list_insert(list, make((int)(rng() % 300), i));
  ASSERT_EQ(avl_tovra_check(list), 1000);
  pbuf_t *half = list_extractall(list, take_even, nullptr);
  // The tree must be sound after a partial removal too, with just the even keys gone.
  EXPECT_EQ(avl_tovra_check(list), 1000 - pbuf_size(half));
  pbuf_t *rest = list_extractall(list, take_all, nullptr);
  EXPECT_EQ(pbuf_size(half) + pbuf_size(rest), 1000);
  EXPECT_EQ(avl_tovra_check(list), 0); // empty, min NULL, count 0
  EXPECT_EQ(list_size(list), 0);
  for (int i = 1; i < pbuf_size(rest); i++) // taken in order
    EXPECT_LE(static_cast<Item *>(pbuf_getat(rest, i - 1))->key,
              static_cast<Item *>(pbuf_getat(rest, i))->key);
  // The arrays do not own the items, so these are deleted one by one before each array is freed.
  for (pbuf_t *p : {half, rest}) {
    for (int i = 0; i < pbuf_size(p); i++)
      delete static_cast<Item *>(pbuf_getat(p, i));
    pbuf_free(p);
  }
  list_destroy(list);
}

TEST_F(ListTest, TimedWaitHonoursTheDirtyFlag)
{
  list_t *list = list_create2(LISTTYPE_LL, nullptr, count_release, __func__);
  // Marks the list dirty without inserting anything. The first wait on the empty list returns 0 at
  // once and clears the mark, so the second one runs its full 100 ms.
  list_wakeup(list);
  EXPECT_EQ(list->isdirty, 1);
  EXPECT_EQ(list_timedwait(list, 100), 0); // no wait while dirty
  EXPECT_EQ(list->isdirty, 0);
  EXPECT_EQ(list_timedwait(list, 100), LIST_TIMEDOUT);

  // Items present: 1, and the flag stays as it was.
  list_insertx(list, make(1));
  EXPECT_EQ(list_timedwait(list, 100), 1);
  EXPECT_EQ(list->isdirty, 1);
  delete static_cast<Item *>(list_extractfirst(list));
  EXPECT_EQ(list->isdirty, 0); // extraction clears it
  list_destroy(list);
}

TEST_F(ListTest, BlockingAndTimedExtractionOnBothTypes)
{
  for (int type : {LISTTYPE_LL, LISTTYPE_AVL_TOVRA}) {
    SCOPED_TRACE(type);
    list_t *list = list_create2(type, by_key, count_release, __func__);
    // Nothing comes: NULL after the wait.
    EXPECT_EQ(list_timed_extractfirst(list, 50), nullptr);

    // msecs 0 blocks until an insertion and returns the new item.
    std::atomic<bool> started{false};
    std::thread producer([&] {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      list_insert(list, make(42));
    });
    while (!started)
      std::this_thread::yield();
    auto *it = static_cast<Item *>(list_timed_extractfirst(list, 0));
    producer.join();
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->key, 42);
    delete it;

    // A timed wait that is woken by an insertion from another thread.
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      list_insert(list, make(7));
    });
    // Ten seconds is only the upper limit; the insertion after about 30 ms ends the wait.
    it = static_cast<Item *>(list_timed_extractfirst(list, 10000));
    late.join();
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->key, 7);
    delete it;
    list_destroy(list);
  }
}

TEST_F(ListTest, ProducersAndConsumersLoseNothing)
{
  list_t *list = list_create2(LISTTYPE_AVL_TOVRA, by_key, count_release, __func__);
  constexpr int kPerProducer = 2000;
  std::atomic<int> consumed{0};
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 3; c++)
    threads.emplace_back([&] {
      // Another consumer may take the last item between this check and the extraction. The 20 ms
      // limit brings the thread back to check again, whereas a wait without limit could block for
      // good.
      while (consumed < 2 * kPerProducer) {
        if (auto *it = static_cast<Item *>(list_timed_extractfirst(list, 20))) {
          sum += it->key;
          consumed++;
          delete it;
        }
      }
    });
  for (int p = 0; p < 2; p++)
    threads.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; i++)
        list_insert(list, make(i));
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(consumed, 2 * kPerProducer);
  // Both producers insert the keys 1 to 2000, so the sum is 2 * 2000 * 2001 / 2 = 4002000. An item
  // lost or delivered twice would change the count or the sum.
  EXPECT_EQ(sum, 2L * kPerProducer * (kPerProducer + 1) / 2);
  list_destroy(list);
}

TEST_F(ListTest, PermanentLockDoesNotBlockSingleOperations)
{
  list_t *list = list_create2(LISTTYPE_LL, nullptr, count_release, __func__);
  ASSERT_EQ(list_lock(list), 1);
  // The insertion runs in another thread, because a lock that its owner may take again would not
  // show a conflict within one thread.
  std::thread other([&] { list_insert(list, make(1)); });
  other.join(); // would hang if insert took the permanent lock
  EXPECT_EQ(list_size(list), 1);
  EXPECT_EQ(list_unlock(list), 0);
  EXPECT_EQ(list_lock(nullptr), 0);
  list_destroy(list);
}

TEST_F(ListTest, UnknownTypeIsRefusedAndLogged)
{
  // A writable array, since mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/quzlistXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // Set before the log server is created so that it finds the temporary directory.
  setenv("QUZLOGDIR", tmpl, 1);
  logserver_alloc();
  log_capture();
  // Type 7 has no registrar, so no list is created and exactly one message must be captured.
  EXPECT_EQ(list_create2(7, nullptr, nullptr, __func__), nullptr);
  pbuf_t *got = log_get_captured();
  ASSERT_EQ(pbuf_size(got), 1);
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(got, 0)),
               "list_create2: Internal error: Can't find list type 7\n");
  pbuf_free(got);
  // The log server is shut down before its directory variable is cleared and the directory is
  // removed.
  logserver_free();
  unsetenv("QUZLOGDIR");
  std::string cmd = std::string("rm -rf '") + tmpl + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST_F(ListTest, NullListIsIgnored)
{
  // Each call on a NULL list returns at once with a neutral result. The timed wait gives 0 and not
  // LIST_TIMEDOUT.
  EXPECT_EQ(list_size(nullptr), 0);
  EXPECT_EQ(list_extractfirst(nullptr), nullptr);
  EXPECT_EQ(list_timed_extractfirst(nullptr, 10), nullptr);
  EXPECT_EQ(list_timedwait(nullptr, 10), 0);
  EXPECT_EQ(list_extractall(nullptr, take_all, nullptr), nullptr);
  list_insert(nullptr, nullptr);
  list_destroy(nullptr);
}

} // namespace
