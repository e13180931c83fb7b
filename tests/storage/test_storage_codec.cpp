// The stored-record codec: byte-exact vectors of the fields and of every
// record kind, encode -> decode -> encode round trips, the longest text a
// field can hold, over-long texts, and truncated or damaged records, which
// must be refused without a read past their end.
#include <gtest/gtest.h>

#include "storage.h"
#include "store_fixture.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using storetest::Buf;
using storetest::hex;
using storetest::unhex_string;

namespace {

struct DlrDeleter {
  void operator()(dlr_t *d) const { dlr_free(d); }
};
using DlrPtr = std::unique_ptr<dlr_t, DlrDeleter>;

std::string packed_dlr(const dlr_t *d)
{
  Buf b;
  storage_pack_dlr(&b, d);
  return b.str();
}

// Runs a reader on a copy of the bytes in a heap block of exactly their
// size, so that AddressSanitizer reports any read past the end.
template <typename F> auto on_exact_copy(const std::string &bytes, F f)
{
  std::unique_ptr<char[]> block(new char[bytes.size() > 0 ? bytes.size() : 1]);
  if (!bytes.empty())
    memcpy(block.get(), bytes.data(), bytes.size());
  return f(block.get(), (int)bytes.size());
}

} // namespace

TEST(StorageFields, KeysUpTo254TakeOneByteLargerOnesFive)
{
  struct {
    int key;
    const char *bytes;
  } cases[] = {{0, "00"}, {19, "13"}, {254, "fe"}, {255, "ff000000ff"}, {70000, "ff00011170"}};
  for (const auto &c : cases) {
    Buf b;
    storage_addfieldkey(&b, c.key);
    EXPECT_EQ(hex(b.v), c.bytes) << c.key;
    // A key alone is readable only when one more byte follows or it is a
    // five-byte key ending exactly at the end.
    std::string withvalue = b.str() + "x";
    int key = 0;
    const char *end = withvalue.data() + withvalue.size();
    const char *p = storage_getfieldkey(withvalue.data(), end, &key);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(p, end - 1);
  }
  std::string five = unhex_string("ff000000ff");
  int key = 0;
  EXPECT_NE(storage_getfieldkey(five.data(), five.data() + 5, &key), nullptr);
  EXPECT_EQ(key, 255);
  EXPECT_EQ(storage_getfieldkey(five.data(), five.data() + 4, &key), nullptr);
  EXPECT_EQ(key, -1);
  std::string one = unhex_string("05");
  EXPECT_EQ(storage_getfieldkey(one.data(), one.data() + 1, &key), nullptr);
}

TEST(StorageFields, NumbersBuffersAndTexts)
{
  Buf b;
  storage_packint(&b, 3, -2);
  storage_packtime(&b, 4, (time_t)0x0102030405LL);
  storage_packbuf2(&b, 5, "ab", 2);
  storage_packbuf(&b, 6, "");
  storage_packbuf(&b, 6, nullptr);
  storage_addfield(&b, 7, "xyz");
  storage_addfield(&b, 8, "");
  storage_addfield(&b, 8, nullptr);
  EXPECT_EQ(hex(b.v), "03feffffff"
                      "040504030201000000"
                      "05020000006162"
                      "07000378797a");

  const char *p = b.v.ptr;
  const char *end = p + b.v.len;
  int key = 0, ivalue = 0;
  time_t t = 0;
  p = storage_getfieldkey(p, end, &key);
  p = storage_unpack_int4(p, end, &ivalue);
  EXPECT_EQ(ivalue, -2);
  p = storage_getfieldkey(p, end, &key);
  p = storage_unpack_time_t(p, end, &t);
  EXPECT_EQ(t, (time_t)0x0102030405LL);
  Buf value;
  p = storage_unpackbuf(p, end, &key, &value);
  EXPECT_EQ(key, 5);
  EXPECT_EQ(value.str(), "ab");
  p = storage_getfieldkey(p, end, &key);
  EXPECT_EQ(key, 7);
  char *text = xstrdup("old");
  p = storage_unpack_string_64k(p, end, &text);
  EXPECT_STREQ(text, "xyz");
  kjo_free(text);
  EXPECT_EQ(p, end);
}

