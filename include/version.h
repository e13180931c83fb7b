/*
 * version.h - the version banner and version text shown on the command
 * line, in logs and on the administration interface.
 */
#ifndef QUZ_VERSION_H
#define QUZ_VERSION_H

#ifdef __cplusplus
extern "C" {
#endif

/* The release number of this build. */
#define QUZ_RELEASE "0.1"

/* "Linux 64-bit, x86". */
const char *version_getos(void);
/* Writes "<relno>.<build id>/<build date>" into buf (64 bytes are enough)
 * and returns buf. */
char *version_get(char *buf, const char *relno);
/* Prints "<product> <version> (<platform>)" between two dashed lines. */
void version_info2(const char *productname, const char *relno);
void version_info(void);

#ifdef __cplusplus
}
#endif

#endif
