/*
 * xtime.h - the gateway's clock, protocol time stamps, validity periods,
 * checksums, the install and spool directories and small utilities.
 *
 * Every reading of the current wall-clock time goes through xgetsecs2,
 * xgettime2 or xgettime, which add the process-wide time offset (the
 * daemon sets it from TIME_OFFSET). Intervals are measured with
 * get_timing_secs, on a monotonic clock without the offset.
 */
#ifndef QUZ_XTIME_H
#define QUZ_XTIME_H

#include "std.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_t dynconf3_t;

/* Flag bits of calc_prototime. */
#define PROTOTIME_RELATIVE 0x1 /* the seconds are a period (SMPP relative form) */
#define PROTOTIME_SECONDS 0x2  /* UCP: append the seconds too */

/* The install directory (quzdir_init) and the spool directory
 * (spooldir_init), set once at start by the program. */
extern char *quzdir;
extern char *spooldir;

/* clock */
void set_time_offset(int seconds);
time_t xgetsecs2(const char *funcname);
int xgettime2(time_t *secs, long *usecs);
int xgettime(time_t *secs, long *msecs);
time_t get_timing_secs(void);
void xpause(int msecs);

/* time stamps; each append returns the buffer's new length */
int gettimestamp(vbuf_t *vbuf, time_t secs);
int calc_prototime(vbuf_t *vbuf, time_t secs, int protocol, const char *tz, int flags);
time_t calc_parsetime(const char *text, int protocol);

/* GSM 03.40 relative validity period */
int gsm340_parsevp(int vp);
int gsm340_calcvp(int secs);

/* protocol helpers */
int calc_checksum(const void *bytes, int len);
int append_checksum(vbuf_t *vbuf, int offset);
void xpdudump(const char *label, const void *bytes, int len);
void swap_2bytes(uint16_t *value);
void swap_4bytes(unsigned long *value);

/* directories and files */
/* A heap copy of $QUZDIR, or of "/etc/quz" when it is not set. */
char *quzdir_init(void);
/* The spool directory (heap text) from SPOOLDIR of the configuration,
 * created when missing and probed for file creation; NULL on failure.
 * Defined with the configuration model, which reads the key and calls
 * spooldir_init_path. */
char *spooldir_init(dynconf3_t *conf);
/* The same for a given SPOOLDIR value (NULL or empty: not set). */
char *spooldir_init_path(const char *setting);
int kjo_unlink(const char *path);

/* text and timeval helpers */
int unescape_url(char *text, int len);
void tv_assign(struct timeval *tv, long secs, long msecs);
void tv_assign2(struct timeval *tv, long secs, long usecs);
int tv_compare(const struct timeval *a, const struct timeval *b);
void tv_diff(const struct timeval *from, const struct timeval *to, struct timeval *result);
void tv_add(struct timeval *tv, const struct timeval *extra);
int tv_parse(struct timeval *tv, const char *text);

/* command line of the programs */
void checkarg(const char *option, int ix, int argc);
void fail_invalidoption(const char *progname, const char *arg);
int stty_getwinsize(int *rows, int *cols);

#ifdef __cplusplus
}
#endif

#endif