TEST(StorageFields, SignExtendedMicroseconds)
{
  std::string bytes = unhex_string("feffffff");
  suseconds_t usecs = 0;
  EXPECT_NE(storage_unpack_suseconds_t(bytes.data(), bytes.data() + 4, &usecs), nullptr);
  EXPECT_EQ(usecs, -2);
}

TEST(StorageFields, LengthsBeyondTheDataAreRefused)
{
  // A 4-byte length larger than what follows, including one that is
  // negative when read as a signed number.
  for (const char *h : {"05030000006162", "05ffffffff6162", "0002", "05"}) {
    std::string bytes = unhex_string(h);
    int key = 0;
    Buf value;
    vbuf_append(&value, "kept");
    EXPECT_EQ(storage_unpackbuf(bytes.data(), bytes.data() + bytes.size(), &key, &value), nullptr)
        << h;
  }
  std::string text = unhex_string("0005616263");
  Buf v;
  EXPECT_EQ(storage_unpack_vbuf_64k(text.data(), text.data() + text.size(), &v), nullptr);
}

TEST(StorageFields, OptionsOfEveryType)
{
  struct {
    yrp_option_t *option;
    const char *bytes;
  } cases[] = {
      {yrp_option_create_int(19, 7), "130007000000"},
      {yrp_option_create_string(16, "hi", 2), "10010200000068 69"},
      {yrp_option_create_time(20, 1000), "1402e803000000 000000"},
      {yrp_option_create_int64(21, 5000000000LL), "150300f2052a01000000"},
      {yrp_option_create_int(300, 1), "ff0000012c0001000000"},
  };
  for (auto &c : cases) {
    Buf b;
    storage_packoption(&b, c.option);
    EXPECT_EQ(hex(b.v), hex(unhex_string(c.bytes).data(), unhex_string(c.bytes).size()));
    yrp_option_t *back = nullptr;
    const char *end = b.v.ptr + b.v.len;
    EXPECT_EQ(storage_extractoption(b.v.ptr, end, &back), end);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->key, c.option->key);
    EXPECT_EQ(back->valuetype, c.option->valuetype);
    EXPECT_STREQ(yrp_option_get(back), yrp_option_get(c.option));
    if (c.option->valuetype == YRP_TYPE_INT) {
      EXPECT_EQ(back->u.value, c.option->u.value);
    } else if (c.option->valuetype != YRP_TYPE_STRING) {
      EXPECT_EQ(back->u.value64, c.option->u.value64);
    }
    // Every cut of the field is refused.
    for (size_t cut = 0; cut < b.v.len; cut++) {
      yrp_option_t *none = nullptr;
      EXPECT_EQ(storage_extractoption(b.v.ptr, b.v.ptr + cut, &none), nullptr);
      EXPECT_EQ(none, nullptr);
    }
    yrp_option_free(back);
    yrp_option_free(c.option);
  }
}

TEST(StorageFields, UnknownOptionTypeIsRefused)
{
  std::string bytes = unhex_string("1304 07000000");
  yrp_option_t *o = nullptr;
  EXPECT_EQ(storage_extractoption(bytes.data(), bytes.data() + bytes.size(), &o), nullptr);
  EXPECT_EQ(o, nullptr);
}

TEST(StorageFields, TextOfExactlyTheLimitIsKeptWhole)
{
  std::string text(STORAGE_TEXT_MAX, 'a');
  Buf b;
  storage_addfield2(&b, 9, text.data(), (int)text.size());
  ASSERT_EQ(b.v.len, 1u + 2u + STORAGE_TEXT_MAX);
  EXPECT_EQ(hex(b.v.ptr, 3), "09ffff");
  char *back = nullptr;
  int key = 0;
  const char *end = b.v.ptr + b.v.len;
  const char *p = storage_getfieldkey(b.v.ptr, end, &key);
  EXPECT_EQ(storage_unpack_string_64k(p, end, &back), end);
  EXPECT_EQ(std::string(back), text);
  kjo_free(back);
}

