/*
 * fuzz_support.h - what the libFuzzer targets in this directory share.
 *
 * A target is one file fuzz_<name>.cpp with one LLVMFuzzerTestOneInput. It
 * feeds the bytes to one decoder of outside or stored input and checks the
 * properties that must hold for every input (a round trip, a bound);
 * a broken property aborts through FUZZ_CHECK, which libFuzzer reports as
 * a crash with the input that caused it.
 */
#ifndef QUZ_FUZZ_SUPPORT_H
#define QUZ_FUZZ_SUPPORT_H

#include "connector.h"
#include "vbuftype.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond)                                                                           \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond);                 \
      abort();                                                                                     \
    }                                                                                              \
  } while (0)

namespace quzfuzz {

// Starts the engine once, as quzd does: connector_init installs the calls
// that run upward between its jobs, which a target reaching the engine
// needs before its first input.
inline void start_engine()
{
  static const bool started = (connector_init(), true);
  (void)started;
}

// The input as a C string: a copy ending in NUL (a NUL inside ends it
// early for the decoders that take C strings, as it would for them).
inline std::string text(const uint8_t *data, size_t size)
{
  return std::string(reinterpret_cast<const char *>(data), size);
}

// The bytes of a buffer.
inline std::string bytes(const vbuf_t *v)
{
  return v == nullptr || v->ptr == nullptr ? std::string() : std::string(v->ptr, v->len);
}

// A vbuf_t that releases itself.
struct Buf {
  vbuf_t v;
  Buf() { vbuf_init0(&v); }
  ~Buf() { vbuf_freeptr(&v); }
  Buf(const Buf &) = delete;
  Buf &operator=(const Buf &) = delete;
  vbuf_t *operator&() { return &v; }
  std::string str() const { return bytes(&v); }
};

// Reads fixed-size numbers off the front of the input; zeros once it is
// used up.
struct Reader {
  const uint8_t *p;
  size_t left;
  Reader(const uint8_t *data, size_t size) : p(data), left(size) {}
  uint8_t byte()
  {
    if (left == 0)
      return 0;
    left--;
    return *p++;
  }
  int int16()
  {
    int hi = byte();
    return (int16_t)((hi << 8) | byte());
  }
  int int32()
  {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
      v = (v << 8) | byte();
    return (int32_t)v;
  }
};

} // namespace quzfuzz

#endif
