/*
 * modemline.h - a modem on a serial line: lock, open and reset, dial,
 * answer, hang up, and the reading of the modem's result codes.
 *
 * The line of an instance lives in its FaxData holder (`line` names the
 * device, `message`/`msgtxt`/`remote_id` hold the last result). The device
 * is locked by an "LCK.." file from modem_open until modem_disconnect
 * without keepopen. Every function runs on the instance's own thread and
 * takes a reference to the connection around each read or write.
 */
#ifndef QUZ_MODEMLINE_H
#define QUZ_MODEMLINE_H

#include "buff.h"
#include "deadline.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connectorchild connectorchild_t;

/* Result codes left in FaxData.message. */
enum {
  MODEM_NONE = -1,
  MODEM_OK = 0,
  MODEM_CONNECT = 1,
  MODEM_RING = 2,
  MODEM_NO_CARRIER = 3,
  MODEM_ERROR = 4,
  MODEM_NO_DIALTONE = 6,
  MODEM_BUSY = 7,
  MODEM_NO_ANSWER = 8,
  MODEM_XON = 17,
  MODEM_CED = 18,
  MODEM_XOFF = 19,
};

/* Longest result text gathered from the line; longer lines are cut and
 * the rest of the line dropped. */
#define MODEM_TEXT_MAX 2048

/* Locks and opens the instance's device (FD->line), sets the line and
 * resets the modem with the connector's INITSTRING; 0 or -1. */
int modem_open(connectorchild_t *cc);
/* Opens and dials "ATDT" + phone; the final result stays in FD->message
 * (MODEM_CONNECT when connected). A number holding anything but dial
 * characters is not sent. */
void modem_connect(connectorchild_t *cc, const char *phone);
/* Waits for an incoming call on the open line; 0 when connected. */
int modem_answer(connectorchild_t *cc);
/* Hangs up by dropping DTR; unless keepopen, gives back the connection's
 * own reference (closing the device) and removes the lock. 0. */
int modem_disconnect(connectorchild_t *cc, int keepopen);

/* Reads one result; 0 with message and msgtxt set, or -1. */
int mread_message(FaxData *fd, const deadline_t *deadline);
/* The same, taking the first count bytes from bytes before the line. */
int mread_message_buf(FaxData *fd, const char *bytes, int count, const deadline_t *deadline);
/* Sets message (and remote_id) from one verbose result text. */
void msg_parse(FaxData *fd, const char *text);
/* Reads the line until text has arrived; 0, or -1 when the deadline
 * passes or the read fails. */
int mwait_for_message(FaxData *fd, const char *text, const deadline_t *deadline);
/* The same, also ending (-1) once stop(stoparg) is non-zero; stop is
 * asked at least once a second. */
int mwait_for_message_stop(FaxData *fd, const char *text, const deadline_t *deadline, quz_func_stop_t stop,
                           void *stoparg);

/* Sets FD->line to "/dev/" + MODEM when the instance has no line yet. */
void modem_set_line(connectorchild_t *cc);
/* Whether text is a dialable number: digits, * # + , and the dial
 * modifiers W P T ! @ and A-D; not empty. */
int modem_number_ok(const char *text);
/* How long a dial and an answer wait for their result, in tenths of a
 * second (60 s and 30 s unless set; tests shorten them). 0 restores. */
void modem_set_timeouts(int dial, int answer);

#ifdef __cplusplus
}
#endif

#endif
