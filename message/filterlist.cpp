/*
 * filterlist.cpp - condition lists over a message's options, and filter
 * lists: files of "result TAB conditions" lines shared by file name.
 *
 * A parsed condition list never changes; matching only reads it. A filter
 * list's lines are replaced only under its write lock (a load after a
 * refresh marked it unloaded), and matches hold the read lock for the
 * whole scan, so no match ever sees lines being freed. The list of filter
 * lists only grows until shutdown; its own mutex guards look-ups and
 * additions.
 */
#include "filterlist.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scoped.h"
#include "xlog.h"
#include "xtime.h"

namespace {

// NULL until the first look-up. Lists are not removed one by one, so a pointer from
// filterlist_findbyname holds until filterlists_cleanup.
pbuf_t *filterlists;

// Lazily created under a lock taken by the only function that can be
// first: the look-up by name, which runs before any match.
mutex_t *filterlists_mutex()
{
  // The language runs this initialiser once even if threads arrive together. The mutex is not
  // freed, so it outlasts filterlists_cleanup.
  static mutex_t *m = mutex_create2("filterlists");
  return m;
}

// Appends one condition, which the list then owns. A regexp condition has re set and value NULL,
// the others the reverse. On a bad pattern nothing is appended and *ok becomes false; it is not
// set to true here, so the caller starts it that way.
void add_condition(pbuf_t *list, int key, int op, const char *value, int len, bool *ok)
{
  auto *c = static_cast<condition_t *>(kjo_calloc(1, sizeof(condition_t)));
  c->op = op;
  c->key = key;
  if (op == CONDITION_OP_REGEXP) {
    int errcode = 0;
    PCRE2_SIZE erroffset = 0;
    // Compiled once at parse time, so a match only has to run it. The length is passed because the
    // value is a slice of the line without its own terminator.
    c->re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(value), static_cast<PCRE2_SIZE>(len), 0, &errcode,
                          &erroffset, nullptr);
    if (c->re == nullptr) {
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(errcode, msg, sizeof msg);
      // The log's %s needs a terminated string, and value runs on into the rest of the line.
      std::string text(value, static_cast<size_t>(len));
      xlog(XF_GENERAL + XL_ERROR, "%s: regexp `%s' error at %ld: `%s'\n", "parse_condition_line", text.c_str(),
           static_cast<long>(erroffset), reinterpret_cast<char *>(msg));
      kjo_free(c);
      *ok = false;
      return;
    }
  } else {
    c->value = yrp_option_create_string(key, value, len);
  }
  pbuf_append(list, c);
}

// The key, operator and value items of one line; false (logged) when the
// line does not parse.
bool parse_condition_line(const char *line, pbuf_t *list)
{
  // States: 0 collects the key, 1 wants the operator, 2 skips blanks before the value, 3 reads the
  // value, 4 waits for the next key. With two known keys, "ab=1, cd^x" gives "ab" equal to "1" and
  // "cd" beginning with "x". A line that is empty or starts with a blank fails in state 0, as no
  // key has been collected.
  int state = 0;
  std::string key;
  int keyno = -1;
  int op = CONDITION_OP_TRUE;
  const char *value = nullptr;
  bool ok = true;
  for (int pos = 0;; pos++) {
    char ch = line[pos];
    switch (state) {
    case 0:
      if (isalnum(static_cast<unsigned char>(ch))) {
        key.push_back(ch);
        break;
      }
      if (key.empty()) {
        xlog(XF_GENERAL + XL_ERROR, "%s: parse error at pos %d: %s\n", __func__, pos, line);
        return false;
      }
      keyno = yrp_getkey(key.c_str());
      if (keyno <= 0) {
        xlog(XF_GENERAL + XL_ERROR, "%s: unknown key at pos %d: %s\n", __func__, pos, line);
        return false;
      }
      xlog(XF_GENERAL + XL_DEBUG2, "%s: using key %d\n", __func__, keyno);
      // Emptied now because state 4 pushes the first character of the next key.
      key.clear();
      state = 1;
      // The character that ended the key may be the operator itself, as in "ab=1", so it has to be
      // looked at again.
      [[fallthrough]];
    case 1: {
      if (ch != '\0' && isspace(static_cast<unsigned char>(ch)))
        break;
      // The position in this string is the operator code, so CONDITION_OP_EQ, LT, GT, BEGINS and
      // ENDS have to be 0 to 4 in this order.
      static const char ops[] = "=<>^$";
      // strchr also finds the terminator, so without the test a line ending after its key would
      // get code 5 instead of an error.
      const char *p = ch != '\0' ? strchr(ops, ch) : nullptr;
      if (p != nullptr)
        op = static_cast<int>(p - ops);
      else if (ch == '~')
        op = CONDITION_OP_REGEXP;
      else {
        xlog(XF_GENERAL + XL_ERROR, "%s: unknown operator at pos %d: %s\n", __func__, pos, line);
        return false;
      }
      xlog(XF_GENERAL + XL_DEBUG2, "%s: using op %d\n", __func__, op);
      state = 2;
      break;
    }
    case 2:
      if (ch != '\0' && isspace(static_cast<unsigned char>(ch)))
        break;
      if (ch == '\0')
        break;
      value = line + pos;
      state = 3;
      // The first character may already be the comma: "ab=,cd=1" gives "ab" an empty value.
      [[fallthrough]];
    case 3:
      // A comma ends the value and cannot be escaped, so a regexp such as "a{1,2}" is cut after
      // "a{1". Blanks before the comma stay part of the value.
      if (ch == ',' || ch == '\0') {
        // In "ab=12," the value starts at 3 and the comma is at 5, which gives length 2.
        int len = static_cast<int>(line + pos - value);
        xlog(XF_GENERAL + XL_DEBUG2, "%s: using value (len=%d) %.*s\n", __func__, len, len, value);
        add_condition(list, keyno, op, value, len, &ok);
        if (!ok)
          return false;
        state = 4;
      }
      break;
    case 4:
      // A line may end here, so a trailing comma is accepted.
      if (ch == '\0' || isspace(static_cast<unsigned char>(ch)))
        break;
      key.push_back(ch);
      state = 0;
      if (!isalnum(static_cast<unsigned char>(ch))) {
        xlog(XF_GENERAL + XL_ERROR, "%s: parse error at pos %d: %s\n", __func__, pos, line);
        return false;
      }
      break;
    }
    // Tested after the switch because the terminator must pass through the states first: it closes
    // the last value in state 3.
    if (ch == '\0')
      break;
  }
  xlog(XF_GENERAL + XL_DEBUG2, "%s: final state %d\n", __func__, state);
  return true;
}

