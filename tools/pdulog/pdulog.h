/*
 * pdulog.h - reading the PDU logs that quzd writes per connector: the
 * files with their rotations, oldest first, and the lines with their
 * parts and key:value fields.
 *
 * Shared by quzpdu and quzlfa, which must read one grammar the same way.
 */
#ifndef QUZ_TOOLS_PDULOG_H
#define QUZ_TOOLS_PDULOG_H

#include <stdio.h>

#include "std.h"
#include "vbuftype.h"
#include "pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The groups of a matched line. */
enum {
  PDU_G_ALL = 0,
  PDU_G_TIME = 1,       /* "YYYY-MM-DD hh:mm:ss.uuuuuu" */
  PDU_G_CONNECTOR = 2,
  PDU_G_INSTANCE = 3,
  PDU_G_CONN_HOST = 4,  /* "Connected to " host ":" port */
  PDU_G_CONN_PORT = 5,
  PDU_G_IN_ADDR = 6,    /* "Incoming connection from " address ":" port " " rest */
  PDU_G_IN_PORT = 7,
  PDU_G_IN_REST = 8,
  PDU_G_DISC_REST = 9,  /* "Disconnected from " rest */
  PDU_G_RW = 10,        /* "Read" or "Write" */
  PDU_G_OPCODE = 11,
  PDU_G_OPNAME = 12,
  PDU_G_FIELDS = 13,
  PDU_G_COUNT = 14
};

/* One matched line: where each group lies in the line (offsets into the
 * text handed to pdu_line_match, which must outlive the record). */
typedef struct pdu_line_t {
  const char *text;
  size_t start[PDU_G_COUNT]; /* (size_t)-1 when the group did not take part */
  size_t end[PDU_G_COUNT];
} pdu_line_t;

/* The failure of compiling one of the two patterns, for the tools' own
 * messages; code 0 while both compiled. */
typedef struct pdu_pattern_error_t {
  int code;
  long offset;
  char text[256];
} pdu_pattern_error_t;

/* Matches one line (len bytes, no line end) against the line pattern,
 * anywhere in the line. 1 matched, 0 did not, -1 the pattern could not be
 * compiled (see pdu_pattern_error). The patterns are compiled once. */
int pdu_line_match(const char *text, size_t len, pdu_line_t *line);
/* 1 with the group's place when it took part in the match, else 0. */
int pdu_line_group(const pdu_line_t *line, int group, const char **ptr, size_t *len);
/* 1 when the group took part and equals the text exactly. */
int pdu_line_group_is(const pdu_line_t *line, int group, const char *text);

/* Called for each key:value field; non-zero stops the walk. */
typedef int (*pdu_field_func_t)(const char *key, size_t keylen, const char *value, size_t valuelen,
                                void *arg);
/* Walks the fields of a field part: each match of "([^ :]+):([^ ]+) *"
 * searched from the end of the previous one. Returns the number of fields
 * visited, or -1 when the field pattern could not be compiled. */
int pdu_fields_foreach(const char *fields, size_t len, pdu_field_func_t func, void *arg);

/* The first compile failure, or NULL while the patterns are fine. */
const pdu_pattern_error_t *pdu_pattern_error(void);
/* Frees the compiled patterns (at exit). */
void pdu_patterns_free(void);

/* One PDU log read oldest first: name.N, ..., name.1, then name itself,
 * skipping generations that do not exist. A file that cannot be opened
 * gives no lines. */
typedef struct logfile_t {
  int suffix;  /* the next rotation number to try; -1 once the base file is open */
  FILE *fp;    /* the open file or NULL */
  vbuf_t name; /* the file name without rotation number */
} logfile_t;

/* A log starting at rotation suffix (0 or less: only the base file). */
logfile_t *logfile_create(const char *name, int suffix);
void logfile_free(logfile_t *lf);
/* Reads the next line (without its line feed) into line; 0, or -1 at
 * the end of the base file. */
int logfile_readline(logfile_t *lf, vbuf_t *line);
/* 1 when the log's base file or one of its generations can be opened for
 * reading; else 0 with errno telling why the base file cannot. */
int logfile_readable(const logfile_t *lf);
/* The directory quzd writes its logs to: QUZLOGDIR (an absolute path as
 * it is, a relative one under the install directory), else "log" under
 * the install directory (QUZDIR, default /etc/quz). Freed by the caller
 * with kjo_free. */
char *pdu_log_directory(void);
/* Sorts a list of logs by the modification time (whole seconds) of their
 * base file, oldest first. The sort is stable, and a log whose file cannot
 * be examined compares equal to any other. */
void logfile_sort_by_mtime(pbuf_t *logs);

#ifdef __cplusplus
}
#endif

#endif
