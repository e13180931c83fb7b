// Replication nodes on loopback: peers reaching ACTIVE with and without
// keys, counters converging, nodes nobody configured and peers that
// announce another key than the configured one refused, and what a
// stranger's or a forged message can and cannot change. Crafted messages
// come from a raw NNG push socket, byte by byte in the wire format.
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nng/nng.h>
#include <nng/protocol/pipeline0/push.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "orvane.h"
#include "ports.h"
#include "../../server/orvane_private.h"

namespace {

using quztest::free_port;

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }
std::string url(int port) { return "tcp://" + addr(port); }

/* Polls cond for up to 30 s (nodes step once a second). */
bool eventually(const std::function<bool()> &cond)
{
  for (int i = 0; i < 300; i++) {
    if (cond())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

struct TempDir {
  std::string path;
  TempDir()
  {
    char tmpl[] = "/tmp/orvane.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

/* An RSA key pair written as private and public PEM files. */
struct KeyPair {
  std::string priv, pub;
  KeyPair(const std::string &dir, const std::string &name)
  {
    EVP_PKEY *key = EVP_RSA_gen(2048);
    priv = dir + "/" + name + ".key";
    pub = dir + "/" + name + ".pub";
    FILE *f = fopen(priv.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    f = fopen(pub.c_str(), "w");
    PEM_write_PUBKEY(f, key);
    fclose(f);
    EVP_PKEY_free(key);
  }
};

/* The wire format, for crafted messages. */
void put32(std::string &m, int32_t v) { m.append(reinterpret_cast<const char *>(&v), 4); }
void field(std::string &m, int no, const std::string &data)
{
  put32(m, no);
  put32(m, (int32_t)data.size());
  m += data;
}
std::string description(const std::string &u, uint32_t nodeid)
{
  std::string d = u;
  d.push_back('\0');
  d.append(reinterpret_cast<const char *>(&nodeid), 4);
  return d;
}
std::string credit(const std::string &name, uint32_t nodeid, double p, double n, uint32_t flag = 0)
{
  std::string d = name;
  d.push_back('\0');
  d.append(reinterpret_cast<const char *>(&nodeid), 4);
  d.append(reinterpret_cast<const char *>(&flag), 4);
  d.append(reinterpret_cast<const char *>(&p), 8);
  d.append(reinterpret_cast<const char *>(&n), 8);
  return d;
}

/* A raw push socket dialled to a node. */
struct RawPeer {
  nng_socket s = NNG_SOCKET_INITIALIZER;
  explicit RawPeer(const std::string &to)
  {
    EXPECT_EQ(nng_push0_open(&s), 0);
    EXPECT_EQ(nng_dial(s, to.c_str(), nullptr, 0), 0);
  }
  ~RawPeer() { nng_close(s); }
  void send(int op, const std::string &fields)
  {
    std::string m(1, (char)op);
    m += fields;
    ASSERT_EQ(nng_send(s, m.data(), m.size(), 0), 0);
  }
};

struct Node {
  orvane_t *gn = nullptr;
  int port;
  explicit Node(uint32_t id, const std::string &rsa = "") : port(free_port())
  {
    std::string me = addr(port);
    if (!rsa.empty())
      me += ", rsa=" + rsa;
    gn = zq_init(me.c_str(), id, nullptr);
  }
  ~Node() { zq_shutdown(&gn); }
  int state_of(int peerport, int *flags = nullptr) { return zq_peer_state_of(gn, url(peerport).c_str(), flags); }
};

std::vector<std::pair<uint32_t, double>> callbacks;
void record_cb(orvane_t *, const zq_counter_value_t *v) { callbacks.emplace_back(v->nodeid, v->p - v->n); }

TEST(Orvane, StartNeedsAnAddressAndANodeId)
{
  EXPECT_EQ(zq_init(nullptr, 1, nullptr), nullptr);
  EXPECT_EQ(zq_init("", 1, nullptr), nullptr);
  EXPECT_EQ(zq_init(addr(free_port()).c_str(), 0, nullptr), nullptr);
  EXPECT_EQ(zq_init("no port here", 1, nullptr), nullptr);
  EXPECT_EQ(zq_cluster_size(nullptr), 0);
  EXPECT_EQ(zq_contact(nullptr, "127.0.0.1:1"), -1);
}

TEST(Orvane, StatusReportOfALoneNode)
{
  Node a(7);
  ASSERT_NE(a.gn, nullptr);
  yrp_oh_t *reply = yrp_options_alloc(8);
  zq_generate_yrp(a.gn, reply);
  ASSERT_EQ(reply->noptions, 3);
  EXPECT_STREQ(yrp_oh_get(reply, YRP_KEY_ADDRESS), url(a.port).c_str());
  EXPECT_EQ(yrp_oh_getint(reply, YRP_KEY_ID, -1), 7);
  EXPECT_EQ(yrp_oh_getint(reply, YRP_KEY_INSTANCES, -1), 0);
  yrp_options_free(reply);
  EXPECT_EQ(zq_cluster_size(a.gn), 1);
}

TEST(Orvane, MergeTakesMaximaAboveTheThreshold)
{
  struct {
    double ep, en, vp, vn;
    int bits;
    double p, n;
  } cases[] = {
      {10, 5, 10.00004, 5, 0, 10, 5},      // below the threshold: neither taken nor lower
      {10, 5, 10.0001, 5, 1, 10.0001, 5},  // p taken
      {10, 5, 11, 4, 3, 11, 5},            // p higher, n lower
      {10, 5, 9, 5, 2, 10, 5},             // lower
      {10, 5, 10, 6, 1, 10, 6},            // n taken
  };
  for (const auto &c : cases) {
    zq_pn_entry_t e{};
    e.p = c.ep;
    e.n = c.en;
    zq_counter_value_t v{"u/c", 1, 0, c.vp, c.vn};
    EXPECT_EQ(zq_pn_entry_merge_values(&e, &v), c.bits) << c.vp << " " << c.vn;
    EXPECT_DOUBLE_EQ(e.p, c.p);
    EXPECT_DOUBLE_EQ(e.n, c.n);
  }
}

TEST(Orvane, TwoPlainNodesBecomeActiveAndConvergeCounters)
{
  Node a(1), b(2);
  ASSERT_NE(a.gn, nullptr);
  ASSERT_NE(b.gn, nullptr);
  callbacks.clear();
  zq_set_counter_cb(b.gn, record_cb);
  ASSERT_EQ(zq_contact(a.gn, addr(b.port).c_str()), 0);
  ASSERT_EQ(zq_contact(b.gn, addr(a.port).c_str()), 0);
  ASSERT_TRUE(eventually([&] { return zq_cluster_size(a.gn) == 2 && zq_cluster_size(b.gn) == 2; }));

  zq_counter_value_t v{"alice/charge_balance", 1, 0, 12.5, 2.5};
  zq_set_counter(a.gn, &v);
  zq_counter_value_t w{"alice/charge_balance", 2, 0, 3, 0};
  zq_set_counter(b.gn, &w);
  ASSERT_TRUE(eventually([&] {
    return zq_counter_value(a.gn, "alice/charge_balance") == 13.0 &&
           zq_counter_value(b.gn, "alice/charge_balance") == 13.0;
  }));
  ASSERT_FALSE(callbacks.empty());
  EXPECT_EQ(callbacks.back().first, 1u);
  EXPECT_DOUBLE_EQ(callbacks.back().second, 10.0);

  yrp_oh_t *reply = yrp_options_alloc(8);
  zq_generate_yrp(a.gn, reply);
  EXPECT_EQ(yrp_oh_getint(reply, YRP_KEY_INSTANCES, -1), 1);
  EXPECT_STREQ(yrp_oh_get(reply, YRP_KEY_STATE), "ACTIVE");
  EXPECT_STREQ(yrp_oh_get(reply, YRP_KEY_MODE), "-");
  yrp_options_free(reply);
}

TEST(Orvane, ThreeKeyedNodesExchangeKeysAndConverge)
{
  TempDir dir;
  KeyPair ka(dir.path, "a"), kb(dir.path, "b"), kc(dir.path, "c");
  Node a(1, ka.priv), b(2, kb.priv), c(3, kc.priv);
  ASSERT_NE(a.gn, nullptr);
  ASSERT_NE(b.gn, nullptr);
  ASSERT_NE(c.gn, nullptr);
  // Every node configures the other two with their keys.
  ASSERT_EQ(zq_contact(a.gn, (addr(b.port) + ", rsa=" + kb.pub).c_str()), 0);
  ASSERT_EQ(zq_contact(a.gn, (addr(c.port) + ", rsa=" + kc.pub).c_str()), 0);
  ASSERT_EQ(zq_contact(b.gn, (addr(a.port) + ", rsa=" + ka.pub).c_str()), 0);
  ASSERT_EQ(zq_contact(b.gn, (addr(c.port) + ", rsa=" + kc.pub).c_str()), 0);
  ASSERT_EQ(zq_contact(c.gn, (addr(a.port) + ", rsa=" + ka.pub).c_str()), 0);
  ASSERT_EQ(zq_contact(c.gn, (addr(b.port) + ", rsa=" + kb.pub).c_str()), 0);
  ASSERT_TRUE(eventually([&] {
    return zq_cluster_size(a.gn) == 3 && zq_cluster_size(b.gn) == 3 && zq_cluster_size(c.gn) == 3;
  }));
  ASSERT_TRUE(eventually([&] {
    int f1 = 0, f2 = 0;
    return b.state_of(c.port, &f1) == ZQ_PEER_STATE_ACTIVE && c.state_of(b.port, &f2) == ZQ_PEER_STATE_ACTIVE &&
           (f1 & ZQ_PEER_KEY_CONFIRMED) && (f2 & ZQ_PEER_KEY_CONFIRMED);
  }));

  zq_counter_value_t v1{"bob/credits", 1, 0, 5, 0}, v2{"bob/credits", 2, 0, 7, 1}, v3{"bob/credits", 3, 0, 0, 2};
  zq_set_counter(a.gn, &v1);
  zq_set_counter(b.gn, &v2);
  zq_set_counter(c.gn, &v3);
  ASSERT_TRUE(eventually([&] {
    return zq_counter_value(a.gn, "bob/credits") == 9.0 && zq_counter_value(b.gn, "bob/credits") == 9.0 &&
           zq_counter_value(c.gn, "bob/credits") == 9.0;
  }));

  yrp_oh_t *reply = yrp_options_alloc(16);
  zq_generate_yrp(a.gn, reply);
  EXPECT_STREQ(yrp_oh_get(reply, YRP_KEY_MODE), "RSA/AES");
  yrp_options_free(reply);
}

TEST(Orvane, AStrangerCannotChangeCountersOrTeachPeers)
{
  Node a(1);
  ASSERT_NE(a.gn, nullptr);
  RawPeer raw(url(a.port));
  const std::string stranger = url(free_port());
  std::string m;
  field(m, ZQ_FIELD_ME, description(stranger, 66));
  field(m, ZQ_FIELD_CREDIT, credit("alice/charge_balance", 66, 1000, 0));
  field(m, ZQ_FIELD_PEER, description(url(free_port()), 67));
  raw.send(ZQ_OP_PLAIN, m);
  // The message is refused whole: no peer, no counter, no peer it named.
  ASSERT_TRUE(eventually([&] { return zq_refused_count(a.gn) == 1; }));
  EXPECT_EQ(zq_counter_value(a.gn, "alice/charge_balance"), 0.0);
  EXPECT_EQ(zq_peer_count(a.gn), 0);
  EXPECT_EQ(zq_peer_state_of(a.gn, stranger.c_str(), nullptr), -1);
}

// A node that nobody configured dials a node of the cluster and offers a
// counter: it is refused at every message, never becomes a peer, and so
// is never passed on to the other node, and its counter reaches neither.
TEST(Orvane, AnUnconfiguredNodeIsRefusedAndNotPassedOn)
{
  Node a(1), b(2), intruder(66);
  ASSERT_NE(a.gn, nullptr);
  ASSERT_NE(b.gn, nullptr);
  ASSERT_NE(intruder.gn, nullptr);
  ASSERT_EQ(zq_contact(a.gn, addr(b.port).c_str()), 0);
  ASSERT_EQ(zq_contact(b.gn, addr(a.port).c_str()), 0);
  ASSERT_EQ(zq_contact(intruder.gn, addr(a.port).c_str()), 0);
  zq_counter_value_t raise{"rep/charge_balance", 66, 0, 1000, 0};
  zq_set_counter(intruder.gn, &raise);
  zq_counter_value_t mark{"mark/charge_balance", 2, 0, 1, 0};
  zq_set_counter(b.gn, &mark);
  // a has refused the intruder's greeting, and b's own counter has
  // reached a: the two have been exchanging for a while.
  ASSERT_TRUE(eventually([&] {
    return zq_refused_count(a.gn) >= 1 && zq_counter_value(a.gn, "mark/charge_balance") == 1.0;
  }));
  EXPECT_EQ(zq_cluster_size(a.gn), 2);
  EXPECT_EQ(zq_peer_count(a.gn), 1);
  EXPECT_EQ(zq_peer_count(b.gn), 1);
  EXPECT_EQ(zq_refused_count(b.gn), 0); // nobody told it of the intruder
  EXPECT_EQ(zq_counter_value(a.gn, "rep/charge_balance"), 0.0);
  EXPECT_EQ(zq_counter_value(b.gn, "rep/charge_balance"), 0.0);
}

// a holds a wrong public key for b: b's greeting, with its real key, is
// refused, b cannot read the session key a sends it under the configured
// key, and so b never counts as ACTIVE for a and its counter is not taken.
TEST(Orvane, APeerThatCannotProveItsConfiguredKeyIsRefused)
{
  TempDir dir;
  KeyPair ka(dir.path, "a"), kb(dir.path, "b"), wrong(dir.path, "wrong");
  Node a(1, ka.priv), b(2, kb.priv);
  ASSERT_NE(a.gn, nullptr);
  ASSERT_NE(b.gn, nullptr);
  ASSERT_EQ(zq_contact(a.gn, (addr(b.port) + ", rsa=" + wrong.pub).c_str()), 0);
  ASSERT_EQ(zq_contact(b.gn, (addr(a.port) + ", rsa=" + ka.pub).c_str()), 0);
  zq_counter_value_t v{"bob/charge_balance", 2, 0, 50, 0};
  zq_set_counter(b.gn, &v);
  ASSERT_TRUE(eventually([&] { return a.state_of(b.port) == ZQ_PEER_STATE_TERMINATED; }));
  EXPECT_GE(zq_refused_count(a.gn), 1);
  EXPECT_EQ(zq_cluster_size(a.gn), 1);
  EXPECT_EQ(zq_counter_value(a.gn, "bob/charge_balance"), 0.0);

  // A greeting under b's name that announces no key at all is refused too.
  Node c(3, ka.priv);
  ASSERT_EQ(zq_contact(c.gn, (addr(b.port) + ", rsa=" + kb.pub).c_str()), 0);
  RawPeer raw(url(c.port));
  std::string desc = description(url(b.port), 2);
  field(desc, ZQ_FIELD_I_HAVE_NO_RSA_KEY, std::string(1, '\0'));
  std::string m;
  field(m, ZQ_FIELD_ME, desc);
  field(m, ZQ_FIELD_CREDIT, credit("bob/charge_balance", 2, 70, 0));
  const int before = zq_refused_count(c.gn);
  raw.send(ZQ_OP_PLAIN, m);
  ASSERT_TRUE(eventually([&] { return zq_refused_count(c.gn) > before; }));
  EXPECT_EQ(zq_counter_value(c.gn, "bob/charge_balance"), 0.0);
}

TEST(Orvane, ATrustedPlainPeerMergesCountersAndWholeRecordsOnly)
{
  Node a(1);
  ASSERT_NE(a.gn, nullptr);
  const int port = free_port();
  ASSERT_EQ(zq_contact(a.gn, addr(port).c_str()), 0);
  RawPeer raw(url(a.port));
  std::string data = credit("u/c", 9, 4, 1);
  data += std::string(6, 'x'); // 30 bytes after the name: one record
  std::string m;
  field(m, ZQ_FIELD_ME, description(url(port), 9));
  field(m, ZQ_FIELD_CREDIT, data);
  raw.send(ZQ_OP_PLAIN, m);
  ASSERT_TRUE(eventually([&] { return zq_counter_value(a.gn, "u/c") == 3.0; }));
}

TEST(Orvane, AKeyedPeersPlainCreditIsDropped)
{
  TempDir dir;
  KeyPair kp(dir.path, "p");
  Node a(1);
  ASSERT_NE(a.gn, nullptr);
  const int port = free_port();
  ASSERT_EQ(zq_contact(a.gn, (addr(port) + ", rsa=" + kp.pub).c_str()), 0);
  RawPeer raw(url(a.port));
  std::string m;
  field(m, ZQ_FIELD_ME, description(url(port), 9));
  field(m, ZQ_FIELD_CREDIT, credit("u/c", 9, 4, 1));
  raw.send(ZQ_OP_PLAIN, m);
  // The ME is taken (the peer is heard from), the plain counter is not;
  // the message was handled whole before its sender's state changed.
  ASSERT_TRUE(eventually([&] { return a.state_of(port) == ZQ_PEER_STATE_GREET_BACK || a.state_of(port) == ZQ_PEER_STATE_ACTIVE; }));
  EXPECT_EQ(zq_counter_value(a.gn, "u/c"), 0.0);
}

TEST(Orvane, MalformedMessagesChangeOnlyWhatCameBeforeTheFault)
{
  Node a(1);
  ASSERT_NE(a.gn, nullptr);
  RawPeer raw(url(a.port));
  raw.send(7, "anything");
  raw.send(ZQ_OP_PLAIN, "");
  const int port = free_port();
  ASSERT_EQ(zq_contact(a.gn, addr(port).c_str()), 0);
  const std::string first = url(port);
  std::string m;
  field(m, ZQ_FIELD_ME, description(first, 5));
  put32(m, ZQ_FIELD_PEER);
  put32(m, 1000); // longer than the rest
  m += "short";
  raw.send(ZQ_OP_PLAIN, m);
  ASSERT_TRUE(eventually([&] { return zq_peer_state_of(a.gn, first.c_str(), nullptr) == ZQ_PEER_STATE_GREET_BACK ||
                                      zq_peer_state_of(a.gn, first.c_str(), nullptr) == ZQ_PEER_STATE_ACTIVE; }));
  EXPECT_EQ(zq_peer_count(a.gn), 1);
}

TEST(Orvane, EncryptedDataInsideDecryptedDataIsRefused)
{
  Node a(1);
  ASSERT_NE(a.gn, nullptr);
  zq_parse_t parse{};
  parse.depth = 1;
  unsigned char data[32] = {0};
  EXPECT_EQ(zq_handle_key_field(a.gn, &parse, ZQ_FIELD_ENCRYPTED_DATA, data, sizeof data), -1);
}

TEST(Orvane, CbcRoundTripAndKeyFiles)
{
  unsigned char key[16], iv[16];
  for (int i = 0; i < 16; i++) {
    key[i] = (unsigned char)i;
    iv[i] = (unsigned char)(100 + i);
  }
  unsigned char plain[32], cipher[48], back[48];
  for (int i = 0; i < 32; i++)
    plain[i] = (unsigned char)(i * 7);
  ASSERT_EQ(zq_cbc(key, iv, plain, 32, cipher, 1), 48); // a whole block of padding
  ASSERT_EQ(zq_cbc(key, iv, cipher, 48, back, 0), 32);
  EXPECT_EQ(memcmp(plain, back, 32), 0);

  TempDir dir;
  KeyPair kp(dir.path, "k");
  zq_peer_info_t own{}, peer{};
  vbuf_init0(&own.rsa_key_public_pem);
  vbuf_init0(&peer.rsa_key_public_pem);
  EXPECT_EQ(zq_set_rsa_key_from_file(&own, kp.priv.c_str(), 0), 1);
  EXPECT_GT(vbuf_length(&own.rsa_key_public_pem), 0);
  EXPECT_EQ(zq_set_rsa_key_from_file(&peer, kp.pub.c_str(), 1), 1);
  EXPECT_EQ(zq_set_rsa_key_from_file(&peer, (dir.path + "/missing").c_str(), 1), 0);
  EXPECT_EQ(zq_set_rsa_key(&peer, "not a key", 9, 1), 0);
  EXPECT_NE(peer.rsa_ctx_out, nullptr); // a failed read leaves the old key
  zq_peer_info_create_aes_key(&peer);
  vbuf_t wrapped;
  vbuf_init0(&wrapped);
  ASSERT_EQ(zq_peer_info_encrypt_aes_key(&peer, &wrapped), 256);
  vbuf_t clear;
  vbuf_init0(&clear);
  ASSERT_EQ(zq_rsa_decrypt(own.rsa_ctx_in, reinterpret_cast<unsigned char *>(wrapped.ptr), vbuf_length(&wrapped), &clear), 0);
  ASSERT_EQ(vbuf_length(&clear), 16);
  EXPECT_EQ(memcmp(clear.ptr, peer.aes_key_bytes_out, 16), 0);
  vbuf_freeptr(&wrapped);
  vbuf_freeptr(&clear);
  zq_peer_info_clear_keys(&own);
  zq_peer_info_clear_keys(&peer);
  vbuf_freeptr(&own.rsa_key_public_pem);
  vbuf_freeptr(&peer.rsa_key_public_pem);
}

} // namespace
