/*
 * version.cpp - version text and banner.
 *
 * The build identifier and the build date are fixed when this file is
 * compiled: QUZ_BUILD_ID may be given by the build (a short hexadecimal
 * text such as a commit id); otherwise it is a hash of the compile time.
 */
#include "version.h"
#include "std.h"

#include <string>

namespace {

/* "Mmm dd yyyy" of the compiler as year-month-day. */
std::string build_date()
{
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char *d = __DATE__;
  int mon = 1;
  for (int k = 0; k < 12; k++)
    if (strncmp(d, months + 3 * k, 3) == 0)
      mon = k + 1;
  int day = atoi(d + 4);
  int year = atoi(d + 7);
  char buf[40];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, mon, day);
  return buf;
}

std::string build_id()
{
#ifdef QUZ_BUILD_ID
  return QUZ_BUILD_ID;
#else
  uint32_t h = 2166136261u; /* FNV-1a of the compile date and time */
  for (const char *p = __DATE__ " " __TIME__; *p != '\0'; p++)
    h = (h ^ (unsigned char)*p) * 16777619u;
  char buf[16];
  snprintf(buf, sizeof buf, "%08x", h);
  return buf;
#endif
}

} // namespace

extern "C" {

const char *version_getos(void) { return "Linux 64-bit, x86"; }

char *version_get(char *buf, const char *relno)
{
  if (buf == nullptr)
    return nullptr;
  static const std::string id = build_id(), date = build_date();
  snprintf(buf, 64, "%s.%s/%s", relno != nullptr ? relno : QUZ_RELEASE, id.c_str(), date.c_str());
  return buf;
}

void version_info2(const char *productname, const char *relno)
{
  char version[64];
  char text[256];
  int n = snprintf(text, sizeof text, "%s %s (%s)", productname != nullptr ? productname : "",
                   version_get(version, relno), version_getos());
  if (n < 0)
    return;
  if (n >= (int)sizeof text)
    n = (int)sizeof text - 1;
  std::string dashes((size_t)n, '-');
  printf("%s\n%s\n%s\n", dashes.c_str(), text, dashes.c_str());
  fflush(stdout);
}

void version_info(void) { version_info2("TARVELO", QUZ_RELEASE); }

} // extern "C"
