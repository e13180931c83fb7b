/*
 * textsink.h - batches small appends to a vbuf_t.
 *
 * The converters and escaping appenders produce one to a dozen bytes per
 * input character. Going through vbuf_append2 for each piece would cost a
 * capacity check per byte; the sink collects pieces in a local block and
 * hands the block to vbuf_append2 when it fills and at the end. Since
 * vbuf_append2 cuts at the buffer's maximum length, the result is the same
 * as appending every piece on its own, a cut in the middle of an escape
 * included.
 */
#ifndef QUZ_TEXTSINK_H
#define QUZ_TEXTSINK_H

#include "vbuftype.h"

#include <cstring>

namespace quz {

class TextSink {
public:
  explicit TextSink(vbuf_t *out) : out_(out) {}
  TextSink(const TextSink &) = delete;
  TextSink &operator=(const TextSink &) = delete;
  ~TextSink() { flush(); }

  void put(char c)
  {
    if (n_ == sizeof block_)
      flush();
    block_[n_++] = c;
  }
  void put(const char *p, size_t len)
  {
    if (len > sizeof block_ - n_) {
      flush();
      if (len > sizeof block_) {
        vbuf_append2(out_, p, (int)len);
        return;
      }
    }
    memcpy(block_ + n_, p, len);
    n_ += len;
  }
  void put(const char *s) { put(s, strlen(s)); }
  /* One to three bytes from a table entry of at least three bytes. */
  void put3(const char *p, size_t len)
  {
    if (sizeof block_ - n_ < 3)
      flush();
    block_[n_] = p[0];
    block_[n_ + 1] = p[1];
    block_[n_ + 2] = p[2];
    n_ += len;
  }
  void flush()
  {
    if (n_ > 0)
      vbuf_append2(out_, block_, (int)n_);
    n_ = 0;
  }
  /* The buffer's length with everything put so far appended. */
  int length()
  {
    flush();
    return vbuf_length(out_);
  }

private:
  vbuf_t *out_;
  size_t n_ = 0;
  char block_[512];
};

} // namespace quz

#endif
