/*
 * filterlist.h - condition lists and filter lists.
 *
 * A condition list is one line of comma-separated items, each an option
 * keyword, an operator (= < > ^ $ ~) and a value; it holds for a message
 * when every item holds. A filter list is a file of lines "result TAB
 * conditions": the result of the first line whose conditions hold is the
 * answer. Filter lists are shared by file name, loaded on first use and
 * marked for reloading at every configuration apply.
 */
#ifndef QUZ_FILTERLIST_H
#define QUZ_FILTERLIST_H

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include "pbuf.h"
#include "queuetype.h"
#include "rwlock.h"
#include "vbuftype.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Operators of condition_t.op. */
enum {
  CONDITION_OP_EQ = 0,
  CONDITION_OP_LT = 1,
  CONDITION_OP_GT = 2,
  CONDITION_OP_BEGINS = 3,
  CONDITION_OP_ENDS = 4,
  CONDITION_OP_TRUE = 5, /* a condition not parsed yet */
  CONDITION_OP_REGEXP = 6
};

/* Keys from here to 65535 compare against the SMPPOPTION custom fields. */
#define CONDITION_CUSTOM_KEY_MIN 5120
#define CONDITION_CUSTOM_KEY_MAX 65535

typedef struct condition_t {
  int op;
  int key;              /* option key; -1 before parsing */
  yrp_option_t *value;  /* string option of the key; NULL for "~" */
  pcre2_code *re;       /* "~" only */
} condition_t;

/* One filter-list line. */
typedef struct conditional_result_t {
  pbuf_t *conditions; /* condition_t*, or NULL */
  vbuf_t result;
} conditional_result_t;

#define FILTERLIST_LOADED 0x1

typedef struct filterlist_t {
  int flags;        /* FILTERLIST_LOADED */
  pbuf_t *condlist; /* conditional_result_t*, file order */
  vbuf_t filename;  /* as configured */
  rwlock_t *lock;
} filterlist_t;

/* A condition list (pbuf_t of condition_t* that frees its items), or NULL
 * when the line does not parse (logged at ERROR). */
pbuf_t *conditions_parse(const char *line);
/* 1 when every condition holds for qe (a NULL list holds), else 0. */
int conditions_match(const pbuf_t *conditions, const QE *qe);
void condition_free(void *condition);

/* The shared filter list of a file name, created unloaded on first use. */
filterlist_t *filterlist_findbyname(const char *filename);
/* 1 with the first matching line's result in result; 0 for no match, no
 * list, no message or a file that does not load. */
int filterlist_match(filterlist_t *list, const QE *qe, vbuf_t *result);
/* Marks every filter list for reloading at its next match. */
void filterlists_refresh(void);
/* Frees every filter list at shutdown. */
void filterlists_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
