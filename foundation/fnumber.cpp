/*
 * fnumber.cpp - reads a decimal number from a small text file, skipping
 * white space and "#" comments; device lock files are read this way.
 *
 * A comment runs from one "#" to the next "#", not to the end of the line.
 */
#include "xstring.h"

#include <climits>

extern "C" {

int fskip_space(FILE *fp)
{
  if (fp == nullptr)
    return EOF;
  for (;;) {
    int c = getc(fp);
    if (c == EOF)
      return EOF;
    if (c == '#') {
      do
        c = getc(fp);
      while (c != '#' && c != EOF);
      if (c == EOF)
        return EOF;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')
      continue;
    ungetc(c, fp);
    return c;
  }
}

int fget_int(FILE *fp, int *val)
{
  if (fp == nullptr)
    return EOF;
  fskip_space(fp);
  long long n = 0;
  int c;
  while ((c = getc(fp)) >= '0' && c <= '9') {
    /* A number too large for an int is held at INT_MAX. */
    if (n <= INT_MAX)
      n = n * 10 + (c - '0');
  }
  if (c == EOF)
    return EOF;
  ungetc(c, fp);
  if (val != nullptr)
    *val = n > INT_MAX ? INT_MAX : (int)n;
  return c;
}

} // extern "C"