// Compares a message text with a condition text by op; integers compare
// as numbers for "=", "<" and ">".
bool compare(const condition_t *c, bool numeric, long mval, long cval, const char *mtext, int mlen,
             const char *ctext, int clen)
{
  // For "<" and ">" texts go by byte order, so "10" is less than "9" as text but not as a number.
  switch (c->op) {
  case CONDITION_OP_EQ:
    if (numeric) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: Is %ld equal to %ld?\n", "condition_match", mval, cval);
      return mval == cval;
    }
    xlog(XF_GENERAL + XL_DEBUG2, "%s: Is `%s' equal to `%s'?\n", "condition_match", mtext, ctext);
    return mlen == clen && memcmp(mtext, ctext, static_cast<size_t>(mlen)) == 0;
  case CONDITION_OP_LT:
    if (numeric) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: Is %ld less than %ld?\n", "condition_match", mval, cval);
      return mval < cval;
    }
    xlog(XF_GENERAL + XL_DEBUG2, "%s: Is `%s' less than `%s'?\n", "condition_match", mtext, ctext);
    return strcmp(mtext, ctext) < 0;
  case CONDITION_OP_GT:
    if (numeric) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: Is %ld greater than %ld?\n", "condition_match", mval, cval);
      return mval > cval;
    }
    xlog(XF_GENERAL + XL_DEBUG2, "%s: Is `%s' greater than `%s'?\n", "condition_match", mtext, ctext);
    return strcmp(mtext, ctext) > 0;
  case CONDITION_OP_BEGINS:
    xlog(XF_GENERAL + XL_DEBUG2, "%s: Does '%s' begin with %d chars: `%.*s'?\n", "condition_match", mtext, clen,
         clen, ctext);
    // The length test comes first and keeps memcmp inside the message text.
    return mlen >= clen && memcmp(mtext, ctext, static_cast<size_t>(clen)) == 0;
  case CONDITION_OP_ENDS:
    xlog(XF_GENERAL + XL_DEBUG2, "%s: Does '%s' end with %d chars: `%.*s'?\n", "condition_match", mtext, clen,
         clen, ctext);
    // With text "31612" and condition "12" the comparison starts at offset 3.
    return mlen >= clen && memcmp(mtext + mlen - clen, ctext, static_cast<size_t>(clen)) == 0;
  case CONDITION_OP_REGEXP: {
    // condition_match clears numeric for "^" and "$" but not for "~", so a regexp on an integer or
    // time option ends here and fails.
    if (numeric) {
      xlog(XF_GENERAL + XL_WARNING, "%s: unsupported value type for regexp matching of key %d\n",
           "condition_match", c->key);
      return false;
    }
    xlog(XF_GENERAL + XL_DEBUG2, "%s: Does `%s' match the regexp?\n", "condition_match", mtext);
    // Match data is made per call because threads holding the read lock share the same condition.
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(c->re, nullptr);
    int rc = pcre2_match(c->re, reinterpret_cast<PCRE2_SPTR>(mtext), static_cast<PCRE2_SIZE>(mlen), 0, 0, md,
                         nullptr);
    pcre2_match_data_free(md);
    // PCRE2 returns a negative code both for no match and for an error, so either counts as no.
    // The pattern may match anywhere in the text unless it is anchored itself.
    return rc >= 0;
  }
  default:
    return true;
  }
}

