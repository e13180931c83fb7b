/*
 * pb.cpp - phone books of the own protocol: named lists of entries
 * (company, name, destination address) in the tables `pb` and `pbentry`
 * of the global database profile, the one DBPROFILE of the configuration
 * in use names.
 *
 * Every operation is one statement on one pooled connection, taken for
 * the operation and given back before the reply. A book is public (type
 * 1) or private to the user who created it. Public books are changed only
 * by holders of the phone-book permission; a private book is changed or
 * listed only by its owner or such a holder, so each change and each
 * listing of entries first looks the book up. A look-up that fails answers
 * "database failure" rather than guessing a type, and a book id naming no
 * book changes nothing.
 *
 * Texts from the request reach SQL only through the driver's quoting
 * (db_appendstring); ids and types are written as the integers they were
 * parsed to.
 */
#include "pb.h"

#include <cstdlib>
#include <string>

#include "dynconf3.h"
#include "xlog.h"
#include "yrpio.h"
#include "yrpserver.h"

namespace {

constexpr const char *kBookTable = "pb";
constexpr const char *kEntryTable = "pbentry";
/* Statements and rows are ISO-8859-1 text: the bytes pass as typed. */
constexpr int kCharset = 3;
/* PBID and PBTYPE count as missing when absent. */
constexpr int kMissing = -1;

/* The global profile, named by DBPROFILE of the configuration in use. */
dbprofile_t *global_profile()
{
  dynconf3_t *conf = dynconf3_hold();
  vbuf_t *name = nullptr;
  dynconf3_get_string_value(conf, CONF_DBPROFILE, &name);
  dynconf3_release(conf);
  dbprofile_t *profile = vbuf_length(name) > 0 ? db_findprofile(vbuf_tostring(name)) : nullptr;
  vbuf_destroy(name);
  return profile;
}

/* A pooled connection of the global profile, given back at scope end. */
class Connection {
public:
  Connection() : dbh_(dbh_fetch(global_profile())) {}
  ~Connection() { dbh_release(dbh_); }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  DBH *get() const { return dbh_; }

private:
  DBH *dbh_;
};

/* A statement's text, freed at scope end. */
class Sql {
public:
  Sql() { vbuf_init0(&text_); }
  ~Sql() { vbuf_freeptr(&text_); }
  Sql(const Sql &) = delete;
  Sql &operator=(const Sql &) = delete;
  vbuf_t *get() { return &text_; }
  Sql &word(const char *text)
  {
    vbuf_append(&text_, text);
    return *this;
  }
  Sql &table(const char *name)
  {
    db_appendtablename(&text_, name);
    return *this;
  }
  Sql &number(int value)
  {
    vbuf_appendint(&text_, value);
    return *this;
  }
  Sql &text(DBH *dbh, const char *value)
  {
    db_appendstring(dbh, &text_, value);
    return *this;
  }
  /* The id the driver supplies for a new row of the table, or nothing. */
  bool new_id(DBH *dbh, const char *name)
  {
    vbuf_t table, id;
    vbuf_init0(&table);
    vbuf_init0(&id);
    db_appendtablename(&table, name);
    db_appendid(dbh, &id, vbuf_notnull(&table));
    bool given = vbuf_length(&id) > 0;
    if (given)
      vbuf_appendbuf(&text_, &id);
    vbuf_freeptr(&table);
    vbuf_freeptr(&id);
    return given;
  }

private:
  vbuf_t text_;
};

/* A result set, freed at scope end; NULL when the statement gave none. */
class Result {
public:
  Result(DBH *dbh, Sql &sql) : result_(dbh_fetch_sql(dbh, sql.get(), kCharset)) {}
  ~Result() { dbresult_free(result_); }
  Result(const Result &) = delete;
  Result &operator=(const Result &) = delete;
  dbresult_t *get() const { return result_; }
  /* The statement's RETCODE: the driver's error, 14 without a result. */
  int code() const { return result_ != nullptr ? result_->err : YRP_RC_DB_FAILURE; }

private:
  dbresult_t *result_;
};

const char *cell(dbrow_t row, int nfields, int i)
{
  return row != nullptr && i < nfields && row[i] != nullptr ? vbuf_notnull(row[i]) : "";
}

struct Book {
  int type = 0;
  std::string owner;
};

enum class Lookup { Failed, NoBook, Found };

/* The type and owner of the book found by id. */
Lookup find_book(DBH *dbh, int id, int kind, Book *book)
{
  if (dbh == nullptr)
    return Lookup::Failed;
  Sql sql;
  if (kind == PB_LOOKUP_BOOK)
    sql.word("SELECT pbtype, username FROM ").table(kBookTable).word(" WHERE pbid=").number(id);
  else
    sql.word("SELECT pb1.pbtype, pb1.username FROM ")
        .table(kBookTable)
        .word(" pb1, ")
        .table(kEntryTable)
        .word(" pbentry1 WHERE pb1.pbid=pbentry1.pbid AND pbentry1.id=")
        .number(id);
  Result result(dbh, sql);
  if (result.get() == nullptr || result.get()->err != 0)
    return Lookup::Failed;
  dbrow_t row = dbresult_fetchrow(result.get());
  if (row == nullptr)
    return Lookup::NoBook;
  int n = result.get()->nfields;
  book->type = atoi(cell(row, n, 0));
  book->owner = cell(row, n, 1);
  return Lookup::Found;
}

bool is_owner(const Book &book, const char *username)
{
  return username != nullptr && *username != '\0' && book.owner == username;
}

/* Whether the user may change the book: holders of the permission every
 * book, others only the private books they created. */
bool may_change(const Book &book, const char *username, int mayadmin)
{
  if (mayadmin)
    return true;
  return book.type != PB_TYPE_PUBLIC && is_owner(book, username);
}

/* Whether the user may list the book's entries: public books everyone. */
bool may_list(const Book &book, const char *username, int mayadmin)
{
  return mayadmin || book.type == PB_TYPE_PUBLIC || is_owner(book, username);
}

/* The options an operation needs, or false for RETCODE 2. */
bool has_arguments(const yrp_oh_t *request, int operation)
{
  auto present = [request](int key) { return yrp_oh_get(request, key) != nullptr; };
  auto number = [request](int key) { return yrp_oh_getint(request, key, kMissing) != kMissing; };
  bool entry_texts = present(YRP_KEY_COMPANY) && present(YRP_KEY_NAME) && present(YRP_KEY_DESTADDR);
  switch (operation) {
  case YRP_OP_PBCREATE:
    return number(YRP_KEY_PBTYPE) && present(YRP_KEY_PBNAME);
  case YRP_OP_PBDELETE:
  case YRP_OP_PBREMOVE:
    return number(YRP_KEY_PBID);
  case YRP_OP_PBADD:
  case YRP_OP_PBUPDATE:
    return number(YRP_KEY_PBID) && entry_texts;
  default:
    return false;
  }
}

void build_create(DBH *dbh, const yrp_oh_t *request, const char *username, Sql &sql)
{
  sql.word("INSERT INTO ").table(kBookTable);
  Sql id;
  if (id.new_id(dbh, kBookTable)) {
    sql.word(" (pbid, pbtype, pbname, username) VALUES (").word(vbuf_notnull(id.get())).word(",");
  } else {
    sql.word(" (pbtype, pbname, username) VALUES (");
  }
  sql.number(yrp_oh_getint(request, YRP_KEY_PBTYPE, kMissing))
      .word(", ")
      .text(dbh, yrp_oh_get(request, YRP_KEY_PBNAME))
      .word(", ")
      .text(dbh, username != nullptr ? username : "")
      .word(")");
}

void build_add(DBH *dbh, const yrp_oh_t *request, int book, Sql &sql)
{
  sql.word("INSERT INTO ").table(kEntryTable);
  Sql id;
  if (id.new_id(dbh, kEntryTable))
    sql.word(" (id, pbid, company, name, destaddr) VALUES (").word(vbuf_notnull(id.get())).word(",");
  else
    sql.word(" (pbid, company, name, destaddr) VALUES (");
  sql.number(book)
      .word(", ")
      .text(dbh, yrp_oh_get(request, YRP_KEY_COMPANY))
      .word(", ")
      .text(dbh, yrp_oh_get(request, YRP_KEY_NAME))
      .word(", ")
      .text(dbh, yrp_oh_get(request, YRP_KEY_DESTADDR))
      .word(")");
}

void build_update(DBH *dbh, const yrp_oh_t *request, int entry, Sql &sql)
{
  sql.word("UPDATE ")
      .table(kEntryTable)
      .word(" SET company=")
      .text(dbh, yrp_oh_get(request, YRP_KEY_COMPANY))
      .word(", name=")
      .text(dbh, yrp_oh_get(request, YRP_KEY_NAME))
      .word(", destaddr=")
      .text(dbh, yrp_oh_get(request, YRP_KEY_DESTADDR))
      .word(" WHERE id=")
      .number(entry);
}

} // namespace

