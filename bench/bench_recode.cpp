// The per-message text paths of a connector: choosing the output code of
// a 160-character body (GSM-able, and Cyrillic that needs UTF-16) against
// the plain one-way conversion UTF-8 to GSM of the same text as baseline;
// and a flood-filter check, with the filter holding 100,000 destinations.
#include <benchmark/benchmark.h>

#include "connector_record.h"
#include "connector.h"
#include "flood.h"
#include "queuetype.h"
#include "recode.h"
#include "xstring.h"

#include <string>
#include <vector>

namespace {

// Adds whole pieces only, so a multi-byte character is never cut and the result may be shorter
// than asked: the 50-byte Latin piece fits three times into 160, giving 150 bytes. The piece must
// not be empty, or the loop would not end.
std::string repeat_to(const std::string &piece, size_t bytes)
{
  std::string s;
  while (s.size() + piece.size() <= bytes)
    s += piece;
  return s;
}

// About 160 characters each.
const std::string kLatin = repeat_to("Gruesse aus Koeln! Paket 4711 kommt morgen 08:00. ", 160);
// Six two-byte letters and a space are 13 bytes for 7 characters, so 23 copies make 299 bytes and
// 161 characters.
const std::string kCyrillic = repeat_to("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ", 300);

void run_recode(benchmark::State &state, const std::string &text)
{
  char local[1024];
  vbuf_t out;
  vbuf_initbuf(&out, local, sizeof local);
  for (auto _ : state) {
    vbuf_init(&out);
    int cc = recode(reinterpret_cast<const unsigned char *>(text.data()), (int)text.size(),
                    CHARCODE_UTF8, &out, 49);
    benchmark::DoNotOptimize(cc);
  }
  vbuf_freeptr(&out);
  // The rate is based on input bytes, and the Cyrillic text has about twice as many for a similar
  // number of characters.
  state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
}

void BM_RecodeLatinForSmpp(benchmark::State &state) { run_recode(state, kLatin); }
BENCHMARK(BM_RecodeLatinForSmpp);

void BM_RecodeCyrillicForSmpp(benchmark::State &state) { run_recode(state, kCyrillic); }
BENCHMARK(BM_RecodeCyrillicForSmpp);

void BM_BaselineUtf8ToGsm(benchmark::State &state)
{
  char local[1024];
  vbuf_t out;
  vbuf_initbuf(&out, local, sizeof local);
  for (auto _ : state) {
    vbuf_init(&out);
    // Uses the same text as BM_RecodeLatinForSmpp, so the gap between the two is the cost of
    // choosing the code.
    xstrcharset2(kLatin.data(), (int)kLatin.size(), CHARCODE_UTF8, CHARCODE_GSM7, &out);
    benchmark::DoNotOptimize(out.ptr);
  }
  vbuf_freeptr(&out);
  state.SetBytesProcessed(state.iterations() * (int64_t)kLatin.size());
}
BENCHMARK(BM_BaselineUtf8ToGsm);

void BM_FloodCheck(benchmark::State &state)
{
  yrp_init_options();
  connector_t c{};
  connectorchild_t cc{};
  char name[] = "in", label[] = "(in,0)";
  c.name = name;
  cc.connector = &c;
  cc.nameno = label;
  c.flood_filter = flood_from_string("1h:5");
  constexpr int kDestinations = 100000;
  std::vector<QE *> entries;
  for (int i = 0; i < kDestinations; i++) {
    QE *qe = qe_create();
    // Adding i makes every destination number different, from 4917000000000 to 4917000099999.
    qe_option_add(qe, YRP_KEY_DESTADDR, std::to_string(4917000000000LL + i).c_str());
    entries.push_back(qe);
  }
  // A made-up clock keeps the system time out of the measurement. It moves on one second after
  // each full round, so a destination is checked once per simulated second.
  time_t now = 1000000;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(flood_isok(&cc, entries[i], now));
    if (++i == entries.size()) {
      i = 0;
      now++;
    }
  }
  for (QE *qe : entries)
    qe_free0(qe);
  flood_free(c.flood_filter);
}
BENCHMARK(BM_FloodCheck);

} // namespace
BENCHMARK_MAIN();
