/*
 * http_text.h - text of outside origin written into JSON and XML answers.
 *
 * Result texts carry addresses and other values exactly as a client sent
 * them: UTF-8 from most clients, ISO-8859-1 after a JSON parameter was
 * converted, and any byte at all from a form. Both writers read a byte
 * sequence that is valid UTF-8 as that character and any other byte as
 * the ISO-8859-1 character of its value, so the document they produce is
 * always valid UTF-8 whatever came in.
 */
#ifndef QUZ_HTTP_TEXT_H
#define QUZ_HTTP_TEXT_H

#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends the text as the inside of a JSON string: quote, backslash and
 * every control character escaped. */
void http_append_json_text(vbuf_t *out, const char *text, int len);
/* Appends the text as XML character data: markup characters as entity
 * references, C0 controls other than TAB, LF and CR (which XML 1.0 cannot
 * carry in any form) left out. */
void http_append_xml_text(vbuf_t *out, const char *text, int len);

#ifdef __cplusplus
}
#endif

#endif
