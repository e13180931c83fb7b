/*
 * qe.cpp - the queue entry: creation, release, keyed access, the fixed
 * walk, the queue order, the lock and the XML form.
 *
 * Every key has exactly one home, declared once in qe_slots.h; the keyed
 * operations below find it there (a key without a row lives in the option
 * list `oh`), and the walk visits the table's rows in order.
 *
 * Writers keep the option states of the slots honest (an unchanged value
 * leaves a stored slot SAVED), because the stores and the route log write
 * only what changed.
 */
#include "queuetype.h"

#include <malloc.h>

#include <atomic>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector_admin.h"
#include "connector.h"
#include "mms.h"
#include "qe_slots.h"
#include "queues.h"
#include "xstring.h"
#include "xtime.h"

namespace {

// ---- where keys live ------------------------------------------------------

using qe_slots::Home;
using qe_slots::Row;
using qe_slots::row_of;
using qe_slots::slot_edit;
using qe_slots::slot_get2;
using qe_slots::slot_getint;
using qe_slots::View;
using qe_slots::Walk;

template <qe_slots::Slot S> void slot_setint(S &s, int value)
{
  slot_edit(s, [value](yrp_option_t *o) { yrp_option_setint(o, value); });
}

// The record a header given as bytes is parsed into. A new one writes a
// single-part concatenation element too, as every header record of an
// entry does: the stored header of an entry then reads back to the same
// bytes.
udh_t *udh_home(QE *qe)
{
  return qe->udh != nullptr ? qe->udh : udh_create(UDH_FLAG_CONCAT_ALWAYS);
}

int64_t member_value(const QE *qe, const Row &r)
{
  return r.int_member != nullptr ? qe->*r.int_member : (int64_t)(qe->*r.time_member);
}

void set_member(QE *qe, const Row &r, int64_t value)
{
  if (r.int_member != nullptr)
    qe->*r.int_member = (int)value;
  else
    qe->*r.time_member = (time_t)value;
}

// Reads the decimal / 0x / 0 number at the start of a byte range with C
// strtol rules (base 0); false when no digit is read.
bool read_number(const void *bytes, int len, long *out)
{
  std::string text(static_cast<const char *>(bytes), (size_t)len);
  char *end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 0);
  if (end == text.c_str())
    return false;
  *out = v;
  return true;
}

int clamp_int(long v)
{
  if (v < INT_MIN)
    return INT_MIN;
  if (v > INT_MAX)
    return INT_MAX;
  return (int)v;
}

// Files an integer in its home. True when the key is done; DELTIME and
// INSTANCE set their member and go on to the list, as every other key.
bool file_int(QE *qe, const Row &r, int value)
{
  switch (r.home) {
  case Home::IntSlot:
    slot_setint(qe->*r.islot, value);
    return true;
  case Home::HeaderField:
    if (qe->udh == nullptr)
      qe->udh = udh_create(UDH_FLAG_CONCAT_ALWAYS);
    qe->udh->*r.field = value;
    return true;
  case Home::Member:
    set_member(qe, r, value);
    return true;
  case Home::MemberAndList:
    set_member(qe, r, value);
    return false;
  default:
    return false;
  }
}

void refuse_messagelen(const char *func, const QE *qe, int value)
{
  xlog(XF_GENERAL + XL_WARNING, "%s: Trying to set message len to %d on message %s\n", func, value,
       qe->id_s);
}

// A UUID in its 36-character text form (any case).
bool is_uuid_text(const char *p, int len)
{
  if (len != 36)
    return false;
  for (int i = 0; i < 36; i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (p[i] != '-')
        return false;
    } else if (index_hex[(unsigned char)p[i]] < 0) {
      return false;
    }
  }
  return true;
}

// A positive number standing for a UUID text id whose own number is not
// known (an entry reloaded from a store keyed by the UUID): the queue
// order treats equal numbers as the same entry, so reloaded entries must
// not all share 0.
int64_t uuid_number(const char *p)
{
  uint64_t hi = 0, lo = 0;
  int n = 0;
  for (int i = 0; i < 36; i++) {
    if (p[i] == '-')
      continue;
    uint64_t nibble = (uint64_t)index_hex[(unsigned char)p[i]];
    if (n++ < 16)
      hi = hi << 4 | nibble;
    else
      lo = lo << 4 | nibble;
  }
  int64_t v = (int64_t)((hi ^ lo) & (uint64_t)INT64_MAX);
  return v != 0 ? v : 1;
}

// ID from text. A numeric text sets both forms from the number (a text
// without digits gives 0). A UUID text id is kept as given: in UUID mode
// it is the store key and the id clients know, and must survive a reload.
void set_id_from_text(QE *qe, const char *bytes, int len)
{
  if (is_uuid_text(bytes, len)) {
    memcpy(qe->id_s, bytes, 36);
    qe->id_s[36] = '\0';
    if (qe->id_private == 0)
      qe->id_private = uuid_number(bytes);
    return;
  }
  std::string text(bytes, (size_t)len);
  long long v = strtoll(text.c_str(), nullptr, 0);
  qe->id_private = v;
  snprintf(qe->id_s, sizeof qe->id_s, "%lld", v);
}

void set_buffer(vbuf_t *vbuf, const void *bytes, int len)
{
  vbuf_init(vbuf);
  if (bytes != nullptr && len > 0)
    vbuf_append2(vbuf, bytes, len);
}

// Sets a row's buffer; an empty value makes no side record.
void set_row_buffer(QE *qe, const Row &r, const void *bytes, int len)
{
  vbuf_t *b = bytes != nullptr && len > 0 ? qe_slots::buffer_w(qe, r) : qe_slots::buffer_if(qe, r);
  if (b != nullptr)
    set_buffer(b, bytes, len);
}

