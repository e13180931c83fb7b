/*
 * buff.h - buffered connection I/O, the connection holder, serial lines
 * and device locks.
 *
 * A connection (TCP socket, serial device or pipe) is a BUFF: the
 * descriptor, a 4096-byte read buffer and an optional TLS session through
 * which every read and write then passes. The connection of a connector
 * instance lives in a FaxData holder shared by several threads; the holder
 * counts the users of its BUFF so that the descriptor is closed by the
 * last release, never under a thread still reading or writing it.
 *
 * Reading functions return a byte count (0 or more), -1 when the deadline
 * passed (also for an unexpected error) or -2 when the connection is gone
 * (no holder or buffer, no descriptor, end of stream, poll error or
 * hang-up). A read that times out after taking bytes from the stream
 * reports them, so the stream never loses its place.
 *
 * One reader and one writer may use a BUFF at the same time; two readers
 * may not (the read indexes have no lock).
 */
#ifndef QUZ_BUFF_H
#define QUZ_BUFF_H

#include "std.h"
#include "vbuftype.h"
#include "mutex.h"
#include "deadline.h"
#include "xssl.h"

#include <termios.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BUFF_SIZE 4096
#define FD_ROOM_RECHECK_BYTES 1024

typedef struct BUFF {
  int fd;                /* -1 once closed */
  int n;                 /* bytes in rbuf */
  int rinx;              /* next unread byte: 0 <= rinx <= n <= BUFF_SIZE */
  char rbuf[BUFF_SIZE];  /* the read buffer */
  SSL *ssl;              /* when set, all I/O goes through TLS */
  int nonblocking;       /* fd was made non-blocking by a read and nothing
                            has changed its mode since */
  unsigned long written; /* bytes written so far (atomic: any writer) */
} BUFF;

/* FaxData flag bits. */
#define FD_FLAG_ABORT 0x1 /* the connection is being aborted: no new users */

typedef struct FaxData {
  BUFF *fb;           /* the current connection, or NULL */
  int baud;           /* serial settings */
  int databits;
  int parity;         /* 'E'/'e' even, 'O'/'o' odd, anything else none */
  int message;        /* last modem result code */
  char msgtxt[256];   /* last modem message text */
  char remote_id[64];
  int refcount;       /* users of fb, the owner's reference included */
  int flags;          /* FD_FLAG_ABORT */
  int held;           /* exchanges that finish despite an abort (fd_hold) */
  char *line;         /* serial device path (owned) */
  mutex_t *lock;      /* guards fb, refcount, flags and held, and the two
                         below */
  int room_seen;      /* the last look found room in fb's socket ... */
  unsigned long room_seen_at; /* ... when fb had written this much */
} FaxData;

/* --- holder ------------------------------------------------------------- */

FaxData *fd_create(void);
/* Frees the buffer memory (without closing), the line, the lock and the
 * holder; the owner releases the connection first. */
void fd_free(FaxData *fd);
/* Makes a new BUFF for the descriptor (a previous one is freed, memory
 * only), clears the flags and sets the reference count to 1. */
void fd_fb_create(FaxData *fd, int descriptor);
/* The current BUFF with one more reference; NULL while aborting (unless
 * an exchange is held, fd_hold). */
BUFF *fd_fb_get(FaxData *fd);
/* The same, ignoring the abort bit. */
BUFF *fd_fb_get_for_close(FaxData *fd);
/* Drops one reference; the last one frees the TLS session, closes the
 * descriptor and frees the BUFF. NULL: nothing. */
void fd_fb_release(FaxData *fd, BUFF *fb);
void fd_abort(FaxData *fd);
/* Ends the reading side of a socket connection from any thread: a read of
 * the threads using it sees the end of the stream at once (once what is
 * buffered is read), while what they write still goes out and the
 * descriptor stays theirs to close. Under the holder's lock, so the
 * descriptor cannot be closed meanwhile. 0 when there was a connection,
 * -1 otherwise. */
