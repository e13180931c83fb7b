// The UCP/EMI codec: records per second for the decode and the encode of a
// 160-character operation 51 and of its positive answer, beside the same
// program's figures for an SMPP submit_sm of that text and its answer, as
// the baseline of the run. Decoding starts from the 14 header characters
// and the data part, as the reader hands them over; encoding writes the
// whole frame (SMPP: header and body).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "smpp.h"
#include "ucp.h"
#include "xstring.h"

namespace {

// Measures two codecs on matching messages, in both directions. The fill functions describe a
// submission or an answer in a fresh record; ucp_bytes and smpp_bytes encode such a record once,
// outside the timing, to give the decode cases their input. The encode cases fill one record and
// write it again and again into a stack buffer. The flag response picks the message in all four
// benchmark functions.
const std::string kText(160, 'x');

// The operation is set up over store, so the two must live and end together; the destructor clears
// op while store still exists.
struct UcpRec {
  ucp_op_t op;
  char store[4096];
  UcpRec() { ucp_op_init(&op, store, sizeof store); }
  ~UcpRec() { ucp_op_clear(&op); }
};

struct SmppRec {
  smpp_op_t op;
  char store[4096];
  SmppRec() { smpp_op_init(&op, store, sizeof store); }
  ~SmppRec() { smpp_op_clear(&op); }
};

// Appends to the fields, so the record must be freshly initialised. The text goes in as hex
// digits, two per character: 160 characters become 320.
void fill_submit(ucp_op_t *op)
{
  op->header = {1, 0, 'O', UCP_SUBMIT_SHORT_MESSAGE};
  vbuf_append(&op->field_adc, "4917012345");
  vbuf_append(&op->field_oadc, "4912345678");
  op->field_nrq = 1;
  op->field_nt = 3;
  vbuf_append(&op->field_npid, "0539");
  op->field_mt = 3;
  vbuf_appendhex2(&op->field_msg, kText.data(), (int)kText.size());
  vbuf_append(&op->field_xser, "020100");
}

// Keeps the operation code of the request; 'R' marks it as a response and 'A' as a positive one.
void fill_answer(ucp_op_t *op)
{
  op->header = {1, 0, 'R', UCP_SUBMIT_SHORT_MESSAGE};
  op->a_or_n = 'A';
  vbuf_append(&op->field_adc, "4917012345");
  vbuf_append(&op->field_scts, "010224153000");
}

// Copies the frame into a string before the buffer is released, so the result owns its bytes.
std::string ucp_bytes(void (*fill)(ucp_op_t *), bool response)
{
  UcpRec r;
  fill(&r.op);
  vbuf_t out;
  vbuf_init0(&out);
  ucp_op_encode(&r.op, &out, response ? 1 : 0);
  std::string s(out.ptr, out.len);
  vbuf_freeptr(&out);
  return s;
}

// Here the text goes in as 160 plain octets, not as hex, so this frame carries half the text bytes
// of the UCP one.
void fill_smpp_submit(smpp_op_t *op)
{
  op->header.command_id = SMPP_SUBMIT_SM;
  op->header.trn = 1;
  vbuf_append(&op->sourceaddr, "4912345678");
  vbuf_append(&op->destaddr, "4917012345");
  op->sourceaddrton = 1;
  op->sourceaddrnpi = 1;
  op->destaddrton = 1;
  op->destaddrnpi = 1;
  op->registered_delivery = 1;
  op->data_coding = 0;
  vbuf_append2(&op->shortmessage, kText.data(), (int)kText.size());
}

void fill_smpp_answer(smpp_op_t *op)
{
  // The response flag is the top bit of the 32-bit command id, hence the cast to int.
  op->header.command_id = (int)(SMPP_RESP | SMPP_SUBMIT_SM);
  op->header.trn = 1;
  vbuf_append(&op->messageid, "1000000000000001");
}

std::string smpp_bytes(void (*fill)(smpp_op_t *))
{
  SmppRec r;
  fill(&r.op);
  vbuf_t out;
  vbuf_init0(&out);
  smpp_op_encode(&r.op, &out, 34);
  std::string s(out.ptr, out.len);
  vbuf_freeptr(&out);
  return s;
}

void UcpDecode(benchmark::State &state, bool response)
{
  std::string bytes = ucp_bytes(response ? fill_answer : fill_submit, response);
  // Steps over the start byte in front of the header.
  const char *header = bytes.data() + 1;
  const char *data = header + UCP_HEADER_LEN;
  // Takes off the start byte, the header, and 3 characters at the end: two checksum digits and the
  // end byte. A frame of 100 characters leaves 100 - 1 - 14 - 3 = 82.
  int datalen = (int)bytes.size() - 1 - UCP_HEADER_LEN - 3;
  for (auto _ : state) {
    // A new record each time, since parsing needs empty fields; setting it up and clearing it are
    // part of the figure.
    UcpRec r;
    int rc = ucp_parse_header(nullptr, header, &r.op);
    rc |= ucp_parse_data(nullptr, &r.op, data, datalen);
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}

void UcpEncode(benchmark::State &state, bool response)
{
  UcpRec r;
  (response ? fill_answer : fill_submit)(&r.op);
  char area[4096];
  for (auto _ : state) {
    vbuf_t out;
    // Starting over on the same area makes each frame begin at its first byte instead of growing
    // behind the last one.
    vbuf_initbuf(&out, area, (int)sizeof area);
    ucp_op_encode(&r.op, &out, response ? 1 : 0);
    benchmark::DoNotOptimize(out.len);
    vbuf_freeptr(&out);
  }
  state.SetItemsProcessed(state.iterations());
}

void SmppDecode(benchmark::State &state, bool response)
{
  std::string bytes = smpp_bytes(response ? fill_smpp_answer : fill_smpp_submit);
  for (auto _ : state) {
    SmppRec r;
    smpp_parse_header(reinterpret_cast<const unsigned char *>(bytes.data()), &r.op.header);
    // The SMPP header is 16 bytes; what follows is copied into the operation, where
    // smpp_parse_data looks for it, and that copy is timed too.
    vbuf_append2(&r.op.data, bytes.data() + 16, (int)bytes.size() - 16);
    benchmark::DoNotOptimize(smpp_parse_data(nullptr, &r.op));
  }
  state.SetItemsProcessed(state.iterations());
}

void SmppEncode(benchmark::State &state, bool response)
{
  SmppRec r;
  (response ? fill_smpp_answer : fill_smpp_submit)(&r.op);
  char area[4096];
  for (auto _ : state) {
    vbuf_t out;
    vbuf_initbuf(&out, area, (int)sizeof area);
    smpp_op_encode(&r.op, &out, 34);
    benchmark::DoNotOptimize(out.len);
    vbuf_freeptr(&out);
  }
  state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK_CAPTURE(UcpDecode, submit_160, false);
BENCHMARK_CAPTURE(UcpDecode, submit_answer, true);
BENCHMARK_CAPTURE(UcpEncode, submit_160, false);
BENCHMARK_CAPTURE(UcpEncode, submit_answer, true);
BENCHMARK_CAPTURE(SmppDecode, submit_sm_160, false);
BENCHMARK_CAPTURE(SmppDecode, submit_sm_resp, true);
BENCHMARK_CAPTURE(SmppEncode, submit_sm_160, false);
BENCHMARK_CAPTURE(SmppEncode, submit_sm_resp, true);

BENCHMARK_MAIN();