// Carries the condition into the option walk and the answer back out. Once result is true,
// custom_visit returns early for the remaining options.
struct custom_arg {
  const condition_t *cond;
  bool result;
};

// One SMPPOPTION value "tag:value" against a custom-field condition.
void custom_visit(yrp_option_t *option, void *arg)
{
  auto *a = static_cast<custom_arg *>(arg);
  if (a->result)
    return;
  int len = 0;
  const char *text = yrp_option_get2(option, &len);
  if (text == nullptr)
    return;
  char *end = nullptr;
  errno = 0;
  // Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0. Values without a nonzero
  // number directly followed by a colon are passed over.
  long tag = strtol(text, &end, 0);
  if (end == text || tag == 0 || *end != ':')
    return;
  const char *mval = end + 1;
  // For "0x1400:abc", length 10, the value starts at offset 7, which leaves 3.
  int mlen = len - static_cast<int>(mval - text);
  int clen = 0;
  const char *cval = a->cond->value != nullptr ? yrp_option_get2(a->cond->value, &clen) : "";
  xlog(XF_GENERAL + XL_DEBUG2, "%s: Compare with custom field 0x%lx: `%s' (length %d) with given `%.*s'\n",
       "condition_match", tag, mval, mlen, clen, cval);
  // Custom values are compared as text, even if both sides look like numbers.
  a->result = compare(a->cond, false, 0, 0, mval, mlen, cval, clen);
}

bool condition_match(const condition_t *c, const QE *qe)
{
  // Keys in this range are tested against the message's SMPPOPTION options. If there are none the
  // result stays false for any operator, unlike an absent ordinary option.
  if (c->key >= CONDITION_CUSTOM_KEY_MIN && c->key <= CONDITION_CUSTOM_KEY_MAX) {
    custom_arg arg{c, false};
    qe_foreach_keyed_option(const_cast<QE *>(qe), YRP_KEY_SMPPOPTION, custom_visit, &arg);
    return arg.result;
  }
  int clen = 0;
  const char *ctext = c->value != nullptr ? yrp_option_get2(c->value, &clen) : "";
  if (ctext == nullptr)
    ctext = "";
  bool numeric = false;
  long mval = 0, cval = 0;
  const char *mtext = "";
  int mlen = 0;
  // Declared outside the switch because mtext points into it until compare returns.
  std::string mbuf;
  // The type of the message's option decides how to compare, not the form of the condition's text.
  switch (qe_option_gettype(qe, c->key)) {
  case YRP_TYPE_INT:
  case YRP_TYPE_TIME: {
    mval = qe_option_gettype(qe, c->key) == YRP_TYPE_INT
               ? qe_option_getint(qe, c->key, 0)
               : static_cast<long>(qe_option_gettime(qe, c->key, 0));
    // Condition text that does not start with a number counts as 0.
    cval = strtol(ctext, nullptr, 10);
    // The decimal text is for "^" and "$": 31612 begins with "316".
    mbuf = std::to_string(mval);
    mtext = mbuf.c_str();
    mlen = static_cast<int>(mbuf.size());
    numeric = true;
    break;
  }
  case YRP_TYPE_STRING:
    mtext = qe_option_get2(qe, c->key, &mlen);
    if (mtext == nullptr) {
      mtext = "";
      mlen = 0;
    }
    break;
  case YRP_TYPE_NONE:
    // An absent option compares as an empty text with an empty text.
    ctext = "";
    // The length has to be cleared as well, since "=" compares lengths first and a leftover one
    // would make two empty texts differ.
    clen = 0;
    break;
  default:
    xlog(XF_GENERAL + XL_WARNING, "%s: ignoring key %d with unknown value type\n", __func__, c->key);
    return false;
  }
  xlog(XF_GENERAL + XL_DEBUG2, "%s: comparing key %d with op %d\n", __func__, c->key, c->op);
  // "^" and "$" compare the texts of integers too.
  if (numeric && (c->op == CONDITION_OP_BEGINS || c->op == CONDITION_OP_ENDS))
    numeric = false;
  return compare(c, numeric, mval, cval, mtext, mlen, ctext, clen);
}

