// Punycode against the sample strings of RFC 3492 section 7.1.
#include <gtest/gtest.h>

#include "xstring.h"

#include <string>
#include <vector>

namespace {

// One row serves both directions: code_points must encode to encoded, and encoded must decode to
// code_points. The encoded text is bare Punycode, without the "xn--" prefix used in domain names.
struct Sample {
  const char *name;
  std::vector<punycode_uint> code_points;
  const char *encoded;
};

// The rows cover text with no basic characters, mixed text and purely basic text. In (S) nothing
// is left to encode, yet the delimiter is still appended, so "<-" becomes "<--".
const Sample kSamples[] = {
    {"(A) Arabic (Egyptian)",
     {0x0644, 0x064A, 0x0647, 0x0645, 0x0627, 0x0628, 0x062A, 0x0643, 0x0644, 0x0645, 0x0648,
      0x0634, 0x0639, 0x0631, 0x0628, 0x064A, 0x061F},
     "egbpdaj6bu4bxfgehfvwxn"},
    {"(B) Chinese (simplified)",
     {0x4ED6, 0x4EEC, 0x4E3A, 0x4EC0, 0x4E48, 0x4E0D, 0x8BF4, 0x4E2D, 0x6587},
     "ihqwcrb4cv8a8dqg056pqjye"},
    {"(L) 3<nen>B<gumi><kinpachi><sensei>",
     {0x0033, 0x5E74, 0x0042, 0x7D44, 0x91D1, 0x516B, 0x5148, 0x751F},
     "3B-ww4c5e180e575a65lsy2b"},
    {"(M) <amuro><namie>-with-SUPER-MONKEYS",
     {0x5B89, 0x5BA4, 0x5948, 0x7F8E, 0x6075, 0x002D, 0x0077, 0x0069, 0x0074, 0x0068, 0x002D,
      0x0053, 0x0055, 0x0050, 0x0045, 0x0052, 0x002D, 0x004D, 0x004F, 0x004E, 0x004B, 0x0045,
      0x0059, 0x0053},
     "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
    {"(N) Hello-Another-Way-<sorezore><no><basho>",
     {0x0048, 0x0065, 0x006C, 0x006C, 0x006F, 0x002D, 0x0041, 0x006E, 0x006F, 0x0074, 0x0068,
      0x0065, 0x0072, 0x002D, 0x0057, 0x0061, 0x0079, 0x002D, 0x305D, 0x308C, 0x305E, 0x308C,
      0x306E, 0x5834, 0x6240},
     "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
    {"(S) -> $1.00 <-",
     {0x002D, 0x003E, 0x0020, 0x0024, 0x0031, 0x002E, 0x0030, 0x0030, 0x0020, 0x003C, 0x002D},
     "-> $1.00 <--"},
};

TEST(Punycode, EncodesRfcSamples)
{
  for (const auto &s : kSamples) {
    char out[256];
    // Capacity on entry, length written on return. The result is compared by that length because
    // the encoder does not terminate it.
    punycode_uint len = sizeof out;
    ASSERT_EQ(punycode_encode((punycode_uint)s.code_points.size(), s.code_points.data(), nullptr,
                              &len, out),
              punycode_success)
        << s.name;
    EXPECT_EQ(std::string(out, len), s.encoded) << s.name;
  }
}

TEST(Punycode, DecodesRfcSamples)
{
  for (const auto &s : kSamples) {
    punycode_uint out[256];
    unsigned char flags[256];
    // Counted in code points here, not in bytes.
    punycode_uint len = 256;
    ASSERT_EQ(punycode_decode((punycode_uint)strlen(s.encoded), s.encoded, &len, out, flags),
              punycode_success)
        << s.name;
    EXPECT_EQ(std::vector<punycode_uint>(out, out + len), s.code_points) << s.name;
  }
}

// The mixed-case annotation: sample (H) "Maji<de>Koi<suru>5<byou><mae>".
TEST(Punycode, CaseFlagsRoundTrip)
{
  const char *encoded = "MajiKoi5-783gue6qz075azm5e";
  const std::vector<punycode_uint> cps = {0x004D, 0x0061, 0x006A, 0x0069, 0x3067, 0x004B,
                                          0x006F, 0x0069, 0x3059, 0x308B, 0x0035, 0x79D2,
                                          0x524D};
  punycode_uint out[64];
  unsigned char flags[64];
  punycode_uint len = 64;
  ASSERT_EQ(punycode_decode((punycode_uint)strlen(encoded), encoded, &len, out, flags),
            punycode_success);
  // Must hold before the flags are looked at, as flags[i] describes out[i].
  ASSERT_EQ(std::vector<punycode_uint>(out, out + len), cps);
  EXPECT_EQ(flags[0], 1); // M
  EXPECT_EQ(flags[1], 0); // a
  EXPECT_EQ(flags[5], 1); // K

  // Encoding lower-case text with those flags gives the upper-case letters.
  std::vector<punycode_uint> lower = cps;
  // With both letters lowered, only the flags can bring back 'M' and 'K', so the final comparison
  // fails if the encoder ignores them.
  lower[0] = 'm';
  lower[5] = 'k';
  char enc[64];
  punycode_uint elen = sizeof enc;
  ASSERT_EQ(punycode_encode((punycode_uint)lower.size(), lower.data(), flags, &elen, enc),
            punycode_success);
  EXPECT_EQ(std::string(enc, elen), encoded);
}

TEST(Punycode, Errors)
{
  const auto &s = kSamples[1];
  char small[8];
  // The sample needs 24 characters, so 8 are too few.
  punycode_uint len = sizeof small;
  EXPECT_EQ(punycode_encode((punycode_uint)s.code_points.size(), s.code_points.data(), nullptr,
                            &len, small),
            punycode_big_output);

  punycode_uint out[4];
  // Nine code points do not fit into four.
  len = 4;
  EXPECT_EQ(punycode_decode((punycode_uint)strlen(s.encoded), s.encoded, &len, out, nullptr),
            punycode_big_output);

  punycode_uint big[64];
  // Set again before each call, because the decoder reads it as the capacity and may write to it.
  len = 64;
  EXPECT_EQ(punycode_decode(5, "ab!cd", &len, big, nullptr), punycode_bad_input); // '!' no digit
  len = 64;
  EXPECT_EQ(punycode_decode(4, "\xE9-ab", &len, big, nullptr), punycode_bad_input); // non-basic
  len = 64;
  // 'b' is digit 1 and '9' is digit 35. Both reach the starting threshold of 1, so the number
  // would have to go on, but the input ends.
  EXPECT_EQ(punycode_decode(2, "b9", &len, big, nullptr), punycode_bad_input); // truncated
  len = 64;
  // Each '9' is digit 35 and keeps the number going while the weight of the next digit is
  // multiplied, so the sum leaves the integer range before the 'a' could end it.
  EXPECT_EQ(punycode_decode(12, "99999999999a", &len, big, nullptr), punycode_overflow);
}

} // namespace
