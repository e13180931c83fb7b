// The growable pointer array: sizing, the release rule, the sorted-unique
// mode, removal with and without packing, and the shuffle.
#include <gtest/gtest.h>

#include "pbuf.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <vector>

namespace {

// Release function that counts instead of freeing (elements live in the test).
int released = 0;
void count_release(void *)
{
  released++;
}

int cmp_int(const void *a, const void *b)
{
  // Works on the elements themselves, not on slots. Two comparisons give -1, 0 or 1 without the
  // overflow that x - y could have.
  int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
  return (x > y) - (x < y);
}

// On slots; empty slots sort last.
int cmp_int_slots(const void *a, const void *b)
{
  // The arguments are addresses of slots, so one more dereference is needed to reach the element.
  const void *x = *static_cast<void *const *>(a), *y = *static_cast<void *const *>(b);
  // If only x is empty this gives 1 - 0 = 1, which puts x after y; two empty slots compare equal.
  if (x == nullptr || y == nullptr)
    return (x == nullptr) - (y == nullptr);
  return cmp_int(x, y);
}

int *heap_int(int v)
{
  // Allocated with kjo_malloc because an array with the NULL rule gives its elements to kjo_free.
  int *p = static_cast<int *>(kjo_malloc(sizeof(int)));
  *p = v;
  return p;
}

std::vector<int> values(const pbuf_t *pb)
{
  // An empty slot shows up as -1, so the expected lists can tell gaps from elements as long as the
  // tests store no negative values.
  std::vector<int> out;
  for (int i = 0; i < pb->used; i++)
    out.push_back(pb->ptr[i] ? *static_cast<int *>(pb->ptr[i]) : -1);
  return out;
}

class PbufTest : public ::testing::Test {
protected:
  // The counter is shared by the whole file, so it must start from zero for each test that checks
  // it.
  void SetUp() override { released = 0; }
  int a = 1, b = 2, c = 3, d = 4;
};

TEST(Pbuf, InitSizing)
{
  // A size of 0 or less still allocates one slot. Without a positive chunk, size 40 gives a chunk
  // of 20 and size 0 gives 8; a given chunk of 3 is raised to 8, and 32 is kept.
  struct {
    int size, chunk, allocated, chunksize;
  } cases[] = {
      {0, 0, 1, 8}, {-3, -1, 1, 8}, {40, 0, 40, 20}, {40, 3, 40, 8}, {10, 32, 10, 32},
  };
  for (const auto &tc : cases) {
    pbuf_t pb;
    pbuf_init(&pb, tc.size, tc.chunk, nullptr);
    EXPECT_EQ(pb.allocated, tc.allocated) << tc.size << "/" << tc.chunk;
    EXPECT_EQ(pb.chunksize, tc.chunksize) << tc.size << "/" << tc.chunk;
    EXPECT_EQ(pb.used, 0);
    EXPECT_EQ(pb.func_sort, nullptr);
    pbuf_destroy(&pb);
  }
}

TEST_F(PbufTest, GrowsInChunksKeepingUsedBelowAllocatedAndTailNull)
{
  pbuf_t *pb = pbuf_create(0, 0, PBUF_NOFREE);
  EXPECT_EQ(pb->allocated, 1);
  // Storing in the only slot would make used equal to allocated, so the array grows first. Used
  // stays strictly below allocated, which leaves at least one NULL slot at the end.
  pbuf_append(pb, &a);
  EXPECT_EQ(pb->allocated, 8);
  // Only the addresses of these ints are stored; their values are never read, so they need no
  // initialization.
  int dummy[20];
  for (int i = 1; i < 7; i++)
    pbuf_append(pb, &dummy[i]);
  EXPECT_EQ(pb->used, 7);
  EXPECT_EQ(pb->allocated, 8);
  pbuf_append(pb, &dummy[7]); // 8 slots would be full exactly: grow
  EXPECT_EQ(pb->allocated, 16);
  for (int i = pb->used; i < pb->allocated; i++)
    EXPECT_EQ(pb->ptr[i], nullptr);
  pbuf_free(pb);
}

TEST_F(PbufTest, ReleaseRules)
{
  // NULL rule: kjo_free (the sanitizer reports a leak or double free).
  pbuf_t *owning = pbuf_create(4, 0, nullptr);
  pbuf_append(owning, heap_int(1));
  pbuf_append(owning, nullptr);
  pbuf_append(owning, heap_int(2));
  pbuf_free(owning);

  // -1: never.
  pbuf_t *borrowing = pbuf_create(4, 0, PBUF_NOFREE);
  int *kept = heap_int(3);
  pbuf_append(borrowing, kept);
  pbuf_clear(borrowing);
  EXPECT_EQ(pbuf_size(borrowing), 0);
  EXPECT_EQ(*kept, 3);
  // Clearing a borrowing array leaves the element with the caller, who must free it.
  kjo_free(kept);
  pbuf_free(borrowing);

  // Any other function is called once per non-NULL element.
  pbuf_t *counted = pbuf_create(4, 0, count_release);
  pbuf_append(counted, &a);
  pbuf_append(counted, nullptr);
  pbuf_append(counted, &b);
  pbuf_free(counted);
  // Three slots were filled, but the NULL one causes no call.
  EXPECT_EQ(released, 2);
}

TEST_F(PbufTest, NullArrayIsIgnored)
{
  EXPECT_EQ(pbuf_size(nullptr), 0);
  EXPECT_EQ(pbuf_append(nullptr, &a), 0);
  EXPECT_EQ(pbuf_getat(nullptr, 0), nullptr);
  EXPECT_EQ(pbuf_remove(nullptr, &a), 0);
  EXPECT_EQ(pbuf_extractfirst(nullptr), nullptr);
  pbuf_randomize(nullptr);
  pbuf_free(nullptr);
}

TEST_F(PbufTest, SortedArrayInsertsInOrderAndDropsEqualsWithoutReleasing)
{
  pbuf_t *pb = pbuf_create(2, 0, count_release);
  // Setting func_sort turns on the sorted-unique mode. It is set while the array is empty, so no
  // element is stored out of order.
  pb->func_sort = cmp_int;
  EXPECT_EQ(pbuf_append(pb, &a), 1);
  EXPECT_EQ(pbuf_append(pb, &c), 1);
  EXPECT_EQ(pbuf_append(pb, &b), 1);
  EXPECT_EQ(values(pb), (std::vector<int>{1, 2, 3}));

  // An equal value at another address is refused with 0. The array keeps its own pointer to c, and
  // the refused one stays with the caller, hence no release.
  int other3 = 3;
  EXPECT_EQ(pbuf_append(pb, &other3), 0);
  EXPECT_EQ(pbuf_insert(pb, &other3), 0);
  EXPECT_EQ(values(pb), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(pb->ptr[2], &c);
  EXPECT_EQ(released, 0);

  EXPECT_EQ(pbuf_insert(pb, &d), 1); // insert also keeps the order
  EXPECT_EQ(values(pb), (std::vector<int>{1, 2, 3, 4}));
  pbuf_free(pb);
  EXPECT_EQ(released, 4);
}

TEST_F(PbufTest, SortedArrayStaysSortedAndUniqueUnderRandomInserts)
{
  std::vector<int> pool(500);
  // 211 is prime and does not divide 7919, so the first 211 values are all different and the
  // remaining 289 repeat them.
  for (int i = 0; i < 500; i++)
    pool[i] = (i * 7919) % 211; // many duplicates
  pbuf_t *pb = pbuf_create(0, 0, PBUF_NOFREE);
  pb->func_sort = cmp_int;
  std::set<int> expect;
  for (int &v : pool) {
    int stored = pbuf_append(pb, &v);
    // The set reports whether the value was new, which is exactly when the append must return 1.
    EXPECT_EQ(stored, expect.insert(v).second ? 1 : 0);
  }
  EXPECT_EQ(values(pb), std::vector<int>(expect.begin(), expect.end()));
  pbuf_free(pb);
}

TEST_F(PbufTest, RemoveOnSortedArrayFindsExactPointerWithoutReleasing)
{
  // Elements laid out so that address order is the reverse of value order:
  // the search must follow the array's own order.
  int vals[6] = {60, 50, 40, 30, 20, 10};
  pbuf_t *pb = pbuf_create(0, 0, count_release);
  pb->func_sort = cmp_int;
  for (int &v : vals)
    pbuf_append(pb, &v);
  // Removal goes by address: 30 is in the array, but not through this pointer, so nothing is
  // removed.
  int equal_but_other = 30;
  EXPECT_EQ(pbuf_remove(pb, &equal_but_other), 0);
  for (int &v : vals)
    EXPECT_EQ(pbuf_remove(pb, &v), 1) << v;
  EXPECT_EQ(pbuf_size(pb), 0);
  EXPECT_EQ(pbuf_remove(pb, &vals[0]), 0);
  EXPECT_EQ(released, 0);
  pbuf_free(pb);
}

TEST_F(PbufTest, PutatGrowsAndTrailingNullsShorten)
{
  pbuf_t *pb = pbuf_create(0, 0, count_release);
  // Success is 0 and a negative index gives -1. Writing slot 5 sets used to 6 and leaves slots 0
  // to 4 NULL.
  EXPECT_EQ(pbuf_putat(pb, 5, &a), 0);
  EXPECT_EQ(pb->used, 6);
  EXPECT_GT(pb->allocated, 6);
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(pbuf_getat(pb, i), nullptr);
  EXPECT_EQ(pbuf_getat(pb, 5), &a);
  EXPECT_EQ(pbuf_getat(pb, 6), nullptr);
  EXPECT_EQ(pbuf_getat(pb, -1), nullptr);

  pbuf_putat(pb, 5, &a); // the same pointer again is not released
  EXPECT_EQ(released, 0);
  pbuf_putat(pb, 5, &b); // replacing releases
  EXPECT_EQ(released, 1);
  // Storing NULL releases b. The five slots before it are empty as well, so used falls from 6
  // straight to 0.
  pbuf_putat(pb, 5, nullptr);
  EXPECT_EQ(pb->used, 0);
  EXPECT_EQ(released, 2);
  EXPECT_EQ(pbuf_putat(pb, -1, &a), -1);
  pbuf_free(pb);
}

TEST_F(PbufTest, ClearatReleasesAndTrims)
{
  pbuf_t *pb = pbuf_create(0, 0, count_release);
  pbuf_append(pb, &a);
  pbuf_append(pb, &b);
  pbuf_append(pb, &c);
  EXPECT_EQ(pbuf_clearat(pb, 1), 1);
  EXPECT_EQ(pb->used, 3);
  EXPECT_EQ(pbuf_clearat(pb, 1), 0); // already empty
  // Slot 1 was already empty but was kept because c followed it. With slot 2 cleared as well, both
  // go and used drops from 3 to 1.
  EXPECT_EQ(pbuf_clearat(pb, 2), 1);
  EXPECT_EQ(pb->used, 1); // trailing NULL slots dropped
  EXPECT_EQ(pbuf_clearat(pb, 7), 0);
  EXPECT_EQ(released, 2);
  pbuf_free(pb);
}

TEST_F(PbufTest, InsertAtFrontAndAppendall)
{
  pbuf_t *pb = pbuf_create(0, 0, PBUF_NOFREE);
  pbuf_append(pb, &b);
  pbuf_insert(pb, &a);
  pbuf_t *tail = pbuf_create(0, 0, PBUF_NOFREE);
  pbuf_append(tail, &d);
  pbuf_append(tail, nullptr);
  pbuf_append(tail, &c);
  // The pointers are copied, NULL slot included, and tail keeps its three slots. Both arrays then
  // hold the same elements, which works here because neither releases them.
  pbuf_appendall(pb, tail);
  EXPECT_EQ(values(pb), (std::vector<int>{1, 2, 4, -1, 3}));
  EXPECT_EQ(pbuf_size(tail), 3);

  // A sorted array is sorted again; equal elements are kept here.
  pbuf_t *sorted = pbuf_create(0, 0, PBUF_NOFREE);
  sorted->func_sort = cmp_int;
  pbuf_append(sorted, &c);
  pbuf_append(sorted, &a);
  pbuf_t *more = pbuf_create(0, 0, PBUF_NOFREE);
  int other1 = 1;
  pbuf_append(more, &d);
  pbuf_append(more, &other1);
  // Unlike pbuf_append, this does not drop equals: other1 has the same value as a, and both stay
  // after the sort.
  pbuf_appendall(sorted, more);
  EXPECT_EQ(values(sorted), (std::vector<int>{1, 1, 3, 4}));
  pbuf_free(pb);
  pbuf_free(tail);
  pbuf_free(sorted);
  pbuf_free(more);
}

int is_value(void *e, void *arg)
{
  return *static_cast<int *>(e) == *static_cast<int *>(arg);
}

int is_value_ro(const void *e, const void *arg)
{
  return *static_cast<const int *>(e) == *static_cast<const int *>(arg);
}

TEST_F(PbufTest, RemoveByFuncWithAndWithoutPacking)
{
  // Without packing the slot is emptied in place, so removing 2 leaves a gap (-1), while removing
  // 3 just shortens the array, as trailing empties are cut. With packing the gap closes. 9 matches
  // nothing.
  struct {
    int remove;
    int dopack;
    std::vector<int> expect;
  } cases[] = {
      {2, 0, {1, -1, 3}},
      {3, 0, {1, 2}},
      {1, 0, {-1, 2, 3}},
      {2, 1, {1, 3}},
      {9, 0, {1, 2, 3}},
  };
  for (auto &tc : cases) {
    released = 0;
    pbuf_t *pb = pbuf_create(0, 0, PBUF_NOFREE);
    pbuf_append(pb, &a);
    pbuf_append(pb, &b);
    pbuf_append(pb, &c);
    // The release function passed here applies to this call in place of the array's own rule,
    // which is to release nothing.
    int n = pbuf_removebyfunc2(pb, is_value, &tc.remove, count_release, tc.dopack);
    EXPECT_EQ(n, tc.remove <= 3 ? 1 : 0);
    EXPECT_EQ(released, n);
    EXPECT_EQ(values(pb), tc.expect) << tc.remove << "/" << tc.dopack;
    pbuf_free(pb);
  }
}

TEST_F(PbufTest, RemoveByFuncUsesOwnRuleAndPacks)
{
  pbuf_t *pb = pbuf_create(0, 0, count_release);
  pbuf_append(pb, &a);
  pbuf_append(pb, nullptr);
  pbuf_append(pb, &b);
  pbuf_append(pb, &c);
  int two = 2, three = 3;
  // Packing also closes the gap that was there before: 1, NULL, 2, 3 becomes 1, 3.
  EXPECT_EQ(pbuf_removebyfunc(pb, is_value, &two), 1);
  EXPECT_EQ(values(pb), (std::vector<int>{1, 3}));
  EXPECT_EQ(pbuf_removebyfunc_ro(pb, is_value_ro, &three), 1);
  EXPECT_EQ(values(pb), (std::vector<int>{1}));
  EXPECT_EQ(pbuf_removebyfunc(pb, nullptr, &two), 0);
  EXPECT_EQ(released, 2);
  pbuf_free(pb);
}

TEST_F(PbufTest, RemoveReleasesOnceExtractNeverReleases)
{
  pbuf_t *pb = pbuf_create(0, 0, count_release);
  pbuf_append(pb, &a);
  pbuf_append(pb, &b);
  pbuf_append(pb, &a);
  pbuf_append(pb, &c);
  // The result counts slots, the release counts objects: a sat in slots 0 and 2, so 2 is returned
  // but the release runs once. A second call would free the same object twice.
  EXPECT_EQ(pbuf_remove(pb, &a), 2); // both slots, one object
  EXPECT_EQ(released, 1);
  EXPECT_EQ(values(pb), (std::vector<int>{2, 3}));

  // The array is now b, c, b, so extracting the first element must take slots 0 and 2 together and
  // leave only c.
  pbuf_append(pb, &b);
  EXPECT_EQ(pbuf_extractfirst(pb), &b); // every slot holding b goes
  EXPECT_EQ(values(pb), (std::vector<int>{3}));
  pbuf_append(pb, nullptr);
  // NULL comes back both for an empty last slot and for an empty array, so callers cannot take it
  // as the end of the elements.
  EXPECT_EQ(pbuf_extractlast(pb), nullptr);
  EXPECT_EQ(pbuf_extractlast(pb), &c);
  EXPECT_EQ(pbuf_extractlast(pb), nullptr);
  EXPECT_EQ(pbuf_extractfirst(pb), nullptr);
  EXPECT_EQ(released, 1);

  EXPECT_EQ(pbuf_remove2(pb, &d, count_release), 0);
  pbuf_append(pb, &d);
  // The rule given to pbuf_remove2 overrides the array's count_release, so the counter stays at 1.
  EXPECT_EQ(pbuf_remove2(pb, &d, PBUF_NOFREE), 1);
  EXPECT_EQ(released, 1);
  pbuf_free(pb);
}

void sum_into(void *e, void *arg)
{
  *static_cast<int *>(arg) += *static_cast<int *>(e);
}

int greater_than(void *e, const void *arg)
{
  return *static_cast<int *>(e) > *static_cast<const int *>(arg);
}

TEST_F(PbufTest, FindAndForeachSkipNullSlots)
{
  pbuf_t *pb = pbuf_create(0, 0, PBUF_NOFREE);
  pbuf_append(pb, nullptr);
  pbuf_append(pb, &a);
  pbuf_append(pb, &c);
  pbuf_append(pb, nullptr);
  pbuf_append(pb, &d);
  int sum = 0;
  // sum_into dereferences its element unchecked, so the NULL slots must be skipped. The sum is 1 +
  // 3 + 4 = 8.
  pbuf_foreach(pb, sum_into, &sum);
  EXPECT_EQ(sum, 8);
  int one = 1, nine = 9;
  // Both c and d are greater than 1; the first in slot order is returned.
  EXPECT_EQ(pbuf_find(pb, greater_than, &one), &c);
  EXPECT_EQ(pbuf_find(pb, greater_than, &nine), nullptr);
  EXPECT_EQ(pbuf_find(pb, nullptr, &one), nullptr);
  EXPECT_EQ(pbuf_find(pb, pbuf_cmp_pointer, &d), &d);
  pbuf_compress(pb);
  EXPECT_EQ(values(pb), (std::vector<int>{1, 3, 4}));
  pbuf_free(pb);
}

TEST_F(PbufTest, SortUniqueAndMove)
{
  int v[] = {5, 1, 5, 3, 1, 5};
  pbuf_t *pb = pbuf_create(0, 0, count_release);
  for (int &x : v)
    pbuf_append(pb, &x);
  pbuf_append(pb, nullptr);
  // Sorted, the slots hold 1, 1, 3, 5, 5, 5, NULL. Removing duplicates then drops one 1 and two
  // 5s, which makes three releases.
  pbuf_sort(pb, cmp_int_slots);
  EXPECT_EQ(pbuf_unique(pb, cmp_int_slots), 3);
  EXPECT_EQ(released, 3);
  EXPECT_EQ(values(pb), (std::vector<int>{1, 3, 5}));

  pbuf_move(pb, 2);
  EXPECT_EQ(values(pb), (std::vector<int>{-1, -1, 1, 3, 5}));
  // The first three slots are NULL, NULL and 1, so only one release is added, from 3 to 4.
  pbuf_move(pb, -3); // releases the first three slots' elements
  EXPECT_EQ(values(pb), (std::vector<int>{3, 5}));
  EXPECT_EQ(released, 4);
  // A shift beyond the two remaining elements empties the array and releases both, from 4 to 6.
  pbuf_move(pb, -10);
  EXPECT_EQ(pbuf_size(pb), 0);
  EXPECT_EQ(released, 6);
  pbuf_free(pb);
}

TEST_F(PbufTest, PointerComparators)
{
  // The values are equal on purpose: only the addresses may decide the results.
  int arr[2] = {0, 0};
  EXPECT_EQ(pbuf_diff_pointer(&arr[0], &arr[1]), -1);
  EXPECT_EQ(pbuf_diff_pointer(&arr[1], &arr[0]), 1);
  EXPECT_EQ(pbuf_diff_pointer(&arr[1], &arr[1]), 0);
  void *s0 = &arr[0], *s1 = &arr[1];
  // The variant ending in 2 takes addresses of slots, as a sort passes them.
  EXPECT_EQ(pbuf_diff_pointer2(&s0, &s1), -1);
  // This one answers 1 for the same pointer, the opposite sense of the diff functions, which makes
  // it usable as a match function for pbuf_find.
  EXPECT_EQ(pbuf_cmp_pointer(&arr[0], &arr[0]), 1);
  EXPECT_EQ(pbuf_cmp_pointer(&arr[0], &arr[1]), 0);
}

TEST_F(PbufTest, RandomizeIsACyclicPermutation)
{
  pbuf_t *pb = pbuf_create(0, 0, PBUF_NOFREE);
  pbuf_append(pb, &a);
  pbuf_randomize(pb); // one element stays
  EXPECT_EQ(pbuf_getat(pb, 0), &a);
  pbuf_append(pb, &b);
  for (int round = 0; round < 20; round++) {
    pbuf_randomize(pb); // two elements always swap
    // b starts in slot 1, so the swap of round 0 brings it to slot 0, and it alternates from
    // there.
    EXPECT_EQ(pbuf_getat(pb, round % 2 == 0 ? 0 : 1), &b);
  }
  pbuf_free(pb);

  int items[9];
  std::set<std::vector<int>> seen;
  for (int round = 0; round < 200; round++) {
    pbuf_t *p = pbuf_create(0, 0, PBUF_NOFREE);
    for (int &x : items)
      pbuf_append(p, &x);
    pbuf_randomize(p);
    std::vector<int> order;
    for (int i = 0; i < 9; i++) {
      // The distance from the start of items is the element's original position, since each array
      // is filled in that order.
      int ix = (int)(static_cast<int *>(p->ptr[i]) - items);
      // In a single cycle through all nine elements none can keep its place.
      EXPECT_NE(ix, i) << "element stayed in place";
      order.push_back(ix);
    }
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> all(9);
    std::iota(all.begin(), all.end(), 0);
    // Every index must occur exactly once, so the shuffle neither loses nor doubles an element.
    EXPECT_EQ(sorted, all);
    seen.insert(order);
    pbuf_free(p);
  }
  // With that many possible orders, 200 shuffles rarely repeat one, so 100 distinct orders is a
  // loose bound.
  EXPECT_GT(seen.size(), 100u); // 8! = 40320 possible cycles
}

} // namespace