const char *buffer_text(const vbuf_t *vbuf, int *len)
{
  if (vbuf->len == 0) {
    if (len != nullptr)
      *len = 0;
    return nullptr;
  }
  if (len != nullptr)
    *len = (int)vbuf->len;
  return vbuf->ptr;
}

// ---- memory after a drain --------------------------------------------------
//
// The allocator keeps the memory of freed entries for new ones. After a
// backlog drains that is hundreds of megabytes nobody will use soon, so
// the main loop gives it back once the entries alive have fallen by
// kTrimDrop and to a quarter of their peak since the last time (a drain
// of a million is given back in six steps, the last under kTrimDrop
// entries left: what the last few thousand entries held, some megabytes,
// is given back too). A trim walks the whole heap and holds the
// allocator's locks against every thread, and on a virtual machine each
// page it gives back costs every processor a TLB flush: on a heap of a
// few hundred megabytes it runs for seconds. So while entries are being
// made (a busy server, whose entries in flight rise and fall by thousands
// all the time, and by tens of thousands where receipts follow their
// messages) only the drain of a backlog of kTrimDropBusy entries, some
// hundreds of megabytes, is worth one; what a smaller one leaves, the
// next entries take again.

constexpr long kTrimDrop = 1000;
constexpr long kTrimDropBusy = 1L << 18;
std::atomic<long> live_entries{0};
std::atomic<long> peak_entries{0};
std::atomic<long> made_entries{0}; // ever made; the main loop compares
long made_at_last_look = 0;        // main loop only

} // namespace

// Present when the daemon runs on tcmalloc, whose free memory the C
// library's trim does not reach.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));

void qe_note_created(void)
{
  made_entries.fetch_add(1, std::memory_order_relaxed);
  long now = live_entries.fetch_add(1, std::memory_order_relaxed) + 1;
  long peak = peak_entries.load(std::memory_order_relaxed);
  while (now > peak && !peak_entries.compare_exchange_weak(peak, now, std::memory_order_relaxed))
    ;
}

