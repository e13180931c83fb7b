/*
 * persist_xml.h - the element readers of the XML import, on libxml2 nodes.
 */
#ifndef QUZ_STORAGE_PERSIST_XML_H
#define QUZ_STORAGE_PERSIST_XML_H

#include <libxml/tree.h>

#include "spool.h"

#ifdef __cplusplus
extern "C" {
#endif

/* State of one import. */
typedef struct persist_xmlinfo_t {
  kwsession_t *session;               /* keyword session being imported */
  time_t now;
  const persist_import_sink_t *sink;
  const char *name;                   /* the document, for log lines */
} persist_xmlinfo_t;

/* The children of the root "quz", in document order; 0, or -1 at the
 * first that fails. */
int persist_parsexml_quz(xmlNodePtr root, persist_xmlinfo_t *info);
/* One element each; 0 or -1. */
int persist_parsexml_qe(xmlNodePtr node, persist_xmlinfo_t *info);
int persist_parsexml_dlr(xmlNodePtr node, persist_xmlinfo_t *info);
int persist_parsexml_sat(xmlNodePtr node, persist_xmlinfo_t *info);
int persist_parsexml_keywordsession(xmlNodePtr node, persist_xmlinfo_t *info);
/* A "set" of info->session: a non-zero "key" and a hex "value". */
int persist_parsexml_kwsession_set(xmlNodePtr node, persist_xmlinfo_t *info);

/* The element's text as a decimal number; 0 without text. */
long persist_parsexml_int(xmlNodePtr node);
/* When node is the element name with a text: the text into *out (replacing
 * an earlier one) and 0; else -1. */
int persist_parsexml_match_string(xmlNodePtr node, const char *name, char **out);
int persist_parsexml_match_vbuf(xmlNodePtr node, const char *name, vbuf_t *out);
/* The same into a buffer made when *out is NULL, decoding the text when
 * the element has encoding="hex"; -2 for a bad hexadecimal text. */
int persist_parsexml_match_vbufp(xmlNodePtr node, const char *name, vbuf_t **out);

#ifdef __cplusplus
}
#endif

#endif