TEST(StorageFields, LongerTextIsCutAtACharacterBoundaryWithAWarning)
{
  char tmpl[] = "/tmp/quz_codec_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // 40000 two-byte characters: the limit falls inside the last one.
  std::string utf8;
  for (int i = 0; i < 40000; i++)
    utf8 += "\xc3\xa9";
  std::string ascii(70000, 'b');
  struct {
    const std::string *text;
    size_t kept;
  } cases[] = {{&utf8, 65534}, {&ascii, 65535}};
  for (const auto &c : cases) {
    Buf b;
    auto lines = storetest::captured(tmpl, [&] {
      storage_addfield2(&b, 4, c.text->data(), (int)c.text->size());
    });
    EXPECT_TRUE(storetest::contains(lines, "cut to")) << c.kept;
    ASSERT_EQ(b.v.len, 3 + c.kept);
    // The length field holds the cut length; the record stays readable.
    Buf back;
    int key = 0;
    const char *end = b.v.ptr + b.v.len;
    const char *p = storage_getfieldkey(b.v.ptr, end, &key);
    EXPECT_EQ(storage_unpack_vbuf_64k(p, end, &back), end);
    EXPECT_EQ(back.str(), c.text->substr(0, c.kept));
  }
  std::filesystem::remove_all(tmpl);
}

// ---- delivery reports ----

namespace {

DlrPtr sample_dlr()
{
  DlrPtr d(dlr_create());
  d->status = 3;
  d->flags = 0x200;
  d->created = 1000;
  d->expires = 2000;
  d->submitted = 1500;
  d->delay = {0, 0}; // a new record holds its reports for DLR_DELAY; this one for none
  d->sourceaddr = xstrdup("123");
  d->sourceaddrin->ton = YRP_ADDRTON_INTERNATIONAL;
  d->sourceaddrin->npi = YRP_ADDRNPI_ISDN;
  vbuf_append(&d->sourceaddrin->address, "123");
  d->destaddr = xstrdup("456");
  d->destaddrin->ton = YRP_ADDRTON_UNKNOWN;
  d->destaddrin->npi = YRP_ADDRNPI_ISDN;
  d->keyword = xstrdup("K");
  d->parts = pbuf_create(4, 0, nullptr);
  pbuf_append(d->parts, xstrdup("p1"));
  yrp_option_add(&d->options, YRP_KEY_IMSI, "x");
  return d;
}

} // namespace

TEST(StorageDlr, ByteExactRecord)
{
  DlrPtr d = sample_dlr();
  EXPECT_EQ(hex(packed_dlr(d.get()).data(), packed_dlr(d.get()).size()),
            "03000000"
            "00020000"
            "e803000000000000"
            "d007000000000000"
            "0000000000000000"
            "dc05000000000000"
            "0000000000000000"
            "000003313233"
            "010003313233"
            "0b01000000"
            "0c01000000"
            "020003343536"
            "0d00000000"
            "0e01000000"
            "0400014b"
            "0f0000000000000000"
            "1000000000"
            "1100027031"
            "128a010100000078");
}

TEST(StorageDlr, RoundTripKeepsEveryField)
{
  DlrPtr d = sample_dlr();
  d->keywordin = xstrdup("in");
  d->connectorname = xstrdup("smsc1");
  d->route = xstrdup("r");
  d->xusername = xstrdup("user");
  d->dlraddress = xstrdup("http://x");
  d->dlrpid = xstrdup("7");
  d->remoteip = xstrdup("127.0.0.1");
  d->delay.tv_sec = 30;
  d->delay.tv_usec = -5;
  d->donets = 99;
  d->expired = 77;
  pbuf_append(d->parts, xstrdup("p2"));
  yrp_option_addint(&d->options, YRP_KEY_MCC, 262);
  std::string first = packed_dlr(d.get());

  DlrPtr back(dlr_create());
  ASSERT_EQ(on_exact_copy(first, [&](const char *p, int n) {
              return storage_unpack_dlr(back.get(), p, n);
            }),
            0);
  EXPECT_EQ(packed_dlr(back.get()), first);
  EXPECT_STREQ(back->connectorname, "smsc1");
  EXPECT_EQ(back->delay.tv_usec, -5);
  ASSERT_NE(back->parts, nullptr);
  EXPECT_EQ(pbuf_size(back->parts), 2);
  EXPECT_EQ(yrp_oh_getint(&back->options, YRP_KEY_MCC, 0), 262);
  EXPECT_EQ(back->sourceaddrin->ton, YRP_ADDRTON_INTERNATIONAL);
  EXPECT_EQ(back->destaddrin->npi, YRP_ADDRNPI_ISDN);
}