void conditional_result_free(void *p)
{
  auto *r = static_cast<conditional_result_t *>(p);
  if (r == nullptr)
    return;
  pbuf_free(r->conditions);
  vbuf_freeptr(&r->result);
  kjo_free(r);
}

// Frees the lock too, so no match may still be using the list.
void filterlist_free(void *p)
{
  auto *l = static_cast<filterlist_t *>(p);
  if (l == nullptr)
    return;
  pbuf_free(l->condlist);
  vbuf_freeptr(&l->filename);
  rwlock_free(l->lock);
  kjo_free(l);
}

// Reads the file into the list; called with the write lock held.
bool filterlist_load(filterlist_t *l)
{
  // Several matches can queue for the write lock after finding the list unloaded. The first one
  // reads the file and the others return here.
  if (l->flags & FILTERLIST_LOADED)
    return true;
  const char *name = vbuf_notnull(&l->filename);
  std::string path;
  if (name[0] == '/')
    path = name;
  else
    path = std::string(quzdir != nullptr ? quzdir : ".") + "/" + name;
  if (path.size() > 4095) {
    xlog(XF_GENERAL + XL_ERROR, "%s: filename %s/%s too long\n", __func__, quzdir != nullptr ? quzdir : ".", name);
    return false;
  }
  // Opened before the old lines are dropped. If it fails, they stay in memory but are not used,
  // since the list is still unloaded and the next match tries again.
  FILE *fp = fopen(path.c_str(), "r");
  if (fp == nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: can't open %s\n", __func__, path.c_str());
    return false;
  }
  if (l->condlist == nullptr)
    l->condlist = pbuf_create(8, 0, conditional_result_free);
  else
    pbuf_clear(l->condlist);
  vbuf_t line;
  vbuf_init0(&line);
  int row = 0;
  bool ok = true;
  while (ok && vbuf_gets(&line, fp) >= 0) {
    row++;
    std::string text(line.ptr != nullptr ? line.ptr : "", line.len);
    // A "#" starts a comment anywhere, even inside a value. Blanks before it are kept, so "ab=1 #
    // note" compares with "1 " including the blank.
    size_t hash = text.find('#');
    if (hash != std::string::npos)
      text.resize(hash);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    // Skipped lines were already counted in row, so logged numbers agree with the file.
    if (text.empty())
      continue;
    size_t tab = text.find('\t');
    // One bad line fails the whole load. Lines read before it stay in condlist, but without the
    // loaded flag no match scans them, and the next match reads the file again.
    if (tab == std::string::npos) {
      xlog(XF_GENERAL + XL_ERROR, "%s: missing Tab on line %d in %s\n", __func__, row, path.c_str());
      ok = false;
      break;
    }
    pbuf_t *conds = conditions_parse(text.c_str() + tab + 1);
    if (conds == nullptr) {
      ok = false;
      break;
    }
    auto *r = static_cast<conditional_result_t *>(kjo_calloc(1, sizeof(conditional_result_t)));
    vbuf_init0(&r->result);
    // Only the first Tab separates: "10", a Tab and "ab=1" give tab 2 and result "10". Later Tabs
    // are blanks to the condition parser.
    vbuf_append2(&r->result, text.data(), static_cast<int>(tab));
    r->conditions = conds;
    pbuf_append(l->condlist, r);
  }
  vbuf_freeptr(&line);
  fclose(fp);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: found %d conditional results in %s\n", __func__, pbuf_size(l->condlist),
       path.c_str());
  if (ok)
    l->flags |= FILTERLIST_LOADED;
  return ok;
}

} // namespace

void condition_free(void *p)
{
  auto *c = static_cast<condition_t *>(p);
  if (c == nullptr)
    return;
  yrp_option_free(c->value);
  if (c->re != nullptr)
    pcre2_code_free(c->re);
  kjo_free(c);
}

// Returns a list the caller frees, or NULL on a NULL or faulty line. Test for NULL before
// matching, because conditions_match takes NULL as no conditions and answers 1.
pbuf_t *conditions_parse(const char *line)
{
  if (line == nullptr)
    return nullptr;
  pbuf_t *list = pbuf_create(4, 0, condition_free);
  if (!parse_condition_line(line, list)) {
    // Also frees the conditions parsed before the error.
    pbuf_free(list);
    return nullptr;
  }
  return list;
}

