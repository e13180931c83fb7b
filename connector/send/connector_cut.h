/*
 * connector_cut.h - the arithmetic of cutting a text into parts, shared by
 * the cut and its tests.
 */
#ifndef QUZ_CONNECTOR_CUT_H
#define QUZ_CONNECTOR_CUT_H

#include "connector_services.h"
#include "connector_admin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 for the codes whose part budget counts octets (8-bit, UCS-2, UTF-8),
 * 0 for those that count 7-bit characters. */
int connector_octet_code(int charcode);
/* The part size for maxoctets octets of which udhlen go to the header. */
int connector_partlen(int maxoctets, int udhlen, int charcode);
/* The length of the next part of text (remaining bytes left), at most
 * partlen, never ending inside a GSM escape, a UCS-2 surrogate pair, a
 * UTF-8 character or (cimd2 set) a CIMD2 underscore escape. */
int connector_cutlen(const unsigned char *text, int remaining, int partlen, int charcode, int cimd2);

#ifdef __cplusplus
}
#endif

#endif
