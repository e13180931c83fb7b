/*
 * mms_util.h - helpers the MMS modules share: the instance's label and
 * connector, bounded value readers with an explicit clock, the XML text
 * escaper of the documents the gateway writes, and UTC time stamps.
 */
#ifndef QUZ_MMS_UTIL_H
#define QUZ_MMS_UTIL_H

#include "connector.h"
#include "mms.h"
#include "xlog.h"

#include <string>

/* The instance's label for log lines, "" without one. */
const char *mms_ccname(const connectorchild_t *cc);
/* The instance's connector, or NULL. */
connector_t *mms_connector(const connectorchild_t *cc);

/* mms_decode_time with the clock given: a relative time counts from now. */
int mms_decode_time_at(const unsigned char *p, const unsigned char *end, time_t now, time_t *t);
/* The number of bytes a content-type value takes (whether or not its
 * media type is known); -1 when it runs past end. */
int mms_contenttype_extent(const unsigned char *p, const unsigned char *end);
/* Reads a long integer (a length byte n <= 8, then n bytes big-endian);
 * returns the bytes consumed, -1 when malformed or running past end. */
int mms_decode_longint(const unsigned char *p, const unsigned char *end, uint64_t *value);

/* Appends text (NULL: nothing) as XML character data that is safe in
 * element content and in double- or single-quoted attributes, in ASCII
 * only: markup characters become entity references, every other
 * character from a valid UTF-8 sequence a character reference, a byte
 * that is not part of valid UTF-8 is taken as ISO-8859-1, and characters
 * XML 1.0 cannot carry (control characters other than tab, line feed and
 * carriage return) become U+FFFD. Tab, line feed and carriage return are
 * written as character references so that attribute normalisation keeps
 * them. An ASCII document reads the same whatever charset a transfer
 * assumes for it. */
void mms_xml_append(vbuf_t *out, const char *text);
void mms_xml_append2(vbuf_t *out, const char *text, int len);

/* Appends secs as "YYYY-MM-DDThh:mm:ss" in UTC. */
void mms_append_utc(vbuf_t *out, time_t secs);

/* A copy of text with every carriage return and line feed turned into a
 * blank, for values that go into mail header lines; "" for NULL. */
std::string mms_header_value(const char *text);

#endif