TEST(StorageDlr, EmptyAddressesStillCarryTypesAndDelay)
{
  DlrPtr d(dlr_create());
  std::string bytes = packed_dlr(d.get());
  EXPECT_EQ(hex(bytes.substr(STORAGE_DLR_HEADSIZE).data(), bytes.size() - STORAGE_DLR_HEADSIZE),
            "0bffffffff0cffffffff0dffffffff0effffffff"
            // a new record's delay is the default DLR_DELAY of one second
            "0f01000000000000001000000000");
}

TEST(StorageDlr, TruncatedRecordsAreRefusedAtEveryCutInsideAField)
{
  DlrPtr d = sample_dlr();
  std::string full = packed_dlr(d.get());
  // The offsets at which a field ends: a record cut there is complete.
  std::vector<size_t> boundaries = {48, 54, 60, 65, 70, 76, 81, 86, 90, 99, 104, 109, full.size()};
  for (size_t cut = 0; cut < full.size(); cut++) {
    DlrPtr back(dlr_create());
    int rc = on_exact_copy(full.substr(0, cut), [&](const char *p, int n) {
      return storage_unpack_dlr(back.get(), p, n);
    });
    bool complete = std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
    EXPECT_EQ(rc, complete ? 0 : -1) << "cut at " << cut;
  }
}

// Peers send type-of-number and numbering-plan bytes 0 to 255 and a stored
// record may hold any number there: every value must come back unchanged.
TEST(StorageDlr, AnyStoredTonAndNpiRoundTrips)
{
  struct {
    const char *fields;
    int key;
    int value;
  } cases[] = {
      {"0b 08000000", DC_SOURCEADDRTON, 8},
      {"0c 20000000", DC_SOURCEADDRNPI, 32},
      {"0d ff000000", DC_DESTADDRTON, 255},
      {"0e 00010000", DC_DESTADDRNPI, 256},
      {"0b feffffff", DC_SOURCEADDRTON, -2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fields);
    std::string bytes = std::string(STORAGE_DLR_HEADSIZE, '\0') + unhex_string(c.fields);
    DlrPtr back(dlr_create());
    ASSERT_EQ(storage_unpack_dlr(back.get(), bytes.data(), (int)bytes.size()), 0);
    bool source = c.key == DC_SOURCEADDRTON || c.key == DC_SOURCEADDRNPI;
    const typed_address_t *ta = source ? back->sourceaddrin : back->destaddrin;
    ASSERT_NE(ta, nullptr);
    bool ton = c.key == DC_SOURCEADDRTON || c.key == DC_DESTADDRTON;
    EXPECT_EQ(ton ? (int)ta->ton : (int)ta->npi, c.value);
    std::string again = packed_dlr(back.get());
    EXPECT_NE(again.find(unhex_string(c.fields)), std::string::npos) << hex(again.data(), again.size());
  }
}

TEST(StorageDlr, KeyAboveTheLastEndsTheRecord)
{
  DlrPtr d(dlr_create());
  d->keyword = xstrdup("K");
  std::string bytes = packed_dlr(d.get()) + unhex_string("14 0005 6a756e6b21");
  DlrPtr back(dlr_create());
  EXPECT_EQ(storage_unpack_dlr(back.get(), bytes.data(), (int)bytes.size()), 0);
  EXPECT_STREQ(back->keyword, "K");
}

// ---- address-pool sessions ----

TEST(StorageSat, ByteExactRecordAndRoundTrip)
{
  satentry_t *e = satentry_create();
  e->expire = 7000;
  e->origmessage_charset = 3;
  vbuf_append(&e->messageid, "m");
  vbuf_append(&e->sourceaddr, "s");
  vbuf_append(&e->username, "u");
  Buf dest, pool;
  vbuf_append(&dest, "d");
  vbuf_append(&pool, "P");
  Buf b;
  storage_pack_sat(&b, e, &dest.v, &pool.v);
  EXPECT_EQ(hex(b.v), "581b000000000000"
                      "03000000"
                      "000100000064"
                      "02010000006d"
                      "050100000050"
                      "0a0100000073"
                      "0d0100000075");

  e->subject = vbuf_createbuf("Re: hello");
  e->route = vbuf_createbuf("back");
  Buf full;
  storage_pack_sat(&full, e, &dest.v, &pool.v);
  Buf pool2, dest2;
  satentry_t *back = on_exact_copy(full.str(), [&](const char *p, int n) {
    return storage_unpack_sat(p, n, &pool2.v, &dest2.v);
  });
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(pool2.str(), "P");
  EXPECT_EQ(dest2.str(), "d");
  ASSERT_NE(back->subject, nullptr);
  EXPECT_STREQ(vbuf_tostring(back->subject), "Re: hello");
  EXPECT_EQ(back->references, nullptr);
  Buf again;
  storage_pack_sat(&again, back, &dest2.v, &pool2.v);
  EXPECT_EQ(again.str(), full.str());
  satentry_free(back);
  satentry_free(e);
}

