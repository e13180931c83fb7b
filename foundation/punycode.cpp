/*
 * punycode.cpp - the Bootstring encoding with the Punycode parameters, for
 * non-ASCII labels of mail domains, including the mixed-case annotation.
 *
 * All arithmetic is on unsigned 32-bit values and every step that could
 * wrap is checked first and reported as punycode_overflow.
 */
#include "xstring.h"

namespace {

constexpr punycode_uint kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr punycode_uint kInitialBias = 72, kInitialN = 0x80, kDelimiter = 0x2D;
constexpr punycode_uint kMaxInt = 0xFFFFFFFFu;

inline bool is_basic(punycode_uint cp) { return cp < 0x80; }

/* Digit value of a basic code point, kBase when it is none. */
inline punycode_uint decode_digit(punycode_uint cp)
{
  // Upper and lower case give the same value, so the case of a digit is free to carry the
  // annotation: 'k' and 'K' are both 10, '0' is 26 and '9' is 35.
  if (cp >= '0' && cp <= '9')
    return cp - '0' + 26;
  if (cp >= 'A' && cp <= 'Z')
    return cp - 'A';
  if (cp >= 'a' && cp <= 'z')
    return cp - 'a';
  return kBase;
}

/* The basic code point of digit d (0..35); upper case when flag is set. */
inline char encode_digit(punycode_uint d, bool flag)
{
  if (d < 26)
    return (char)((flag ? 'A' : 'a') + d);
  return (char)('0' + (d - 26));
}

inline bool is_flagged(punycode_uint bcp) { return bcp >= 'A' && bcp <= 'Z'; }

/* A basic code point forced to upper case when flag is set, else lower. */
inline char encode_basic(punycode_uint bcp, bool flag)
{
  if (bcp >= 'a' && bcp <= 'z' && flag)
    return (char)(bcp - ('a' - 'A'));
  if (bcp >= 'A' && bcp <= 'Z' && !flag)
    return (char)(bcp + ('a' - 'A'));
  return (char)bcp;
}

// Encoder and decoder must call this with equal values after each insertion, or their thresholds
// drift apart. For delta 745, 6 points and the first time, 745 / 700 is 1, the loop is skipped and
// 36 * 1 / 39 gives bias 0.
punycode_uint adapt(punycode_uint delta, punycode_uint numpoints, bool firsttime)
{
  // Halving also keeps the addition below from wrapping, as numpoints is at least 1.
  delta = firsttime ? delta / kDamp : delta >> 1;
  delta += delta / numpoints;
  punycode_uint k = 0;
  for (; delta > ((kBase - kTmin) * kTmax) / 2; k += kBase)
    delta /= kBase - kTmin;
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

inline punycode_uint threshold(punycode_uint k, punycode_uint bias)
{
  // The subtraction is reached only with k above bias, so it cannot wrap. Bias 72 gives 1 for k =
  // 36 and 26 for k = 108; bias 20 gives 16 for k = 36.
  return k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
}

} // namespace

extern "C" {

enum punycode_status punycode_encode(punycode_uint input_length, const punycode_uint input[],
                                     const unsigned char case_flags[],
                                     punycode_uint *output_length, char output[])
{
  if (output_length == nullptr || (input_length > 0 && input == nullptr) ||
      (*output_length > 0 && output == nullptr))
    return punycode_bad_input;
  punycode_uint n = kInitialN, delta = 0, out = 0, max_out = *output_length;
  punycode_uint bias = kInitialBias;

  for (punycode_uint j = 0; j < input_length; ++j) {
    if (is_basic(input[j])) {
      // Asking for two free places keeps one in reserve for the delimiter, which is written after
      // the loop without a check of its own.
      if (max_out - out < 2)
        return punycode_big_output;
      output[out++] = case_flags ? encode_basic(input[j], case_flags[j]) : (char)input[j];
    }
  }
  // h counts the code points handled so far; b stays at the number of basic ones.
  punycode_uint h = out, b = out;
  if (b > 0)
    output[out++] = (char)kDelimiter;

  // Each round takes the smallest code point not yet handled and codes all its occurrences. For
  // "bücher" delta becomes 124 * 6 = 744, then 745 for the "b" passed over, and the result is
  // "bcher-kva".
  while (h < input_length) {
    punycode_uint m = kMaxInt;
    for (punycode_uint j = 0; j < input_length; ++j)
      if (input[j] >= n && input[j] < m)
        m = input[j];
    if (m - n > (kMaxInt - delta) / (h + 1))
      return punycode_overflow;
    delta += (m - n) * (h + 1);
    n = m;
    for (punycode_uint j = 0; j < input_length; ++j) {
      if (input[j] < n) {
        // A sum of zero after the increment means that delta has wrapped.
        if (++delta == 0)
          return punycode_overflow;
      }
      if (input[j] == n) {
        punycode_uint q = delta;
        for (punycode_uint k = kBase;; k += kBase) {
          if (out >= max_out)
            return punycode_big_output;
          punycode_uint t = threshold(k, bias);
          if (q < t)
            break;
          // 745 with threshold 1 gives digit 1 + 744 % 35 = 10, "k", and leaves 21 for the next
          // digit.
          output[out++] = encode_digit(t + (q - t) % (kBase - t), false);
          q = (q - t) / (kBase - t);
        }
        // The last digit is below its threshold, thus at most 25 and always a letter, so it can
        // show the flag by its case.
        output[out++] = encode_digit(q, case_flags && case_flags[j]);
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  *output_length = out;
  // No terminating zero is written, and the length is stored on success only.
  return punycode_success;
}

enum punycode_status punycode_decode(punycode_uint input_length, const char input[],
                                     punycode_uint *output_length, punycode_uint output[],
                                     unsigned char case_flags[])
{
  if (output_length == nullptr || (input_length > 0 && input == nullptr))
    return punycode_bad_input;
  const unsigned char *in_bytes = reinterpret_cast<const unsigned char *>(input);
  punycode_uint n = kInitialN, out = 0, i = 0, max_out = *output_length;
  punycode_uint bias = kInitialBias;

  /* The basic code points are those before the last delimiter. */
  punycode_uint b = 0;
  // Without a delimiter, or with one only at the very start, b stays 0 and decoding begins at the
  // first byte, where a delimiter is rejected as a digit.
  for (punycode_uint j = 0; j < input_length; ++j)
    if (in_bytes[j] == kDelimiter)
      b = j;
  if (b > max_out)
    return punycode_big_output;
  for (punycode_uint j = 0; j < b; ++j) {
    if (case_flags)
      case_flags[out] = is_flagged(in_bytes[j]);
    if (!is_basic(in_bytes[j]))
      return punycode_bad_input;
    output[out++] = in_bytes[j];
  }

  for (punycode_uint in = b > 0 ? b + 1 : 0; in < input_length; ++out) {
    punycode_uint oldi = i, w = 1;
    for (punycode_uint k = kBase;; k += kBase) {
      if (in >= input_length)
        return punycode_bad_input;
      punycode_uint digit = decode_digit(in_bytes[in++]);
      if (digit >= kBase)
        return punycode_bad_input;
      // Dividing first tests the sum i + digit * w without letting it wrap.
      if (digit > (kMaxInt - i) / w)
        return punycode_overflow;
      i += digit * w;
      punycode_uint t = threshold(k, bias);
      if (digit < t)
        break;
      if (w > kMaxInt / (kBase - t))
        return punycode_overflow;
      w *= kBase - t;
    }
    // An insertion leaves i at 1 or more, so oldi is 0 only in the first round.
    bias = adapt(i - oldi, out + 1, oldi == 0);
    if (i / (out + 1) > kMaxInt - n)
      return punycode_overflow;
    // i holds both code point step and position: for "bcher-kva" 745 / 6 adds 124 to 0x80, giving
    // "ü", and the remainder 1 puts it after the "b".
    n += i / (out + 1);
    i %= out + 1;
    if (out >= max_out)
      return punycode_big_output;
    if (case_flags) {
      // The flags shift together with the code points so that both arrays keep the same index.
      memmove(case_flags + i + 1, case_flags + i, out - i);
      case_flags[i] = is_flagged(in_bytes[in - 1]);
    }
    memmove(output + i + 1, output + i, (out - i) * sizeof *output);
    // Moving i past the new code point makes the next number count from there, as the encoder
    // does.
    output[i++] = n;
  }
  *output_length = out;
  return punycode_success;
}

} // extern "C"