int fd_shutdown_input(FaxData *fd);
/* Whether input waits unread on the connection's socket right now (or
 * the peer has closed it), from any thread; 0 without a connection. */
int fd_input_waiting(FaxData *fd);
/* Whether the connection's socket has no room for more output right now:
 * its peer has not read what was written, and a write would wait. From
 * any thread; 0 without a connection. Once a look found room, the socket
 * is looked at again only after FD_ROOM_RECHECK_BYTES more were written
 * (far less than a socket's buffer holds): a busy session asks before
 * every message it takes, and nothing else fills the socket. */
int fd_output_full(FaxData *fd);
/* Clears the abort bit again: for the one remaining user of an aborted
 * connection (its reader gone) that reads what the peer sent before the
 * connection is closed. */
void fd_resume(FaxData *fd);
/* A user of the connection has begun an exchange that must end in an
 * answer (a request it is reading, then its answer): until fd_unhold, an
 * abort does not take the connection from its users, and counts once the
 * last hold ends. Holds nest, also across threads (the reader and the
 * writer of one session). */
void fd_hold(FaxData *fd);
void fd_unhold(FaxData *fd);
/* Whether the connection has been aborted. */
int fd_aborted(FaxData *fd);

/* --- holder-level I/O ---------------------------------------------------- */

/* 0 when every byte was written (also for nothing), -1 otherwise, -2
 * without a connection. A negative len means strlen(buf). */
int fd_write(FaxData *fd, const void *buf, int len);
int fd_write_vbuf(FaxData *fd, const vbuf_t *vbuf);
/* fd_write_vbuf on a plain socket whose send buffer holds so little that
 * the bytes fit with a wide margin, so that the call does not wait for
 * the peer to read: 1 when it was not tried (not a plain socket, or not
 * that much room), fd_write's result otherwise. */
int fd_write_vbuf_if_room(FaxData *fd, const vbuf_t *vbuf);
int fd_read_line(FaxData *fd, char *buf, int max, const deadline_t *deadline);
int fd_read_vbuf(FaxData *fd, vbuf_t *vbuf, const deadline_t *deadline);
/* Reads up to the stop character (not stored), or with stop -1 exactly
 * maxlen bytes; maxlen -1: no maximum. vbuf may be NULL (bytes dropped).
 * The buffer's new length, or a negative read result. */
int fd_read_until(FaxData *fd, vbuf_t *vbuf, int stop, int maxlen, const deadline_t *deadline);
int fd_skip_until(FaxData *fd, int stop, const deadline_t *deadline);
/* fd_read_until that calls before_wait (when not NULL) each time nothing
 * is left in the connection's buffer, before a read that may wait for
 * the peer. */
int fd_read_until_waiting(FaxData *fd, vbuf_t *vbuf, int stop, int maxlen, const deadline_t *deadline,
                          void (*before_wait)(void));
/* Starts TLS on the current connection; 1 on success, 0 otherwise. */
int fd_ssl_new(FaxData *fd, sslinfo_t *sslinfo, int outgoing, const char *host, vbuf_t *info,
               quz_func_stop_t stop, void *stoparg);
/* 1 when the peer has closed a plain connection that is readable now and
 * nothing taken in is left unread (a byte read for the check stays
 * buffered); 0 otherwise, also while buffered bytes wait to be read. */
int fb_is_closed(FaxData *fd);

/* --- buffer-level I/O ---------------------------------------------------- */

BUFF *fb_create(int descriptor);
/* Frees the memory only: neither the descriptor nor the TLS session. */
void fb_destroy(BUFF *fb);
/* 1 when fb exists and has a descriptor or a TLS session. */
int fb_isvalid(const BUFF *fb);
/* Closes the descriptor and sets it to -1. */
void xbclose(BUFF *fb);

