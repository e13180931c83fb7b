/*
 * accessuser.h - the users who log in to connectors.
 *
 * Only the fields read outside the module so far are declared here; the
 * user records and user sets are still to come.
 */
#ifndef QUZ_ACCESSUSER_H
#define QUZ_ACCESSUSER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Bit of accessuser_t.flags: receive only, nothing is sent over the
 * user's sessions. */
#define ACCESSUSER_FLAG_RX 0x40

typedef struct accessuser_t {
  char *user;
  char *password;
  int flags;
} accessuser_t;

#ifdef __cplusplus
}
#endif

#endif