namespace {

// ---- the walk -------------------------------------------------------------

struct walk {
  QE *qe;
  qe_foreach_func_t func;
  void *arg;
  int deleted;
};

// A temporary option that shows bytes it does not own (NUL-terminated at
// len); released after the call, which frees only what the callback made.
void temp_view(yrp_option_t *t, int key, yrp_type_t type, const char *bytes, int len, bool deleted)
{
  t->valuetype = type;
  t->state = YRP_STATE_NEW;
  t->flags = deleted ? YRP_OPTION_DELETED : 0;
  t->key = key;
  t->u.value64 = 0;
  vbuf_init0(&t->vbuf);
  t->vbuf.ptr = const_cast<char *>(bytes);
  t->vbuf.len = (uint32_t)len;
  t->vbuf.size = (uint32_t)len + 1;
  t->vbuf.flags |= VBUF_NOTOWNED;
}

void visit_slot(walk &w, yrp_option_t *o, bool condition = true)
{
  bool absent = yrp_option_isdeleted(o) != 0;
  if (w.deleted ? absent : (!absent && condition))
    w.func(o, w.arg);
}

void visit_temp(walk &w, bool present, yrp_option_t *t)
{
  if (w.deleted ? !present : present)
    w.func(t, w.arg);
  yrp_option_clear(t);
}

void visit_buffer(walk &w, int key, const vbuf_t *vbuf)
{
  yrp_option_t t;
  temp_view(&t, key, YRP_TYPE_STRING, vbuf_notnull(vbuf), (int)vbuf->len, w.deleted != 0);
  visit_temp(w, vbuf->len > 0, &t);
}

void visit_number(walk &w, int key, yrp_type_t type, int64_t value, bool present)
{
  char text[24];
  char *end = std::to_chars(text, text + sizeof text - 1, (long long)value).ptr;
  *end = '\0';
  int n = (int)(end - text);
  yrp_option_t t;
  temp_view(&t, key, type, text, n, w.deleted != 0);
  if (type == YRP_TYPE_INT)
    t.u.value = (int)value;
  else
    t.u.tm = value;
  visit_temp(w, present, &t);
}

void visit_udh(walk &w)
{
  QE *qe = w.qe;
  char buf[1024];
  vbuf_t gen;
  vbuf_initbuf(&gen, buf, sizeof buf);
  udh_generate(qe->udh, &gen);
  yrp_option_t t;
  temp_view(&t, YRP_KEY_UDH, YRP_TYPE_STRING, vbuf_notnull(&gen), (int)gen.len, w.deleted != 0);
  if (qe->udh_state != 0)
    t.state = qe->udh_state;
  bool present = gen.len > 0;
  if (w.deleted ? !present : present)
    w.func(&t, w.arg);
  // The store records here that it saved (or removed) the header.
  qe->udh_state = t.state;
  yrp_option_clear(&t);
  vbuf_freeptr(&gen);
}

void visit_id(walk &w)
{
  // The callback sees a copy: nothing it does to the option reaches the id.
  char id[sizeof w.qe->id_s];
  memcpy(id, w.qe->id_s, sizeof id);
  yrp_option_t t;
  temp_view(&t, YRP_KEY_ID, YRP_TYPE_STRING, id, (int)strlen(id), w.deleted != 0);
  visit_temp(w, id[0] != '\0', &t);
}

// Whether a present slot is handed over by the walk.
bool slot_walked(const Row &r, const yrp_option_t *o)
{
  switch (r.walk) {
  case Walk::HighOrLow: {
    int prio = yrp_option_getint(o, -1);
    return prio == YRP_PRIORITY_HIGH || prio == YRP_PRIORITY_LOW;
  }
  case Walk::Positive:
    return yrp_option_getint(o, 0) > 0;
  default:
    return true;
  }
}

// One walked row. A template, so that the row's member and condition are
// fixed when it is compiled and the walk costs what a hand-written
// sequence of the members would.
template <size_t I> void visit_row(walk &w)
{
  constexpr const Row &r = qe_slots::kRows[I];
  QE *qe = w.qe;
  if constexpr (r.home == Home::Id) {
    visit_id(w);
  } else if constexpr (r.home == Home::TextSlot) {
    // The callback sees the slot as an option and may mark it (stored,
    // deleted): what it leaves goes back into the slot.
    // A slot of a side record the entry lacks is handed over as never
    // set; only what the callback leaves otherwise makes the record.
    qe_slot_t *s = qe_slots::text_slot_if(qe, r);
    View v(s != nullptr ? *s : qe_slots::kUnsetSlot, r.key);
    visit_slot(w, v.get(), slot_walked(r, v.get()));
    if (s != nullptr) {
      qe_slots::slot_store(*s, *v.get());
    } else {
      qe_slot_t left = qe_slots::kUnsetSlot;
      qe_slots::slot_store(left, *v.get());
      if (memcmp(&left, &qe_slots::kUnsetSlot, sizeof left) != 0)
        qe_slots::text_slot_w(qe, r) = left;
    }
  } else if constexpr (r.home == Home::IntSlot) {
    View v(qe->*r.islot, r.key);
    visit_slot(w, v.get(), slot_walked(r, v.get()));
    qe_slots::slot_store(qe->*r.islot, *v.get());
  } else if constexpr (r.home == Home::Header) {
    visit_udh(w);
  } else if constexpr (r.home == Home::Buffer) {
    visit_buffer(w, r.key, qe_slots::buffer_of(qe, r));
  } else if constexpr (r.home == Home::Member) {
    int64_t v = member_value(qe, r);
    visit_number(w, r.key, r.time_member != nullptr ? YRP_TYPE_TIME : YRP_TYPE_INT, v,
                 r.walk == Walk::Positive ? v > 0 : v != r.unset);
  } else {
    static_assert(r.walk == Walk::Never, "only rows that are not walked have other homes");
  }
}

// Whether row I holds an option that was stored before and that one of
// the two walks (present, deleted) would hand over: only slots and the
// header keep a state; the other rows are made afresh, always NEW.
template <size_t I> bool row_stored(QE *qe)
{
  constexpr const Row &r = qe_slots::kRows[I];
  // The row is named afresh inside: clang calls a capture of the constant
  // reference unneeded, and without one an older compiler may not see it.
  auto stored = [](const yrp_option_t *o) {
    return o->state != YRP_STATE_NEW && (yrp_option_isdeleted(o) != 0 || slot_walked(qe_slots::kRows[I], o));
  };
  if constexpr (r.home == Home::TextSlot) {
    const qe_slot_t *s = qe_slots::text_slot_if(qe, r);
    if (s == nullptr)
      return false;
    View v(*s, r.key, false);
    return stored(v.get());
  } else if constexpr (r.home == Home::IntSlot) {
    View v(qe->*r.islot, r.key, false);
    return stored(v.get());
  } else if constexpr (r.home == Home::Header) {
    return qe->udh_state != 0 && qe->udh_state != YRP_STATE_NEW;
  } else {
    return false;
  }
}

void copy_option(yrp_option_t *option, void *arg)
{
  yrp_oh_add0(static_cast<yrp_oh_t *>(arg), yrp_option_dup(option));
}

// ---- XML -------------------------------------------------------------------

bool xml_hex_key(int key)
{
  switch (key) {
  case YRP_KEY_SOURCESUBADDRESS:
  case YRP_KEY_DESTSUBADDRESS:
  case YRP_KEY_UDH:
  case YRP_KEY_MESSAGE:
  case YRP_KEY_HEADER:
  case YRP_KEY_KEYWORD:
  case YRP_KEY_QUOTEDREPLY:
  case YRP_KEY_ITSSESSIONINFO:
  case YRP_KEY_XSER_EXTRA:
    return true;
  default:
    return false;
  }
}

void print_xml_option(yrp_option_t *option, void *arg)
{
  vbuf_t *out = static_cast<vbuf_t *>(arg);
  char tag[64];
  const char *keyword = yrp_getkeyword(option->key);
  if (keyword != nullptr) {
    size_t i = 0;
    for (; keyword[i] != '\0' && i < sizeof tag - 1; i++)
      tag[i] = (char)tolower((unsigned char)keyword[i]);
    tag[i] = '\0';
  } else {
    snprintf(tag, sizeof tag, "num_%d", option->key);
  }
  int len = 0;
  const char *text = yrp_option_get2(option, &len);
  vbuf_append(out, " <");
  vbuf_append(out, tag);
  if (xml_hex_key(option->key)) {
    vbuf_append(out, " encoding='hex'>");
    vbuf_appendhex2(out, text, len);
  } else {
    vbuf_appendbyte(out, '>');
    vbuf_appendcdata2(out, text, len);
  }
  vbuf_append(out, "</");
  vbuf_append(out, tag);
  vbuf_append(out, ">\n");
}

} // namespace

