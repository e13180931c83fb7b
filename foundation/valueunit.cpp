/*
 * valueunit.cpp - the parser of "N[unit][:M]" configuration values and the
 * time and size unit tables.
 *
 * The parser is a small state machine over the text; nothing is stored
 * until the whole text has been accepted.
 */
#include "valueunit.h"
#include "xlog.h"

#include <climits>

namespace {

// Turns a configuration text into one or two numbers and a unit letter, and turns such a letter
// into its factor. The parser hands the letter back without checking its meaning; the caller picks
// the time or the size table, since 'm' is 60 in one and 1048576 in the other. Multiplying number
// and factor is left to the caller.
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_space(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

enum class State { BeforeFirst, First, AfterUnit, BeforeSecond, Second };

} // namespace

extern "C" {

// "10d:5" gives 10 and 5, unit 'd' and a count of 2; "10" gives 10 and 0, no unit and a count of
// 1. An empty text is accepted as 0 with a count of 1. Each output pointer may be NULL.
int dynconf_parse_rotate_values(const char *keyword, const char *text, long vals[2], int *nvals,
                                char *unit)
{
  if (text == nullptr)
    return -1;
  long v[2] = {0, 0};
  int colons = 0;
  char u = '\0';
  State state = State::BeforeFirst;
  const char *p = text;
  bool error = false;
  for (; *p != '\0' && !error; p++) {
    char c = *p;
    switch (state) {
    case State::BeforeFirst:
      if (is_space(c))
        break;
      if (is_digit(c)) {
        v[0] = c - '0';
        state = State::First;
      } else {
        error = true;
      }
      break;
    case State::First:
      if (is_digit(c)) {
        // Tested before multiplying, so that v * 10 + 9 still fits in a long.
        if (v[0] > (LONG_MAX - 9) / 10)
          error = true;
        else
          v[0] = v[0] * 10 + (c - '0');
      } else if (c == ':') {
        colons++;
        state = State::BeforeSecond;
      } else if (is_letter(c) || is_space(c)) {
        /* A unit or a blank after a first number of 0 makes no sense. */
        if (v[0] == 0) {
          error = true;
        } else {
          if (is_letter(c))
            u = c;
          // A blank leads here as well as a letter, so a unit must touch its number: "10d" is
          // accepted, "10 d" is not.
          state = State::AfterUnit;
        }
      } else {
        error = true;
      }
      break;
    case State::AfterUnit:
      if (is_space(c))
        break;
      if (c == ':') {
        colons++;
        state = State::BeforeSecond;
      } else {
        error = true;
      }
      break;
    case State::BeforeSecond:
      if (is_space(c))
        break;
      if (is_digit(c)) {
        v[1] = c - '0';
        state = State::Second;
      } else {
        error = true;
      }
      break;
    case State::Second:
      // A blank is an error here, so unlike the first number the second one must end the text.
      if (is_digit(c) && v[1] < 214748365)
        v[1] = v[1] * 10 + (c - '0');
      else
        error = true;
      break;
    }
  }
  if (error) {
    // The loop still advances p after the error is set, hence the step back. For "10x5" the log
    // shows "10x***5".
    int at = (int)(p - 1 - text); /* the offending character */
    xlog((int)XF_GENERAL + XL_WARNING, "%s: Syntax error in %s: %.*s***%s\n", __func__,
         keyword != nullptr ? keyword : "", at, text, text + at);
    return -1;
  }
  if (vals != nullptr) {
    vals[0] = v[0];
    vals[1] = v[1];
  }
  if (nvals != nullptr)
    *nvals = 1 + colons;
  if (unit != nullptr)
    *unit = u;
  return 0;
}

// The parser's '\0' for "no unit" counts as seconds, and so does an unknown letter after its
// warning.
int dynconf_time_unit(char unit)
{
  switch (unit) {
  case '\0':
  case 's':
  case 'S': return 1;
  case 'm':
  case 'M': return 60;
  case 'h':
  case 'H': return 3600;
  case 'd':
  case 'D': return 86400;
  case 'w':
  case 'W': return 604800;
  default:
    xlog((int)XF_GENERAL + XL_WARNING, "%s: unknown unit '%c'\n", __func__, unit);
    return 1;
  }
}

// The 64-bit result lets a caller compute 4 times 'g', 4294967296, without overflowing an int.
int64_t dynconf_size_unit(char unit)
{
  switch (unit) {
  case '\0': return 1;
  case 'k':
  case 'K': return 1024;
  case 'm':
  case 'M': return 1048576;
  case 'g':
  case 'G': return 1073741824;
  default:
    xlog((int)XF_GENERAL + XL_WARNING, "%s: unknown unit '%c'\n", __func__, unit);
    return 1;
  }
}

} // extern "C"
