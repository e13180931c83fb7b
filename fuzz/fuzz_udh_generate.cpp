// User data headers written from a record with any numbers and elements:
// the header stays within its limit, parses whole, and keeps the ports
// and the concatenation numbers whenever they can be written.
#include "fuzz_support.h"

#include "udh.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  quzfuzz::Reader r(data, size);
  udh_t *u = udh_create(r.byte() & UDH_FLAG_CONCAT_ALWAYS);
  u->port_tag = (r.byte() & 1) ? UDH_IE_PORTS8 : UDH_IE_PORTS16;
  // Small numbers mostly, now and then any int.
  auto number = [&r]() { return (r.byte() & 0x80) ? r.int32() : r.int16(); };
  u->destport = number();
  u->sourceport = number();
  u->concatref = number();
  u->concatmax = number();
  u->concatseq = number();
  bool named_raw = false;
  while (r.left > 0) {
    int type = r.byte();
    int len = r.byte() + ((r.byte() & 0x40) ? 256 : 0);
    std::vector<uint8_t> d;
    for (int i = 0; i < len && r.left > 0; i++)
      d.push_back(r.byte());
    if (u->fields == nullptr)
      u->fields = pbuf_create(4, 0, udhfield_free);
    pbuf_append(u->fields, udhfield_create(type, d.data(), (int)d.size()));
    named_raw = named_raw || type == UDH_IE_CONCAT8 || type == UDH_IE_CONCAT16 ||
                type == UDH_IE_PORTS8 || type == UDH_IE_PORTS16;
  }

  quzfuzz::Buf out;
  udh_generate(u, &out);
  std::string g = out.str();
  FUZZ_CHECK(g.size() <= UDH_MAXLEN);
  // Ports are written first: when they can be written, they always are.
  bool ports = u->destport >= 0 && u->destport <= 0xFFFF && u->sourceport <= 0xFFFF;
  FUZZ_CHECK(!ports || !g.empty());
  if (!g.empty()) {
    FUZZ_CHECK((uint8_t)g[0] == g.size() - 1);
    int used = 0;
    udh_t *back = udh_parse(nullptr, g.data(), &used, (int)g.size());
    FUZZ_CHECK(back != nullptr);
    FUZZ_CHECK(used == (int)g.size());
    if (!named_raw) {
      if (ports) {
        FUZZ_CHECK(back->destport == u->destport);
        FUZZ_CHECK(back->sourceport == (u->sourceport >= 0 ? u->sourceport : 0));
      }
      bool wanted = u->concatref != -1 && (u->concatmax > 1 || (u->flags & UDH_FLAG_CONCAT_ALWAYS));
      bool valid = u->concatref >= 0 && u->concatref <= 0xFFFF && u->concatmax >= 0 &&
                   u->concatmax <= 255 && u->concatseq >= 0 && u->concatseq <= u->concatmax;
      if (wanted && valid) {
        FUZZ_CHECK(back->concatref == u->concatref);
        FUZZ_CHECK(back->concatmax == u->concatmax);
        FUZZ_CHECK(back->concatseq == u->concatseq);
      }
    }
    udh_free(back);
  }
  udh_free(u);
  return 0;
}