extern "C" {

int pb_gettype(DBH *dbh, int id, int kind)
{
  if (kind != PB_LOOKUP_BOOK && kind != PB_LOOKUP_ENTRY)
    return 0;
  Book book;
  switch (find_book(dbh, id, kind, &book)) {
  case Lookup::Failed:
    return -1;
  case Lookup::NoBook:
    return 0;
  case Lookup::Found:
    break;
  }
  return book.type;
}

int pb_action(yrp_oh_t *request, int operation, const char *username, int mayadmin)
{
  if (!has_arguments(request, operation))
    return YRP_RC_MISSING;
  if (operation == YRP_OP_PBCREATE && yrp_oh_getint(request, YRP_KEY_PBTYPE, kMissing) == PB_TYPE_PUBLIC &&
      !mayadmin)
    return YRP_RC_DENIED;
  Connection dbh;
  if (dbh.get() == nullptr)
    return YRP_RC_DB_FAILURE;

  int id = yrp_oh_getint(request, YRP_KEY_PBID, kMissing);
  if (operation != YRP_OP_PBCREATE) {
    int kind = operation == YRP_OP_PBDELETE || operation == YRP_OP_PBADD ? PB_LOOKUP_BOOK : PB_LOOKUP_ENTRY;
    Book book;
    switch (find_book(dbh.get(), id, kind, &book)) {
    case Lookup::Failed:
      return YRP_RC_DB_FAILURE;
    case Lookup::NoBook:
      return YRP_RC_OK;
    case Lookup::Found:
      if (!may_change(book, username, mayadmin))
        return YRP_RC_DENIED;
      break;
    }
  }

  Sql sql;
  switch (operation) {
  case YRP_OP_PBCREATE:
    build_create(dbh.get(), request, username, sql);
    break;
  case YRP_OP_PBDELETE:
    sql.word("DELETE FROM ").table(kBookTable).word(" WHERE pbid=").number(id);
    break;
  case YRP_OP_PBADD:
    build_add(dbh.get(), request, id, sql);
    break;
  case YRP_OP_PBUPDATE:
    build_update(dbh.get(), request, id, sql);
    break;
  case YRP_OP_PBREMOVE:
    sql.word("DELETE FROM ").table(kEntryTable).word(" WHERE id=").number(id);
    break;
  default:
    return YRP_RC_MISSING;
  }
  Result result(dbh.get(), sql);
  return result.code();
}

void pb_genlist_to(yrp_oh_t *request, const char *username, int mayadmin, yrp_oh_t *reply)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter\n", __func__);
  Connection dbh;
  if (dbh.get() == nullptr || reply == nullptr)
    return;
  int book = yrp_oh_getint(request, YRP_KEY_PBID, kMissing);
  bool entries = book != kMissing;
  Sql sql;
  if (!entries) {
    sql.word("SELECT pbid, pbtype, pbname FROM ").table(kBookTable);
    if (!mayadmin)
      sql.word(" WHERE username=").text(dbh.get(), username != nullptr ? username : "").word(" OR pbtype=").number(
          PB_TYPE_PUBLIC);
  } else {
    Book found;
    switch (find_book(dbh.get(), book, PB_LOOKUP_BOOK, &found)) {
    case Lookup::Failed:
      yrp_option_addint(reply, YRP_KEY_RETCODE, YRP_RC_DB_FAILURE);
      return;
    case Lookup::NoBook:
      yrp_option_addint(reply, YRP_KEY_RETCODE, YRP_RC_OK);
      return;
    case Lookup::Found:
      if (!may_list(found, username, mayadmin)) {
        yrp_option_addint(reply, YRP_KEY_RETCODE, YRP_RC_DENIED);
        return;
      }
      break;
    }
    sql.word("SELECT id, company, name, destaddr FROM ").table(kEntryTable).word(" WHERE pbid=").number(book);
  }
  Result result(dbh.get(), sql);
  if (result.get() == nullptr) {
    yrp_option_addint(reply, YRP_KEY_RETCODE, YRP_RC_DB_FAILURE);
    return;
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: err=%d\n", __func__, result.code());
  yrp_option_addint(reply, YRP_KEY_RETCODE, result.code());
  int n = result.get()->nfields;
  static const int kBookKeys[] = {YRP_KEY_PBID, YRP_KEY_PBTYPE, YRP_KEY_PBNAME};
  static const int kEntryKeys[] = {YRP_KEY_PBID, YRP_KEY_COMPANY, YRP_KEY_NAME, YRP_KEY_DESTADDR};
  const int *keys = entries ? kEntryKeys : kBookKeys;
  int nkeys = entries ? 4 : 3;
  while (dbrow_t row = dbresult_fetchrow(result.get())) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: field 1=%s\n", __func__, cell(row, n, 1));
    for (int i = 0; i < nkeys; i++)
      yrp_option_add(reply, keys[i], cell(row, n, i));
  }
}

} // extern "C"
