// Small shared records: money amounts, addresses, decoded messages,
// message-status records and the log-table column lists.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "amount.h"
#include "logtables.h"
#include "message.h"
#include "qeinfo.h"
#include "queuetype.h"

namespace {

constexpr int E8 = 100000000;

TEST(Amount, Parse)
{
  struct Case {
    const char *text;
    int rc, i, d;
  } cases[] = {
      {"12", 0, 12, 0},
      {"12.5", 0, 12, 5 * E8},
      {"12.123456789", 0, 12, 123456789},
      {"12.1234567890", -1, 0, 0},  // ten characters after the point
      {"1.05", 0, 1, 50000000},
      {"abc", 0, 0, 0},
      {"", 0, 0, 0},
      {"-3.25", 0, -3, -250000000},
      {"-0.5", 0, 0, -5 * E8},
      {"  -7", 0, -7, 0},
      {"+2.5", 0, 2, 5 * E8},
      {"3.", 0, 3, 0},
      {".75", 0, 0, 750000000},
      {"8 units", 0, 8, 0},
      {"99999999999999999999", -1, 0, 0}, // beyond 64 bits
      {"3000000000", -1, 0, 0},           // beyond the int part
  };
  for (const Case &c : cases) {
    amount_t a{1, 1};
    EXPECT_EQ(amount_parseptr(&a, c.text), c.rc) << c.text;
    EXPECT_EQ(a.i, c.i) << c.text;
    EXPECT_EQ(a.d, c.d) << c.text;
  }
  amount_t a{5, 5};
  EXPECT_EQ(amount_parseptr(&a, nullptr), 0);
  EXPECT_EQ(a.i, 0);
  EXPECT_EQ(amount_parseptr(nullptr, "1"), -1);
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_append(&v, "4.2");
  EXPECT_EQ(amount_parse(&a, &v), 0);
  EXPECT_EQ(a.i, 4);
  EXPECT_EQ(a.d, 2 * E8);
  vbuf_freeptr(&v);
}

TEST(Amount, AddMultiplyCompare)
{
  struct Add {
    amount_t a, b, sum;
  } adds[] = {
      {{1, 7 * E8}, {0, 6 * E8}, {2, 3 * E8}},
      {{-1, -5 * E8}, {1, 2 * E8}, {0, -3 * E8}},
      {{0, 5 * E8}, {0, -8 * E8}, {0, -3 * E8}},
      {{2000000000, 0}, {-2000000000, -1}, {0, -1}},
      {{0, 999999999}, {0, 1}, {1, 0}},
  };
  for (const Add &c : adds) {
    amount_t s = c.a;
    amount_add(&s, &c.b);
    EXPECT_EQ(s.i, c.sum.i);
    EXPECT_EQ(s.d, c.sum.d);
  }
  struct Mul {
    amount_t a;
    int factor;
    amount_t product;
  } muls[] = {
      {{0, 5 * E8}, 3, {1, 5 * E8}},
      {{-1, -5 * E8}, 2, {-3, 0}},
      {{2, 250000000}, -4, {-9, 0}},
      {{7, 1}, 0, {0, 0}},
      {{0, 333333333}, 3, {0, 999999999}},
  };
  for (const Mul &c : muls) {
    amount_t r{9, 9};
    amount_multiply(&c.a, c.factor, &r);
    EXPECT_EQ(r.i, c.product.i) << c.factor;
    EXPECT_EQ(r.d, c.product.d) << c.factor;
  }
  amount_t r{9, 9};
  amount_multiply(nullptr, 3, &r);
  EXPECT_EQ(r.i, 0);
  EXPECT_EQ(r.d, 0);

  amount_t x{1, 5 * E8};
  EXPECT_EQ(amount_cmp(&x, 1, 5 * E8), 0);
  EXPECT_EQ(amount_cmp(&x, 2, 0), -1);
  EXPECT_EQ(amount_cmp(&x, 1, 4 * E8), 1);
  EXPECT_EQ(amount_cmp(nullptr, 1, 0), 0);
  amount_neg(&x);
  EXPECT_EQ(x.i, -1);
  EXPECT_EQ(x.d, -5 * E8);
}

TEST(Records, AddressAndMessageDefaults)
{
  address_t *a = address_create();
  EXPECT_EQ(a->msgtype, -1);
  EXPECT_EQ(a->addrtype, YRP_ADDRTYPE_PN);
  EXPECT_EQ(a->dlr, -1);
  vbuf_append(&a->orig, "a long address of somebody@example.org");
  address_free(a);
  address_free(nullptr);

  message_t *m = message_create();
  EXPECT_EQ(m->concatsmsref, -1);
  EXPECT_EQ(m->destaddr_ton, YRP_ADDRTON_NOT_SET);
  EXPECT_EQ(m->sourceaddr_npi, YRP_ADDRNPI_NOT_SET);
  EXPECT_EQ(m->destport, -1);
  EXPECT_EQ(m->vp, INT_MIN);
  EXPECT_EQ(m->dlr, 0);
  m->id = xstrdup("id");
  m->receipt = xstrdup("receipt");
  m->pdus = pbuf_create(2, 0, nullptr);
  pbuf_append(m->pdus, kjo_malloc(4));
  yrp_option_add(&m->oh, YRP_KEY_SUBJECT, "s");
  vbuf_append(&m->message, "a message body longer than sixteen bytes");
  m->qe = qe_create(); // not owned by the record
  QE *qe = m->qe;
  message_free(m);
  qe_free0(qe);
}

TEST(Records, MessageStatus)
{
  qeinfo_t *info = qeinfo_create();
  QE *first = qe_create(), *second = qe_create();
  qe_option_add(first, YRP_KEY_STARTSECS, "1000");
  qe_option_add(first, YRP_KEY_USERNAME, "alice");
  qe_option_add(second, YRP_KEY_STARTSECS, "2000");
  qe_option_add(second, YRP_KEY_USERNAME, "bob");
  qe_option_add(second, YRP_KEY_XUSERNAME, "carol");
  qeinfo_update(info, YRP_STATUS_QUEUED, first);
  EXPECT_EQ(info->startsecs, 1000);
  EXPECT_STREQ(vbuf_notnull(&info->username), "alice");
  qeinfo_update(info, YRP_STATUS_DELIVERED, second);
  EXPECT_EQ(info->status, YRP_STATUS_DELIVERED);
  EXPECT_EQ(info->startsecs, 1000);
  EXPECT_STREQ(vbuf_notnull(&info->username), "carol");
  QE *nobody = qe_create();
  qeinfo_update(info, YRP_STATUS_FAILED, nobody);
  EXPECT_STREQ(vbuf_notnull(&info->username), "carol"); // kept without a name
  qeinfo_free(info);
  qe_free0(first);
  qe_free0(second);
  qe_free0(nobody);

  EXPECT_LT(qeinfo_compare("99", 2, "100", 3), 0);
  EXPECT_GT(qeinfo_compare("101", 3, "100", 3), 0);
  EXPECT_EQ(qeinfo_compare("100", 3, "100", 3), 0);
}

TEST(Records, LogTables)
{
  const tableinfo_t *conn = tableinfo_find("connectorlog");
  ASSERT_NE(conn, nullptr);
  EXPECT_STREQ(conn->name, "CONNECTORLOG");
  EXPECT_STREQ(conn->idname, "logid");
  const yrp_colinfo_t *col = tableinfo_findcol(conn, YRP_KEY_DESTADDR);
  ASSERT_NE(col, nullptr);
  EXPECT_EQ(col->valuetype, YRP_TYPE_STRING);
  EXPECT_EQ(tableinfo_findcol(conn, YRP_KEY_MESSAGE), nullptr);
  EXPECT_EQ(tableinfo_findcol(conn, YRP_KEY_ID)->valuetype, YRP_TYPE_INT64);
  EXPECT_EQ(tableinfo_findcol(conn, YRP_KEY_SCTS)->valuetype, YRP_TYPE_TIME);
  const tableinfo_t *filter = tableinfo_find("FilterLog");
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(tableinfo_findcol(filter, YRP_KEY_ID)->valuetype, YRP_TYPE_INT);
  int nconn = 0, nfilter = 0;
  for (const yrp_colinfo_t *c = conn->dbcols; c->key != 0; c++)
    nconn++;
  for (const yrp_colinfo_t *c = filter->dbcols; c->key != 0; c++)
    nfilter++;
  EXPECT_EQ(nconn, 33);
  EXPECT_EQ(nfilter, 24);
  EXPECT_EQ(conn->dbcols[0].key, YRP_KEY_ACLENTRYWHOID);
  EXPECT_EQ(conn->dbcols[32].key, YRP_KEY_VLR);
  EXPECT_EQ(tableinfo_find("routelog"), nullptr);
  EXPECT_EQ(tableinfo_find(nullptr), nullptr);
  EXPECT_EQ(tableinfo_findcol(nullptr, YRP_KEY_ID), nullptr);
}

} // namespace