TEST(StorageSat, ShortAndDamagedRecordsAreRefused)
{
  std::string head = unhex_string("581b000000000000 03000000");
  Buf pool, dest;
  EXPECT_EQ(storage_unpack_sat(head.data(), 11, &pool.v, &dest.v), nullptr);
  satentry_t *bare = storage_unpack_sat(head.data(), 12, &pool.v, &dest.v);
  ASSERT_NE(bare, nullptr);
  satentry_free(bare);
  // A value longer than the bytes that follow.
  std::string cut = head + unhex_string("0a 05000000 7374");
  EXPECT_EQ(on_exact_copy(cut, [&](const char *p, int n) {
              return storage_unpack_sat(p, n, &pool.v, &dest.v);
            }),
            nullptr);
  // Fewer than four bytes after a key, and a key above 13, end the record.
  for (const char *tail : {"0a 0500", "0e 01000000 78"}) {
    std::string bytes = head + unhex_string("0a 01000000 73") + unhex_string(tail);
    satentry_t *e = on_exact_copy(bytes, [&](const char *p, int n) {
      return storage_unpack_sat(p, n, &pool.v, &dest.v);
    });
    ASSERT_NE(e, nullptr) << tail;
    EXPECT_STREQ(vbuf_tostring(&e->sourceaddr), "s");
    satentry_free(e);
  }
}

// ---- keyword sessions ----

TEST(StorageKwsession, HeadAndAddressesOnly)
{
  kwsession_t *s = kwsession_create("123", "456");
  s->expires = 5000;
  s->lifetime = 3600;
  s->target = routetarget_create();
  Buf b;
  storage_pack_kwsession(&b, s);
  EXPECT_EQ(hex(b.v), "8813000000000000"
                      "100e0000"
                      "00000000"
                      "0003000000343536"
                      "0203000000313233");
  kwsession_free2(s, 0);
}

TEST(StorageKwsession, RoundTripWithUserBalancingAndOptions)
{
  kwsession_t *s = kwsession_create("123", "456");
  s->expires = 5000;
  s->lifetime = 60;
  s->target = routetarget_create();
  s->target->lb = 1;
  vbuf_append(&s->target->username, "alice");
  yrp_option_add2pbuf(&s->target->options, YRP_KEY_ROUTE, "r1");
  yrp_option_add2pbuf(&s->target->options, YRP_KEY_PLUGINARG, "a");
  Buf b;
  storage_pack_kwsession(&b, s);
  kwsession_t *back = on_exact_copy(b.str(), [](const char *p, int n) {
    return storage_unpack_kwsession(p, n);
  });
  ASSERT_NE(back, nullptr);
  ASSERT_NE(back->target, nullptr);
  EXPECT_EQ(back->expires, 5000);
  EXPECT_EQ(back->lifetime, 60);
  EXPECT_EQ(back->target->lb, 1);
  EXPECT_STREQ(vbuf_tostring(&back->target->username), "alice");
  ASSERT_NE(back->target->options, nullptr);
  EXPECT_EQ(pbuf_size(back->target->options), 2);
  Buf again;
  storage_pack_kwsession(&again, back);
  EXPECT_EQ(again.str(), b.str());
  kwsession_free2(back, 0);
  kwsession_free2(s, 0);
}