/* Reads exactly size bytes (deadline NULL: no limit). A negative size asks
 * for -size bytes but never takes more than that from the descriptor.
 * Returns the count, -1 or -2; fewer than size bytes when the stream ended
 * or the time ran out after some had arrived. */
int xbreadt(BUFF *fb, void *dst, int size, const deadline_t *deadline);
/* With nothing in the buffer, takes into it what already waits on the
 * socket, without waiting: 1 when bytes came, 0 when a read would wait
 * (or sees the end of the stream or an error, left for that read), or
 * when something is still buffered, or the connection is TLS. */
int xbtake_waiting(BUFF *fb);
/* One line without CR, ended by LF or NUL; NUL-terminated and its length
 * returned. A full buffer of max bytes is returned without terminator. */
int nread_linet(BUFF *fb, char *buf, int max, const deadline_t *deadline);
int nread_line(BUFF *fb, char *buf, int max);
/* A line of any length into vbuf (emptied first); its length. */
int vbuf_readline(vbuf_t *vbuf, BUFF *fb, const deadline_t *deadline);
/* One line with a 5-second deadline into buf of size bytes, CR dropped,
 * NUL-terminated and cut to fit; the bytes consumed (line end included)
 * or -1. */
int get_line(BUFF *fb, char *buf, int size);
/* Writes all size bytes, waiting for the connection to take them for at
 * most XBWRITE_TIMEOUT seconds. Returns size, the count written before the
 * time ran out or the connection failed, or -1 when nothing was written. */
int xbwrite(BUFF *fb, const void *buf, int size);
/* The same with the caller's deadline (NULL: no limit). */
int xbwritet(BUFF *fb, const void *buf, int size, const deadline_t *deadline);
#define XBWRITE_TIMEOUT 60
/* Sends a modem command one byte per write, expanding \r \n \0NN \d \p \c,
 * then a carriage return. 0, or -1 when a write failed. */
int send_line(BUFF *fb, const char *text);

/* 1 ready, 0 timed out, -2 error or hang-up, -1 poll failure. A descriptor
 * that still holds data to read after the peer hung up counts as ready for
 * reading, so those bytes are not lost. */
int io_poll(int fd, int for_writing, int secs, int usecs);
/* Unbuffered I/O for pipes: the full size, fewer bytes at end of stream
 * (nread), or -1. */
int nread(int fd, void *buf, int size);
int nwrite(int fd, const void *buf, int size);

/* --- serial lines ----------------------------------------------------------- */

/* Raw mode with the holder's speed, data bits and parity; 0 or -1. */
int set_termio(int fd, const FaxData *holder);
/* 0 no software flow control, 1 IXON, 2 IXOFF, 3 both, 5 honour modem
 * lines, 6 ignore them; 0 or -1. */
int set_flow(int fd, int mode);
/* The termios speed code of a rate, -1 when unsupported. */
int get_speed(int baud);
/* Drops DTR for one second; 0 or -1. */
int toggle_dtr(int fd);
/* The settings a descriptor had before set_termio first changed it; 0, or
 * -1 when none were saved. */
int get_saved_termio(int fd, struct termios *out);

/* --- device locks -------------------------------------------------------- */

/* Lock file "<dir>/LCK..<device path without its first 5 characters>". */
int is_locked(const char *device);
int create_lock(const char *device);
int remove_lock(const char *device);
/* The lock directory, "/var/lock" unless set (tests); NULL restores it. */
void lock_set_directory(const char *dir);

#ifdef __cplusplus
}

/* fd_hold for the life of a scope. */
class fd_exchange_hold {
public:
  explicit fd_exchange_hold(FaxData *fd) : fd_(fd) { fd_hold(fd_); }
  ~fd_exchange_hold() { fd_unhold(fd_); }
  fd_exchange_hold(const fd_exchange_hold &) = delete;
  fd_exchange_hold &operator=(const fd_exchange_hold &) = delete;

private:
  FaxData *fd_;
};
#endif

#endif
