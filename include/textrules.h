/*
 * textrules.h - four small text engines that connectors rely on:
 *
 *   substitution lists  sed-like "s/from/to/flags" commands over PCRE2;
 *   mappings            byte-sequence replacement tables read from a file,
 *                       one table for received text (IN) and one for text
 *                       to send (OUT);
 *   masquerading        a reversible scrambling of digit strings with a
 *                       configured key of at most five characters;
 *   body templates      splitting a message text into options by a
 *                       template of keywords.
 *
 * Substitution lists and mappings are read-only once built and are shared
 * by every instance of a connector without a lock.
 */
#ifndef QUZ_TEXTRULES_H
#define QUZ_TEXTRULES_H

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include "std.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- substitution lists ------------------------------------------------ */

/* One substitution command. */
typedef struct subst_t {
  pcre2_code *code;    /* the compiled pattern; NULL when it does not compile */
  uint32_t options;    /* PCRE2 substitute options: the global flag */
  char *cmd;           /* the command as given */
  char *replacement;   /* the replacement text (PCRE2 syntax: $n, ${n}, $$) */
} subst_t;

/* The commands of one setting, in order. */
typedef struct sublist_t {
  pbuf_t *subs; /* subst_t, released with the list */
} sublist_t;

/* Parses one command (len < 0: NUL-terminated) and appends it, creating
 * the list on first use. A command that does not parse is dropped without
 * message; one whose pattern does not compile is kept (it changes nothing)
 * and logged as a warning. */
void sublist_append(sublist_t **list, const char *cmd, int len);
/* Runs every command in order over subject; out receives the final text.
 * Returns the number of commands applied (a command whose pattern does not
 * match counts as applied and leaves the text as it was); 0 and out
 * untouched for a NULL list. */
int sublist_exec(const sublist_t *list, const char *subject, vbuf_t *out);
void sublist_free(sublist_t *list);

/* ---- mappings ---------------------------------------------------------- */

typedef enum {
  MAPPINGTYPE_NONE = 0,
  MAPPINGTYPE_IN = 1,  /* received text */
  MAPPINGTYPE_OUT = 2  /* text to send */
} mappingtype_t;

/* One replacement: the bytes to find and the bytes to put (may be empty). */
typedef struct mappingentry_t {
  vbuf_t in;
  vbuf_t out;
} mappingentry_t;

typedef struct mapping_t {
  pbuf_t *in;  /* mappingentry_t in file order; NULL without an IN section */
  pbuf_t *out; /* likewise for OUT */
} mapping_t;

/* Reads a mapping file (a relative name is taken under the install
 * directory). NULL for a NULL name, an unreadable file, a syntax error or a
 * section that is not closed; each is logged. */
mapping_t *mapping_load(const char *filename);
/* Appends src with the direction's replacements to dest and returns the
 * length appended; -1 (dest untouched) for a NULL mapping, a direction
 * other than IN or OUT, or a direction without entries. At each position
 * the entries are tried in file order and the first that lies wholly in
 * the text wins. */
int mapping_apply(const mapping_t *m, mappingtype_t dir, const vbuf_t *src, vbuf_t *dest);
void mapping_free(mapping_t *m);

/* ---- masquerading ------------------------------------------------------ */

/* Scrambles the digit string in (inlen bytes) into out: every chunk of 9
 * input characters becomes 10 digits, and one digit before the last
 * chunk's 10 gives its length. *outlen holds the room on entry and the
 * length written on return; out is not NUL-terminated. Returns 0, -1 for a
 * key longer than 5 characters, -2 for a chunk without a digit, -3 when the
 * room is too small (nothing more is written). */
int masquerade(const char *key, const char *in, int inlen, char *out, unsigned *outlen);
/* The reverse of masquerade with the same key. Returns 0, -1 for a key
 * longer than 5 characters, -2 for a block without a digit, a length digit
 * that is no digit, or too little room. */
int demasquerade(const char *key, const char *in, int inlen, char *out, unsigned *outlen);

/* ---- body templates ---------------------------------------------------- */

/* Adds options to oh taken from the message text by the template model
 * (keywords of the own protocol, each followed by one separator
 * character); KEYWORD stays at the front of MESSAGE, fields of other
 * keywords are cut out of it. kwmaxlen bounds KEYWORD; charset is the
 * character code of the message (1 GSM or 3 ISO-8859-1). Nothing happens
 * when model or message is NULL. */
void parse_message(yrp_oh_t *oh, const char *model, const char *message, int messagelen,
                   int kwmaxlen, int charset);

#ifdef __cplusplus
}
#endif

#endif
