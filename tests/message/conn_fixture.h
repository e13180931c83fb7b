// A connector with one instance as the engine sets them up before any
// setting is read: every optional value "not set", its own locks, and a
// logged-in user on demand.
#ifndef QUZ_TEST_CONN_FIXTURE_H
#define QUZ_TEST_CONN_FIXTURE_H

#include <climits>
#include <cstring>

#include "accessuser.h"
#include "connector.h"
#include "textrules.h"

// Joins a connector, its one instance and a user through pointers into the object itself: c.name,
// cc.connector, cc.nameno and, after login(), cc.au. The constructor fills in the unset values and
// creates the locks, which the destructor destroys last. Until login() runs, cc.au is null.
struct TestConn {
  connector_t c{};
  connectorchild_t cc{};
  accessuser_t au{};
  char name[16];
  char label[24];
  char user[16] = "alice";

  explicit TestConn(const char *n = "in", int type = CONNECTOR_TYPE_INCOMING)
  {
    snprintf(name, sizeof name, "%s", n);
    snprintf(label, sizeof label, "(%s,0)", n);
    c.name = name;
    c.type = type;
    c.flaglock = mutex_create2("TestConn");
    c.default_msgtype = 1;
    // INT_MIN stands for "not set", because 0 and -1 could be real settings.
    c.default_charcode_text_in = INT_MIN;
    c.default_charcode_text_in_soft = INT_MIN;
    c.default_charcode_text_out = INT_MIN;
    c.force_charcode = INT_MIN;
    c.default_vp = INT_MIN;
    c.force_vp = INT_MIN;
    c.max_vp = -1;
    for (auto &a : c.addressinfo)
      for (auto &b : a)
        for (auto &i : b)
          i = {-1, -1, nullptr};
    const int tonnpi[6] = {3, 0, 5, 0, 1, 1};
    memcpy(c.tonnpi_values, tonnpi, sizeof tonnpi);
    yrp_oh_init(&c.oh_default, 4);
    yrp_oh_init(&c.oh_forced, 4);
    cc.connector = &c;
    cc.nameno = label;
    cc.userlock = mutex_create2("TestConn");
    vbuf_init0(&cc.username);
  }
  ~TestConn()
  {
    mapping_free(c.mapping);
    sublist_free(c.regexp_message);
    sublist_free(c.regexp_keyword);
    yrp_oh_destroy(&c.oh_default);
    yrp_oh_destroy(&c.oh_forced);
    vbuf_freeptr(&cc.username);
    mutex_destroy(cc.userlock);
    mutex_destroy(c.flaglock);
  }
  // A copy would still point into the first object, and both would free the same locks and lists.
  TestConn(const TestConn &) = delete;
  TestConn &operator=(const TestConn &) = delete;

  // To log in as someone else, write the name into user before this call.
  void login(int min_vp = 0, int max_vp = 0)
  {
    au.user = user;
    au.min_vp = min_vp;
    au.max_vp = max_vp;
    cc.au = &au;
    vbuf_init(&cc.username);
    vbuf_append(&cc.username, user);
  }
};

#endif
