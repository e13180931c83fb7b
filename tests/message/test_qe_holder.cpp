// The queue-entry holder: an entry still held at the end of a scope is
// freed (on an early return as on the normal way out); one handed on with
// release() is left to its new owner.
#include <gtest/gtest.h>

#include "queuetype.h"
#include "scoped.h"
#include "qe_holder.h"

namespace {

int frees = 0;

// An entry whose release is counted through its driver data.
QE *counted_entry()
{
  QE *qe = qe_create();
  qe->proxydata = kjo_malloc(1);
  qe->proxydata_free = [](void *p) {
    frees++;
    kjo_free(p);
  };
  return qe;
}

// Takes an entry over; hands it to *out unless it leaves early.
int take_over(QE *qe, bool leave_early, QE **out)
{
  qe_holder held(qe);
  if (leave_early)
    return -1;
  *out = held.release();
  return 0;
}

TEST(QeHolder, FreesUnlessReleased)
{
  struct Case {
    bool leave_early;
    int freed;
  };
  for (const Case &c : {Case{true, 1}, Case{false, 0}}) {
    frees = 0;
    QE *out = nullptr;
    EXPECT_EQ(take_over(counted_entry(), c.leave_early, &out), c.leave_early ? -1 : 0);
    EXPECT_EQ(frees, c.freed) << c.leave_early;
    EXPECT_EQ(out != nullptr, !c.leave_early);
    qe_free2(out, 0); // the new owner's part
  }
}

TEST(QeHolder, ReleaseGivesTheEntryAndEmptiesTheHolder)
{
  frees = 0;
  QE *qe = counted_entry();
  qe_holder held(qe, 0);
  EXPECT_TRUE(held);
  EXPECT_EQ(held.get(), qe);
  EXPECT_EQ(held.release(), qe);
  EXPECT_FALSE(held);
  EXPECT_EQ(held.release(), nullptr);
  qe_free2(qe, 0);
  EXPECT_EQ(frees, 1);
}

TEST(QeHolder, EmptyHolderIsHarmless)
{
  qe_holder held(nullptr);
  EXPECT_FALSE(held);
}

} // namespace