// All conditions must hold, and the first that fails ends the check. NULL or empty conditions
// match, the NULL test coming before the one for a missing message.
int conditions_match(const pbuf_t *conditions, const QE *qe)
{
  if (conditions == nullptr)
    return 1;
  if (qe == nullptr)
    return 0;
  for (int i = 0; i < pbuf_size(conditions); i++) {
    auto *c = static_cast<const condition_t *>(pbuf_getat(conditions, i));
    if (c != nullptr && !condition_match(c, qe)) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: no, comparision with option %d failed\n", __func__, c->key);
      return 0;
    }
  }
  return 1;
}

// Returns the shared list for this name, adding an unloaded one if needed. The file is not opened
// here, so a missing file shows only at the first match. Names are compared as written: "a" and
// "./a" become two lists.
filterlist_t *filterlist_findbyname(const char *filename)
{
  if (filename == nullptr)
    return nullptr;
  mutex_t *m = filterlists_mutex();
  // Held over both search and append, so two threads asking for a new name cannot both add it.
  mutex_guard guard(m);
  if (filterlists == nullptr) {
    filterlists = pbuf_create(4, 0, filterlist_free);
  }
  for (int i = 0; i < pbuf_size(filterlists); i++) {
    auto *l = static_cast<filterlist_t *>(pbuf_getat(filterlists, i));
    if (l != nullptr && strcmp(vbuf_notnull(&l->filename), filename) == 0)
      return l;
  }
  auto *l = static_cast<filterlist_t *>(kjo_calloc(1, sizeof(filterlist_t)));
  vbuf_init0(&l->filename);
  vbuf_append(&l->filename, filename);
  l->lock = rwlock_create();
  pbuf_append(filterlists, l);
  return l;
}

// The first line in file order whose conditions hold gives the result, so specific lines belong
// above general ones. The result buffer is touched only on a match; a failed load returns 0 like
// no match.
int filterlist_match(filterlist_t *list, const QE *qe, vbuf_t *result)
{
  if (list == nullptr || qe == nullptr)
    return 0;
  rwlock_readlock(list->lock);
  if (!(list->flags & FILTERLIST_LOADED)) {
    // The read lock is given up before the write lock is requested, as waiting for it while still
    // a reader would block on ourselves.
    rwlock_unlock_reader(list->lock);
    rwlock_writelock(list->lock);
    bool ok = filterlist_load(list);
    rwlock_unlock_writer(list->lock);
    if (!ok) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: return NULL at %d\n", __func__, 606);
      return 0;
    }
    rwlock_readlock(list->lock);
    // A refresh between the two locks leaves it unloaded: load it again
    // at the next match rather than read lines that may be replaced.
    if (!(list->flags & FILTERLIST_LOADED)) {
      rwlock_unlock_reader(list->lock);
      return 0;
    }
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: search %d conditional results\n", __func__, pbuf_size(list->condlist));
  for (int i = 0; i < pbuf_size(list->condlist); i++) {
    auto *r = static_cast<conditional_result_t *>(pbuf_getat(list->condlist, i));
    if (r != nullptr && conditions_match(r->conditions, qe)) {
      xlog(XF_GENERAL + XL_DEBUG, "%s: return %s\n", __func__, vbuf_notnull(&r->result));
      if (result != nullptr) {
        // The old content is replaced, not extended. The copy is made before unlocking because the
        // line may be freed by a reload afterwards.
        result->len = 0;
        if (result->ptr != nullptr)
          result->ptr[0] = '\0';
        vbuf_appendbuf(result, &r->result);
      }
      rwlock_unlock_reader(list->lock);
      return 1;
    }
  }
  rwlock_unlock_reader(list->lock);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: return NULL at %d\n", __func__, 616);
  return 0;
}

// Only marks the lists; the next match of each reads its file again. The write lock waits for
// running matches to finish. The order is the mutex first, then a list's lock, and
// filterlist_match keeps to it by not taking the mutex.
void filterlists_refresh(void)
{
  mutex_guard guard(filterlists_mutex());
  for (int i = 0; i < pbuf_size(filterlists); i++) {
    auto *l = static_cast<filterlist_t *>(pbuf_getat(filterlists, i));
    if (l == nullptr)
      continue;
    rwlock_writelock(l->lock);
    l->flags &= ~FILTERLIST_LOADED;
    rwlock_unlock_writer(l->lock);
  }
}

// Pointers from filterlist_findbyname are invalid after this, so matching must have stopped.
// Resetting to NULL lets a later look-up start a new list.
void filterlists_cleanup(void)
{
  mutex_guard guard(filterlists_mutex());
  pbuf_free(filterlists);
  filterlists = nullptr;
}
