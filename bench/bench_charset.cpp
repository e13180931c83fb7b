// UTF-8 to GSM 7-bit and back on a 160-character text, against glibc's
// iconv on the same input. glibc has no GSM 03.38 converter, so the iconv
// baseline is the nearest single-byte conversion, UTF-8 to ISO-8859-1 and
// back; our own UTF-8 <-> ISO-8859-1 path is measured beside it for a
// like-for-like figure.
#include <benchmark/benchmark.h>

#include "xstring.h"

#include <iconv.h>
#include <string>

namespace {

// 160 characters that all exist in the GSM alphabet and in ISO-8859-1,
// with a share of two-byte UTF-8 sequences as in real traffic.
std::string text160()
{
  // The piece is 95 characters but 99 bytes, because ü, ß, ö and Ä take two bytes each. The text
  // needs one full piece and 65 characters of the next, so it comes to 99 + 68 = 167 bytes.
  const std::string piece = "Grüße aus Köln! Ihr Paket Nr. 4711 ist unterwegs, "
                            "Zustellung morgen 08:00-12:00 Uhr. Änderung? "; // 95 chars
  std::string s;
  int chars = 0;
  // The piece is walked byte by byte and wraps at its end. The limit is on characters, not bytes,
  // so the loop stops as soon as the 160th character has begun.
  for (size_t i = 0; chars < 160; i++) {
    unsigned char c = (unsigned char)piece[i % piece.size()];
    s.push_back((char)c);
    // Continuation bytes have the form 10xxxxxx and add nothing to the count, so ü (C3 BC) counts
    // once, at its C3.
    if ((c & 0xC0) != 0x80)
      chars++;
  }
  // Drop a lead byte that lost its continuation at the cut.
  if (!s.empty() && ((unsigned char)s.back() & 0xE0) == 0xC0)
    s.pop_back();
  return s;
}

const std::string kText = text160();

void BM_Utf8ToGsm(benchmark::State &state)
{
  char local[512];
  vbuf_t out;
  vbuf_initbuf(&out, local, sizeof local);
  for (auto _ : state) {
    vbuf_init(&out);
    xstrcharset2(kText.data(), (int)kText.size(), CHARCODE_UTF8, CHARCODE_GSM7, &out);
    benchmark::DoNotOptimize(out.ptr);
  }
  vbuf_freeptr(&out);
  state.SetBytesProcessed(state.iterations() * (int64_t)kText.size());
}
BENCHMARK(BM_Utf8ToGsm);

void BM_GsmToUtf8(benchmark::State &state)
{
  // Converted once before the timed loop, so that only the way back is measured. The result
  // belongs to this function until vbuf_destroy.
  vbuf_t *gsm = xstrcharset(kText.data(), (int)kText.size(), CHARCODE_UTF8, CHARCODE_GSM7);
  char local[512];
  vbuf_t out;
  vbuf_initbuf(&out, local, sizeof local);
  for (auto _ : state) {
    vbuf_init(&out);
    xstrcharset2(gsm->ptr, (int)gsm->len, CHARCODE_GSM7, CHARCODE_UTF8, &out);
    benchmark::DoNotOptimize(out.ptr);
  }
  vbuf_freeptr(&out);
  vbuf_destroy(gsm);
  // Counted in bytes of the UTF-8 text, not in gsm->len, so the rate can be set beside that of
  // BM_Utf8ToGsm.
  state.SetBytesProcessed(state.iterations() * (int64_t)kText.size());
}
BENCHMARK(BM_GsmToUtf8);

void BM_Utf8ToGsmAndBack(benchmark::State &state)
{
  char l1[512], l2[512];
  vbuf_t gsm, back;
  vbuf_initbuf(&gsm, l1, sizeof l1);
  vbuf_initbuf(&back, l2, sizeof l2);
  for (auto _ : state) {
    // The check after the loop expects a single copy of the text, so both buffers must start each
    // pass empty.
    vbuf_init(&gsm);
    vbuf_init(&back);
    xstrcharset2(kText.data(), (int)kText.size(), CHARCODE_UTF8, CHARCODE_GSM7, &gsm);
    xstrcharset2(gsm.ptr, (int)gsm.len, CHARCODE_GSM7, CHARCODE_UTF8, &back);
    benchmark::DoNotOptimize(back.ptr);
  }
  // Only the last pass is compared, outside the timed part. SkipWithError marks this benchmark as
  // failed and does not end the program.
  if (std::string(back.ptr, back.len) != kText)
    state.SkipWithError("round trip changed the text");
  vbuf_freeptr(&gsm);
  vbuf_freeptr(&back);
  state.SetBytesProcessed(state.iterations() * (int64_t)kText.size());
}
BENCHMARK(BM_Utf8ToGsmAndBack);

void BM_Utf8ToLatin1AndBack(benchmark::State &state)
{
  char l1[512], l2[512];
  vbuf_t latin, back;
  vbuf_initbuf(&latin, l1, sizeof l1);
  vbuf_initbuf(&back, l2, sizeof l2);
  for (auto _ : state) {
    vbuf_init(&latin);
    vbuf_init(&back);
    // Each character becomes one byte here, so 167 bytes shrink to 160 and grow back in the next
    // step.
    xstrcharset2(kText.data(), (int)kText.size(), CHARCODE_UTF8, CHARCODE_LATIN1, &latin);
    xstrcharset2(latin.ptr, (int)latin.len, CHARCODE_LATIN1, CHARCODE_UTF8, &back);
    benchmark::DoNotOptimize(back.ptr);
  }
  if (std::string(back.ptr, back.len) != kText)
    state.SkipWithError("round trip changed the text");
  vbuf_freeptr(&latin);
  vbuf_freeptr(&back);
  state.SetBytesProcessed(state.iterations() * (int64_t)kText.size());
}
BENCHMARK(BM_Utf8ToLatin1AndBack);

// Returns the number of bytes written: iconv lowers ol as it fills the output, so 160 bytes into a
// 512-byte buffer leave ol at 352 and give 512 - 352 = 160.
size_t run_iconv(iconv_t cd, const char *in, size_t len, char *out, size_t cap)
{
  // The descriptor is reused for every pass, and a call without buffers puts it back in its
  // initial state.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char *ip = const_cast<char *>(in);
  size_t il = len;
  char *op = out;
  size_t ol = cap;
  iconv(cd, &ip, &il, &op, &ol);
  return cap - ol;
}

void BM_IconvUtf8ToLatin1AndBack(benchmark::State &state)
{
  iconv_t to = iconv_open("ISO-8859-1", "UTF-8");
  iconv_t from = iconv_open("UTF-8", "ISO-8859-1");
  if (to == (iconv_t)-1 || from == (iconv_t)-1) {
    state.SkipWithError("iconv_open failed");
    return;
  }
  char latin[512], back[512];
  // Lives outside the loop because the check afterwards needs the output length of the last pass.
  size_t n = 0;
  for (auto _ : state) {
    size_t m = run_iconv(to, kText.data(), kText.size(), latin, sizeof latin);
    n = run_iconv(from, latin, m, back, sizeof back);
    benchmark::DoNotOptimize(back);
  }
  if (std::string(back, n) != kText)
    state.SkipWithError("round trip changed the text");
  iconv_close(to);
  iconv_close(from);
  state.SetBytesProcessed(state.iterations() * (int64_t)kText.size());
}
BENCHMARK(BM_IconvUtf8ToLatin1AndBack);

void BM_IconvUtf8ToLatin1(benchmark::State &state)
{
  iconv_t to = iconv_open("ISO-8859-1", "UTF-8");
  char latin[512];
  for (auto _ : state) {
    size_t m = run_iconv(to, kText.data(), kText.size(), latin, sizeof latin);
    benchmark::DoNotOptimize(m);
  }
  iconv_close(to);
  state.SetBytesProcessed(state.iterations() * (int64_t)kText.size());
}
BENCHMARK(BM_IconvUtf8ToLatin1);

} // namespace

BENCHMARK_MAIN();