extern "C" {

/* ---- creation and release ----------------------------------------------- */

QE *qe_create_at2(time_t secs, long usecs)
{
  QE *qe = static_cast<QE *>(kjo_calloc(1, sizeof(QE)));
  qe_note_created();
  qe_slots::unrolled<qe_slots::kRowCount>([qe](auto i) {
    constexpr const Row &r = qe_slots::kRows[decltype(i)::value];
    if constexpr (r.home == Home::Member || r.home == Home::MemberAndList)
      set_member(qe, r, r.unset);
  });
  // The option list (zeroed: empty, no array) gets its array with its
  // first option: most entries carry a few list options or none.
  qe->holduntil.tv_sec = secs;
  qe->holduntil.tv_usec = usecs;
  qe_slots::for_each_slot([qe](int, auto slot) { qe_slots::slot_init(qe->*slot); });
  slot_setint(qe->msgtype, YRP_MSGTYPE_NORMAL);
  slot_setint(qe->yrpstatus, YRP_STATUS_QUEUED);
  slot_setint(qe->msgmode, YRP_MESSAGEMODE_NOT_SET);
  slot_setint(qe->priority, YRP_PRIORITY_NORMAL);
  slot_setint(qe->qpriority, 3);
  vbuf_init0(&qe->remoteip);
  pthread_mutex_init(&qe->lock_own.mutex, nullptr);
  qe->lock = &qe->lock_own;
  profiling_init(&qe->profdata);
  profiling_start(&qe->profdata);
  return qe;
}

QE *qe_create_at(time_t secs)
{
  return qe_create_at2(secs, 0);
}

QE *qe_create_at_timeval(const struct timeval *tv)
{
  return tv != nullptr ? qe_create_at2(tv->tv_sec, tv->tv_usec) : qe_create();
}

QE *qe_create(void)
{
  time_t secs = 0;
  long usecs = 0;
  xgettime2(&secs, &usecs);
  return qe_create_at2(secs, usecs);
}

void qe_free0(QE *qe)
{
  if (qe == nullptr)
    return;
  yrp_oh_destroy(&qe->oh);
  udh_free(qe->udh);
  qe_slots::for_each_slot([qe](int, auto slot) { qe_slots::slot_free(qe->*slot); });
  vbuf_freeptr(&qe->remoteip);
  mms_destroy(qe->mms);
  pbuf_free(qe->parts);
  url_free(qe->url);
  if (qe->proxydata != nullptr) {
    if (qe->proxydata_free != nullptr)
      qe->proxydata_free(qe->proxydata);
    else
      kjo_free(qe->proxydata);
  }
  if (qe->rare != nullptr) {
    qe_rare_t *rare = qe->rare;
    qe_slots::for_each_rare_slot([rare](int, auto slot) { qe_slots::slot_free(rare->*slot); });
    vbuf_freeptr(&rare->xusername);
    kjo_free(rare->fetched_for);
    pbuf_free(rare->merged_parts);
    pbuf_free(rare->preferredroute);
    kjo_free(rare->dlr_proxydata);
    if (rare->entryinfo != nullptr)
      proxyentryinfo_free(rare->entryinfo);
    kjo_free(rare);
  }
  pthread_mutex_destroy(&qe->lock_own.mutex);
  if (qe->op != nullptr && qe->op_free != nullptr)
    qe->op_free(qe->op);
  profiling_release(&qe->profdata);
  kjo_free(qe);
  live_entries.fetch_sub(1, std::memory_order_relaxed);
}

qe_rare_t *qe_rare(QE *qe)
{
  if (qe->rare == nullptr) {
    qe_rare_t *rare = static_cast<qe_rare_t *>(kjo_calloc(1, sizeof(qe_rare_t)));
    qe_slots::for_each_rare_slot([rare](int, auto slot) { qe_slots::slot_init(rare->*slot); });
    vbuf_init0(&rare->xusername);
    qe->rare = rare;
  }
  return qe->rare;
}

const vbuf_t *qe_xusername(const QE *qe)
{
  return qe->rare != nullptr ? &qe->rare->xusername : &qe_slots::kNoBuffer;
}

void qe_release_after_drain(void)
{
  const long made = made_entries.load(std::memory_order_relaxed);
  const bool busy = made != made_at_last_look;
  made_at_last_look = made;
  long live = live_entries.load(std::memory_order_relaxed);
  long peak = peak_entries.load(std::memory_order_relaxed);
  if (peak - live < (busy ? kTrimDropBusy : kTrimDrop) || live > peak / 4)
    return;
  peak_entries.store(live, std::memory_order_relaxed);
  malloc_trim(0);
  if (MallocExtension_ReleaseFreeMemory != nullptr)
    MallocExtension_ReleaseFreeMemory();
  xlog(XF_GENERAL + XL_INFO, "%s: %ld entries gone since the peak, memory given back\n", __func__,
       peak - live);
}

/* ---- identity and small accessors ----------------------------------------- */

const char *qe_id_s(const QE *qe)
{
  return qe != nullptr ? qe->id_s : "";
}

int64_t qe_id_i(const QE *qe)
{
  return qe != nullptr ? qe->id_private : 0;
}

void qe_setid(QE *qe, int64_t number, const char *text)
{
  if (qe == nullptr)
    return;
  qe->id_private = number;
  if (text != nullptr)
    snprintf(qe->id_s, sizeof qe->id_s, "%s", text);
  else
    snprintf(qe->id_s, sizeof qe->id_s, "%lld", (long long)number);
}

int qe_gettries(const QE *qe)
{
  return qe != nullptr ? qe->tries : 0;
}

void qe_setmerging(QE *qe, int on)
{
  if (qe == nullptr)
    return;
  if (on)
    qe->flags |= QE_FLAG_MERGING;
  else
    qe->flags &= ~QE_FLAG_MERGING;
}

int qe_ismerging(const QE *qe)
{
  return qe != nullptr && (qe->flags & QE_FLAG_MERGING) ? 1 : 0;
}

int qe_statusok(int status)
{
  return status == YRP_STATUS_DELIVERED || status == YRP_STATUS_RELAYED ? 1 : 0;
}

time_t qe_expire_at(const QE *qe)
{
  if (qe == nullptr)
    return 0;
  int vp = slot_getint(qe->vp, INT_MIN);
  if (vp <= 0)
    return 0;
  int64_t start = slot_getint(qe->startsecs, 0);
  return start == 0 ? 0 : (time_t)(start + vp);
}

/* ---- keyed reads ---------------------------------------------------------- */

const char *qe_get_message(const QE *qe, int *len, int *flags)
{
  if (flags != nullptr)
    *flags = 0;
  if (qe == nullptr) {
    if (len != nullptr)
      *len = 0;
    return nullptr;
  }
  const yrp_option_t *np = yrp_option_get0(&qe->oh, YRP_KEY_MESSAGE_NOT_PERSISTED);
  if (np != nullptr) {
    if (flags != nullptr)
      *flags = 1;
    return yrp_option_get2(np, len);
  }
  return slot_get2(qe->message, len);
}

const char *qe_option_get2(const QE *qe, int key, int *len)
{
  int dummy;
  if (len == nullptr)
    len = &dummy;
  *len = 0;
  if (qe == nullptr)
    return nullptr;
  const Row &r = *row_of(key);
  switch (r.home) {
  case Home::Id:
    *len = (int)strlen(qe->id_s);
    return qe->id_s;
  case Home::TextSlot:
    if (key == YRP_KEY_MESSAGE)
      return qe_get_message(qe, len, nullptr);
    return slot_get2(qe_slots::text_slot(qe, r), len);
  case Home::Buffer:
    return buffer_text(qe_slots::buffer_of(qe, r), len);
  default:
    // Integer homes are not readable as text; DELTIME and INSTANCE are,
    // through their list options.
    return yrp_oh_get2(&qe->oh, key, len);
  }
}

const char *qe_option_get(const QE *qe, int key)
{
  return qe_option_get2(qe, key, nullptr);
}

int qe_option_getint(const QE *qe, int key, int defval)
{
  if (qe == nullptr)
    return defval;
  const Row &r = *row_of(key);
  switch (r.home) {
  case Home::IntSlot:
    // MESSAGEMODE reads "not set" (-1) whatever the caller's default.
    if (key == YRP_KEY_MESSAGEMODE)
      return slot_getint(qe->msgmode, -1);
    if (key == YRP_KEY_STARTSECS)
      return (int)qe_option_gettime(qe, key, defval);
    return slot_getint(qe->*r.islot, defval);
  case Home::HeaderField:
    return qe->udh != nullptr ? qe->udh->*r.field : defval;
  case Home::Member: {
    int64_t v = member_value(qe, r);
    return v >= 0 ? (int)v : defval;
  }
  case Home::MemberAndList:
    return (int)member_value(qe, r); // -1 when unset, whatever the default
  case Home::Length: {
    int len = 0;
    slot_get2(qe->message, &len);
    return len;
  }
  default:
    return yrp_oh_getint(&qe->oh, key, defval);
  }
}

int64_t qe_option_gettime(const QE *qe, int key, int64_t defval)
{
  if (qe == nullptr)
    return defval;
  switch (key) {
  case YRP_KEY_VP:
    return slot_getint(qe->vp, clamp_int((long)defval));
  case YRP_KEY_DELTIME:
    return qe->deltime;
  case YRP_KEY_STARTSECS:
    return qe_slots::slot_gettime(qe->startsecs, defval);
  case YRP_KEY_ENDSECS:
    return qe->endsecs < 0 ? defval : qe->endsecs;
  default:
    return yrp_oh_gettime(&qe->oh, key, defval);
  }
}

int64_t qe_option_getint64(const QE *qe, int key, int64_t defval)
{
  if (qe == nullptr)
    return defval;
  // A list option keeps its 64-bit value: ORIGID and other 64-bit ids must
  // not be clamped to the int range on the way out.
  Home home = row_of(key)->home;
  if (home == Home::List || home == Home::Header)
    return yrp_oh_getint64(&qe->oh, key, defval);
  return qe_option_getint(qe, key, clamp_int((long)defval));
}

yrp_type_t qe_option_gettype(const QE *qe, int key)
{
  if (qe == nullptr)
    return YRP_TYPE_NONE;
  yrp_type_t type = row_of(key)->type;
  if (type != YRP_TYPE_NONE)
    return type; // present or not
  const yrp_option_t *o = yrp_option_get0(&qe->oh, key);
  return o != nullptr ? o->valuetype : YRP_TYPE_NONE;
}

void qe_option_to_vbuf(const QE *qe, int key, vbuf_t *vbuf)
{
  if (vbuf == nullptr)
    return;
  vbuf_init(vbuf);
  int len = 0;
  const char *text = qe_option_get2(qe, key, &len);
  if (text != nullptr && len > 0)
    vbuf_append2(vbuf, text, len);
}

yrp_option_t *qe_option_dup(const QE *qe, int key)
{
  if (qe == nullptr)
    return nullptr;
  const Row &r = *row_of(key);
  if (r.home == Home::TextSlot) {
    View v(qe_slots::text_slot(qe, r), key);
    return yrp_option_dup(v.get());
  }
  if (r.islot != nullptr) {
    View v(qe->*r.islot, key);
    return yrp_option_dup(v.get());
  }
  if (r.home != Home::List)
    return nullptr;
  return yrp_option_dup(yrp_option_get0(&qe->oh, key));
}

/* ---- keyed writes ----------------------------------------------------------- */

void qe_option_add0(QE *qe, yrp_option_t *option)
{
  if (option == nullptr)
    return;
  if (qe == nullptr) {
    yrp_option_free(option);
    return;
  }
  int key = option->key;
  const Row &r = *row_of(key);
  int len = 0;
  const char *bytes = nullptr;
  switch (r.home) {
  case Home::Length:
    refuse_messagelen(__func__, qe, yrp_option_getint(option, 0));
    break;
  case Home::IntSlot:
  case Home::HeaderField:
  case Home::Member:
  case Home::MemberAndList:
    if (!file_int(qe, r, yrp_option_getint(option, 0))) {
      yrp_oh_add0(&qe->oh, option);
      return;
    }
    break;
  case Home::TextSlot:
    slot_edit(qe_slots::text_slot_w(qe, r), [option](yrp_option_t *slot) {
      yrp_option_clear(slot);
      yrp_option_init_from(slot, option);
    });
    break;
  case Home::Id:
    // The id has no list home: a list option would be an id that neither
    // qe_id_s nor the stores ever see.
    bytes = yrp_option_get2(option, &len);
    set_id_from_text(qe, bytes != nullptr ? bytes : "", len);
    break;
  case Home::Header:
    bytes = yrp_option_get2(option, &len);
    qe->udh = udh_parse(udh_home(qe), bytes, nullptr, len);
    break;
  case Home::Buffer:
    bytes = yrp_option_get2(option, &len);
    set_row_buffer(qe, r, bytes, len);
    break;
  case Home::List:
    yrp_oh_add0(&qe->oh, option); // the list owns it from now on
    return;
  }
  yrp_option_free(option);
}

void qe_option_addint(QE *qe, int key, int value)
{
  if (qe == nullptr)
    return;
  const Row &r = *row_of(key);
  if (r.home == Home::Length) {
    refuse_messagelen(__func__, qe, value);
    return;
  }
  if (file_int(qe, r, value))
    return;
  yrp_option_t *o = yrp_oh_get_deleted(&qe->oh, key);
  if (o != nullptr)
    yrp_option_setint(o, value);
  else
    qe_option_add0(qe, yrp_option_create_int(key, value));
}

void qe_option_addint64(QE *qe, int key, int64_t value)
{
  if (qe == nullptr)
    return;
  if (value >= INT_MIN && value <= INT_MAX)
    qe_option_addint(qe, key, (int)value);
  else
    qe_option_add0(qe, yrp_option_create_int64(key, value));
}

void qe_option_addtime(QE *qe, int key, int64_t seconds)
{
  if (qe == nullptr)
    return;
  if (key == YRP_KEY_STARTSECS)
    slot_setint(qe->startsecs, (int)seconds);
  else if (key == YRP_KEY_ENDSECS)
    qe->endsecs = (time_t)seconds;
  else
    qe_option_add0(qe, yrp_option_create_time(key, seconds));
}

void qe_option_add2(QE *qe, int key, const void *bytes, int len)
{
  if (qe == nullptr || len < 0)
    return;
  const char *text = static_cast<const char *>(bytes);
  if (text == nullptr)
    len = 0;
  const Row &r = *row_of(key);
  // Keys with a text home, and MESSAGELEN, which has none.
  switch (r.home) {
  case Home::Length: {
    long v = 0;
    read_number(text != nullptr ? text : "", len, &v);
    refuse_messagelen(__func__, qe, clamp_int(v));
    return;
  }
  case Home::Id:
    set_id_from_text(qe, text != nullptr ? text : "", len);
    return;
  case Home::TextSlot:
    slot_edit(qe_slots::text_slot_w(qe, r), [text, len](yrp_option_t *o) {
      yrp_option_setstring(o, text != nullptr ? text : "", len);
    });
    return;
  case Home::Header: {
    int consumed = 0;
    qe->udh = udh_parse(udh_home(qe), text, &consumed, len);
    return;
  }
  case Home::Buffer:
    set_row_buffer(qe, r, text, len);
    return;
  default:
    break;
  }
  if (key == YRP_KEY_CHARCODE) {
    std::string name(text != nullptr ? text : "", (size_t)len);
    int code = charcode_parse(name.c_str());
    qe_option_addint(qe, key, code < 0 ? CHARCODE_LATIN1 : code);
    return;
  }
  long number = 0;
  if (qe_slots::has_int_home(r)) {
    qe_option_delete(qe, key);
    if (len == 0 || !read_number(text, len, &number))
      return;
    if (file_int(qe, r, clamp_int(number)))
      return;
  }
  // The list (DELTIME and INSTANCE keep their number there too).
  yrp_option_t *o = yrp_oh_get_deleted(&qe->oh, key);
  bool fresh = o == nullptr;
  if (fresh)
    o = yrp_option_create(key);
  if (r.home == Home::MemberAndList)
    yrp_option_setint(o, clamp_int(number));
  else
    yrp_option_setstring(o, text != nullptr ? text : "", len);
  if (fresh)
    qe_option_add0(qe, o);
}

void qe_option_add(QE *qe, int key, const char *text)
{
  if (text != nullptr)
    qe_option_add2(qe, key, text, (int)strlen(text));
}

void qe_option_delete(QE *qe, int key)
{
  if (qe == nullptr)
    return;
  if (key == YRP_KEY_MSGTYPE) {
    // MSGTYPE is never absent: deleting it goes back to a normal message.
    slot_setint(qe->msgtype, YRP_MSGTYPE_NORMAL);
    return;
  }
  const Row &r = *row_of(key);
  switch (r.home) {
  case Home::TextSlot:
    // A slot of a side record the entry lacks is absent already.
    if (qe_slot_t *s = qe_slots::text_slot_if(qe, r))
      qe_slots::slot_delete(*s);
    return;
  case Home::IntSlot:
    qe_slots::slot_delete(qe->*r.islot);
    return;
  case Home::HeaderField:
    if (qe->udh != nullptr)
      qe->udh->*r.field = 0;
    return;
  case Home::Member:
    set_member(qe, r, r.unset);
    return;
  case Home::MemberAndList:
    // DELTIME forgets its member and keeps its list option; INSTANCE is
    // the other way round: the instance chosen to send it stays.
    if (key == YRP_KEY_DELTIME) {
      set_member(qe, r, r.unset);
      return;
    }
    break;
  case Home::Buffer:
    if (vbuf_t *b = qe_slots::buffer_if(qe, r))
      vbuf_init(b);
    return;
  default:
    break;
  }
  yrp_option_delete(&qe->oh, key);
}

void qe_option_replace2(QE *qe, int key, const void *bytes, int len)
{
  if (qe == nullptr)
    return;
  qe_option_delete(qe, key);
  if (bytes != nullptr)
    qe_option_add2(qe, key, bytes, len);
}

void qe_option_replace(QE *qe, int key, const char *text)
{
  qe_option_replace2(qe, key, text, text != nullptr ? (int)strlen(text) : 0);
}

void qe_option_replace0(QE *qe, yrp_option_t *option)
{
  if (option == nullptr)
    return;
  qe_option_delete(qe, option->key);
  qe_option_add0(qe, option);
}

void qe_option_replacetime(QE *qe, int key, int64_t seconds)
{
  qe_option_delete(qe, key);
  qe_option_addtime(qe, key, seconds);
}

void qe_option_replaceint(QE *qe, int key, int value)
{
  if (qe == nullptr)
    return;
  const Row &r = *row_of(key);
  if (r.home == Home::Length) {
    refuse_messagelen("qe_option_addint", qe, value);
    return;
  }
  if (file_int(qe, r, value))
    return;
  if (r.home == Home::TextSlot) {
    slot_setint(qe_slots::text_slot_w(qe, r), value);
    return;
  }
  if (r.home == Home::Id) {
    qe_option_add0(qe, yrp_option_create_int(key, value));
    return;
  }
  yrp_option_replaceint(&qe->oh, key, value);
}

void qe_option_set_vbuf(QE *qe, int key, const vbuf_t *vbuf)
{
  if (vbuf == nullptr || vbuf->len == 0)
    return;
  qe_option_replace2(qe, key, vbuf->ptr, (int)vbuf->len);
}

void qe_set_message_from_hex(QE *qe, const char *hex, int hexlen)
{
  if (qe == nullptr)
    return;
  if (hex == nullptr || hexlen < 0 || hexlen % 2 != 0)
    hexlen = 0;
  std::string bytes((size_t)hexlen / 2 + 1, '\0');
  int n = hexlen > 0 ? hex_decode2(hex, bytes.data(), hexlen) : 0;
  slot_edit(qe->message, [&bytes, n](yrp_option_t *o) { yrp_option_setstring(o, bytes.data(), n); });
}

int qe_option_add_custom(QE *qe, const char *name, int namelen, const void *value, int len)
{
  if (qe == nullptr)
    return -1;
  if (name == nullptr || namelen < 0 || len < 0 || (value == nullptr && len > 0)) {
    xlog(XF_GENERAL + XL_ERROR, "%s: invalid custom option on message %s\n", __func__, qe->id_s);
    return -1;
  }
  // The name's length travels in one byte: a longer name would wrap and
  // corrupt the option for every reader.
  if (namelen > 255) {
    xlog(XF_GENERAL + XL_ERROR,
         "%s: custom option name of %d bytes is longer than 255, refused on message %s\n",
         __func__, namelen, qe->id_s);
    return -1;
  }
  std::string text;
  text.reserve((size_t)(1 + namelen + len));
  text.push_back((char)(unsigned char)namelen);
  text.append(name, (size_t)namelen);
  if (len > 0)
    text.append(static_cast<const char *>(value), (size_t)len);
  qe_option_add2(qe, YRP_KEY_CUSTOM_OPTION, text.data(), (int)text.size());
  return 0;
}

void qe_option_add_int_custom(QE *qe, int key, const void *value, int len)
{
  if (qe == nullptr || len <= 0)
    return;
  char name[16];
  int n = snprintf(name, sizeof name, "0x%x", key);
  qe_option_add_custom(qe, name, n, value, len);
}

void qe_delete_nonsystem(QE *qe)
{
  if (qe == nullptr)
    return;
  static constexpr int keys[] = {YRP_KEY_DESTADDR,   YRP_KEY_DLR,         YRP_KEY_MESSAGE,
                                 YRP_KEY_SOURCEADDR, YRP_KEY_VP,          YRP_KEY_CHARGE,
                                 YRP_KEY_CHARGE_COST, YRP_KEY_CHARGE_RESELLER};
  for (int key : keys)
    qe_option_delete(qe, key);
  for (int i = 0; i < qe->oh.noptions; i++) {
    yrp_option_t *o = qe->oh.options[i];
    if (o->key > 0 && !yrp_option_isdeleted(o) && !yrp_issystemkwh(yrp_getkwhfromkey(o->key)))
      yrp_option_setdeleted(o, 1);
  }
}

udh_t *qe_update_udh(QE *qe, const void *bytes, int *consumed, int maxlen, int cdma)
{
  if (consumed != nullptr)
    *consumed = 0;
  if (qe == nullptr)
    return nullptr;
  bool had = qe->udh != nullptr;
  yrp_state_t before = qe->udh_state;
  udh_t *parsed = cdma ? udh_parse_cdma(qe->udh, bytes, consumed, maxlen)
                       : udh_parse(qe->udh, bytes, consumed, maxlen);
  qe->udh_flags &= (uint8_t)~QE_UDHFLAG_CHANGED;
  if (parsed != nullptr)
    qe->udh_state = had && before == YRP_STATE_SAVED ? YRP_STATE_UPDATED : YRP_STATE_NEW;
  else if (had)
    qe->udh_flags |= QE_UDHFLAG_CHANGED;
  qe->udh = parsed;
  return parsed;
}

/* ---- walks --------------------------------------------------------------------- */

void qe_foreach_option2(QE *qe, qe_foreach_func_t func, void *arg, int deleted)
{
  if (qe == nullptr || func == nullptr)
    return;
  walk w{qe, func, arg, deleted};
  bool del = deleted != 0;
  qe_slots::unrolled<qe_slots::kWalked>([&w](auto i) { visit_row<decltype(i)::value>(w); });
  for (int i = 0; i < qe->oh.noptions; i++) {
    yrp_option_t *o = qe->oh.options[i];
    if ((yrp_option_isdeleted(o) != 0) == del)
      func(o, arg);
  }
}

int qe_has_stored_option(QE *qe)
{
  if (qe == nullptr)
    return 0;
  bool stored = false;
  qe_slots::unrolled<qe_slots::kWalked>([&](auto i) { stored = stored || row_stored<decltype(i)::value>(qe); });
  for (int i = 0; !stored && i < qe->oh.noptions; i++)
    stored = qe->oh.options[i]->state != YRP_STATE_NEW;
  return stored ? 1 : 0;
}

void qe_foreach_option(QE *qe, qe_foreach_func_t func, void *arg)
{
  qe_foreach_option2(qe, func, arg, 0);
}

void qe_foreach_oh_option(QE *qe, qe_foreach_func_t func, void *arg)
{
  if (qe == nullptr || func == nullptr)
    return;
  for (int i = 0; i < qe->oh.noptions; i++) {
    yrp_option_t *o = qe->oh.options[i];
    if (!yrp_option_isdeleted(o))
      func(o, arg);
  }
}

void qe_foreach_keyed_option(QE *qe, int key, qe_foreach_func_t func, void *arg)
{
  if (qe == nullptr || func == nullptr)
    return;
  for (int i = 0; i < qe->oh.noptions; i++) {
    yrp_option_t *o = qe->oh.options[i];
    if (o->key == key && !yrp_option_isdeleted(o))
      func(o, arg);
  }
}

void qe_copy_to_oh(QE *qe, yrp_oh_t *oh)
{
  if (oh != nullptr)
    qe_foreach_option(qe, copy_option, oh);
}

void queue_printxml(FILE *fp, QE *qe)
{
  if (fp == nullptr || qe == nullptr)
    return;
  vbuf_t out;
  vbuf_init3(&out, 1024, 1024);
  vbuf_append(&out, "<qe>\n");
  qe_foreach_option(qe, print_xml_option, &out);
  char line[64];
  if (qe->holduntil.tv_sec != 0) {
    snprintf(line, sizeof line, " <holduntil>%ld</holduntil>\n", (long)qe->holduntil.tv_sec);
    vbuf_append(&out, line);
  }
  if (qe->tries != 0) {
    snprintf(line, sizeof line, " <tries>%d</tries>\n", qe->tries);
    vbuf_append(&out, line);
  }
  vbuf_append(&out, "</qe>\n");
  fwrite(out.ptr, 1, out.len, fp);
  vbuf_freeptr(&out);
}

/* ---- order and lock --------------------------------------------------------------- */

int queuecompare(const void *pa, const void *pb)
{
  const QE *a = static_cast<const QE *>(pa);
  const QE *b = static_cast<const QE *>(pb);
  if (a->id_private == b->id_private)
    return 0;
  int qa = slot_getint(a->qpriority, 3), qb = slot_getint(b->qpriority, 3);
  if (qa != qb)
    return qa < qb ? -1 : 1;
  if (a->holduntil.tv_sec != b->holduntil.tv_sec)
    return a->holduntil.tv_sec < b->holduntil.tv_sec ? -1 : 1;
  if (a->holduntil.tv_usec != b->holduntil.tv_usec)
    return a->holduntil.tv_usec < b->holduntil.tv_usec ? -1 : 1;
  if (a->retry_offset != b->retry_offset)
    return a->retry_offset < b->retry_offset ? -1 : 1;
  return a->id_private < b->id_private ? -1 : 1;
}

int queue_past_priority(const void *pa, const void *pb)
{
  return slot_getint(static_cast<const QE *>(pa)->qpriority, 3) >
         slot_getint(static_cast<const QE *>(pb)->qpriority, 3);
}

void qe_lock(QE *qe)
{
  if (qe != nullptr)
    mutex_lock(qe->lock);
}

void qe_unlock(QE *qe, connectorthread_t *ct)
{
  if (qe == nullptr)
    return;
  // Read before unlocking: once unlocked another thread may free the entry
  // only through this very action.
  qe_op_after_unlock_t op = qe->op_after_unlock;
  mutex_unlock(qe->lock);
  switch (op) {
  case QE_OP_FREE:
    connector_queue_delete(ct != nullptr ? ct->cc : nullptr, qe);
    qe_free(qe);
    break;
  case QE_OP_AFTER_SEND:
    connector_after_send(ct, qe, 0, 0, nullptr, QE_AFTER_SEND_FROM_UNLOCK);
    break;
  case QE_OP_NONE:
    break;
  }
}

} // extern "C"