TEST(StorageKwsession, ShortOrCutRecordsAreRefused)
{
  kwsession_t *s = kwsession_create("123", "456");
  s->target = routetarget_create();
  Buf b;
  storage_pack_kwsession(&b, s);
  kwsession_free2(s, 0);
  std::string full = b.str();
  EXPECT_EQ(storage_unpack_kwsession(full.data(), 15), nullptr);
  // Cuts inside a value are refused; a cut inside a key ends the record.
  for (size_t cut = 16; cut < full.size(); cut++) {
    kwsession_t *back = on_exact_copy(full.substr(0, cut), [](const char *p, int n) {
      return storage_unpack_kwsession(p, n);
    });
    bool complete = cut == 16 || cut == 17 || cut == 24 || cut == 25;
    EXPECT_EQ(back != nullptr, complete) << "cut at " << cut;
    kwsession_free2(back, 0);
  }
}

// ---- connector state ----

TEST(StorageConnectorState, FlagsOnlyWhenSet)
{
  connectorstate_t st{0};
  Buf empty;
  storage_pack_connectorstate(&empty, &st);
  EXPECT_EQ(empty.v.len, 0u);
  st.flags = CONNECTORSTATE_FORCED_CLOSED;
  Buf b;
  storage_pack_connectorstate(&b, &st);
  EXPECT_EQ(hex(b.v), "0001000000");

  connectorstate_t back{5};
  EXPECT_EQ(storage_unpack_connectorstate("", 0, &back), 0);
  EXPECT_EQ(back.flags, 5);
  EXPECT_EQ(storage_unpack_connectorstate(b.v.ptr, (int)b.v.len, &back), 0);
  EXPECT_EQ(back.flags, 1);
  std::string other = unhex_string("07 01000000");
  back.flags = 9;
  EXPECT_EQ(storage_unpack_connectorstate(other.data(), (int)other.size(), &back), 0);
  EXPECT_EQ(back.flags, 9);
  for (int cut = 1; cut < 5; cut++)
    EXPECT_EQ(on_exact_copy(b.str().substr(0, cut), [&](const char *p, int n) {
                return storage_unpack_connectorstate(p, n, &back);
              }),
              -1)
        << cut;
}

// ---- keyword-store entries ----

TEST(StorageKwentry, ByteExactEntryAndCompleteEntriesOnly)
{
  Buf key;
  vbuf_append(&key, "123-456");
  kwentry_t *e = kwentry_create_with_key(&key.v);
  vbuf_append(&e->qeid_s, "12");
  e->kw = xstrdup("in1");
  e->dlr = 1;
  Buf b;
  storage_pack_kwentry(&b, e);
  EXPECT_EQ(hex(b.v), "01020000003132"
                      "a303000000696e31"
                      "130100000031"
                      "000100000058");
  kjo_free(e->kw);
  e->kw = xstrdup("in2");
  e->kw_out = xstrdup("out2");
  e->source_out = xstrdup("s");
  e->dest_out = xstrdup("d");
  e->sent_at = 1700000000;
  storage_pack_kwentry(&b, e);
  kwentry_free(e);

  // The second entry loses its end field: only the first comes back.
  std::string bytes = b.str();
  pbuf_t *cut = on_exact_copy(bytes.substr(0, bytes.size() - 6), [&](const char *p, int n) {
    return storage_unpack_kwstore_entries(p, n, &key.v);
  });
  ASSERT_NE(cut, nullptr);
  ASSERT_EQ(pbuf_size(cut), 1);
  pbuf_free(cut);

  pbuf_t *all = storage_unpack_kwstore_entries(bytes.data(), (int)bytes.size(), &key.v);
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(pbuf_size(all), 2);
  auto *first = static_cast<kwentry_t *>(pbuf_getat(all, 0));
  auto *second = static_cast<kwentry_t *>(pbuf_getat(all, 1));
  EXPECT_STREQ(first->kw, "in1");
  EXPECT_EQ(first->kw_out, nullptr);
  EXPECT_EQ(first->dlr, 1);
  EXPECT_STREQ(vbuf_tostring(&first->key), "123-456");
  EXPECT_STREQ(second->kw_out, "out2");
  EXPECT_STREQ(second->source_out, "s");
  EXPECT_STREQ(second->dest_out, "d");
  EXPECT_EQ(second->sent_at, 1700000000);
  Buf again;
  for (int i = 0; i < pbuf_size(all); i++)
    storage_pack_kwentry(&again, static_cast<kwentry_t *>(pbuf_getat(all, i)));
  EXPECT_EQ(again.str(), bytes);
  pbuf_free(all);
  EXPECT_EQ(storage_unpack_kwstore_entries("", 0, &key.v), nullptr);
}
