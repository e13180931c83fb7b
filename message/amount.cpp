/*
 * amount.cpp - fixed-point money amounts: an integer part and a fraction
 * in billionths, both carrying the amount's sign.
 *
 * Sums and products are formed on the total in billionths in 64 bits and
 * split again with truncating division, so no rounding creeps into credit
 * accounting and both parts of a result share the total's sign.
 */
#include "amount.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "vbuftype.h"

namespace {

constexpr int64_t kBillion = 1000000000;

int64_t total_of(const amount_t *a)
{
  return (int64_t)a->i * kBillion + a->d;
}

void split(int64_t total, amount_t *out)
{
  out->i = (int)(total / kBillion);
  out->d = (int)(total % kBillion);
}

int fail(amount_t *amount)
{
  amount->i = 0;
  amount->d = 0;
  return -1;
}

} // namespace

extern "C" {

int amount_parseptr(amount_t *amount, const char *text)
{
  if (amount == nullptr)
    return -1;
  amount->i = 0;
  amount->d = 0;
  if (text == nullptr)
    return 0;
  const char *p = text;
  while (isspace((unsigned char)*p))
    p++;
  bool negative = *p == '-';
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  // An integer part the int cannot hold would be cut silently: refused,
  // as an overflow of the 64-bit read is.
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
    return fail(amount);
  amount->i = (int)v;
  if (*end != '.')
    return 0;
  const char *frac = end + 1;
  if (strlen(frac) > 9)
    return fail(amount);
  int64_t d = 0;
  int n = 0;
  for (; isdigit((unsigned char)frac[n]); n++)
    d = d * 10 + (frac[n] - '0');
  for (int k = n; k < 9; k++)
    d *= 10;
  amount->d = (int)(negative ? -d : d);
  return 0;
}

int amount_parse(amount_t *amount, const vbuf_t *vbuf)
{
  if (amount == nullptr)
    return -1;
  return amount_parseptr(amount, vbuf != nullptr ? vbuf_notnull(vbuf) : nullptr);
}

void amount_neg(amount_t *amount)
{
  if (amount == nullptr)
    return;
  amount->i = -amount->i;
  amount->d = -amount->d;
}

void amount_add(amount_t *sum, const amount_t *amount)
{
  if (sum == nullptr || amount == nullptr)
    return;
  split(total_of(sum) + total_of(amount), sum);
}

void amount_multiply(const amount_t *amount, int factor, amount_t *result)
{
  if (result == nullptr)
    return;
  if (amount == nullptr || factor == 0) {
    result->i = 0;
    result->d = 0;
    return;
  }
  int64_t fraction = (int64_t)amount->d * factor;
  result->i = (int)((int64_t)amount->i * factor + fraction / kBillion);
  result->d = (int)(fraction % kBillion);
}

int amount_cmp(const amount_t *amount, int i, int d)
{
  if (amount == nullptr)
    return 0;
  if (amount->i != i)
    return amount->i < i ? -1 : 1;
  if (amount->d != d)
    return amount->d < d ? -1 : 1;
  return 0;
}

/* Both parts of an amount carry its sign; the sign is written once, in
 * front, so that -1.5 reads "-1.5" and -0.05 reads "-0.05". */
int vbuf_appendamount(vbuf_t *vbuf, const amount_t *amount)
{
  if (vbuf == nullptr || amount == nullptr)
    return vbuf ? (int)vbuf->len : 0;
  if (amount->d == 0)
    return vbuf_appendint0(vbuf, amount->i, -1);
  bool negative = amount->i < 0 || amount->d < 0;
  int64_t i = amount->i < 0 ? -(int64_t)amount->i : amount->i;
  int64_t d = amount->d < 0 ? -(int64_t)amount->d : amount->d;
  if (negative)
    vbuf_appendbyte(vbuf, '-');
  vbuf_appendint0(vbuf, i, -1);
  vbuf_appendbyte(vbuf, '.');
  vbuf_appendint0(vbuf, d, 9);
  return vbuf_chop(vbuf, '0');
}

} // extern "C"
