/*
 * yoz.h - messages exchanged with external plugin processes, and the
 * client that starts such a process and talks to it.
 *
 * Every message in both directions is one yoz_data_t carried as one CBOR
 * map in the body of one NNG message on a pair socket. Values of variable
 * shape travel as trees of yoz_named_value_t. A "list" is a pbuf_t of
 * yoz_named_value_t created with yoz_named_value_free as its element-free
 * function; it stands for a map whose entries are its elements.
 */
#ifndef QUZ_YOZ_H
#define QUZ_YOZ_H

#include "std.h"
#include "pbuf.h"
#include "vbuftype.h"

#include <nng/nng.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qe_t QE;

typedef enum {
  YOZ_CMD_NOOP = 0,
  YOZ_CMD_ALIVE = 1,
  YOZ_CMD_EXIT = 2,
  YOZ_CMD_HELLO_WORLD = 3,
  YOZ_CMD_CALL = 4,
  YOZ_CMD_CALL_RESP = 5,
  YOZ_CMD_CALL_URL_HANDLER = 6,
  YOZ_CMD_CALL_URL_HANDLER_RESP = 7,
  YOZ_CMD_CALL_CREATE_CONFIG = 8,
  YOZ_CMD_CALL_CREATE_CONFIG_RESP = 9,
  YOZ_CMD_CALL_DRIVER_INIT = 10,
  YOZ_CMD_CALL_DRIVER_INIT_RESP = 11,
  YOZ_CMD_CALL_DLL_FUNC = 12,
  YOZ_CMD_CALL_DLL_FUNC_RESP = 13
} yoz_cmd_t;

typedef enum {
  YOZ_TYPE_NONE = 0,
  YOZ_TYPE_STRING = 1,
  YOZ_TYPE_INT64 = 2,
  YOZ_TYPE_ARRAY = 3,
  YOZ_TYPE_MAP = 4
} yoz_type_t;

typedef struct yoz_named_value_t {
  yoz_type_t valuetype;
  vbuf_t key;         /* empty for the elements of an array */
  int64_t int64value; /* INT64 */
  vbuf_t strvalue;    /* STRING: any bytes, its length counts */
  pbuf_t *values;     /* ARRAY elements or MAP entries, owned */
} yoz_named_value_t;

typedef struct yoz_data_t {
  yoz_cmd_t cmd;
  int32_t status; /* in a reply: 0 success, else the failure the request returns */
  vbuf_t filename;
  vbuf_t function_name;
  uint64_t function_mask; /* ALIVE: bit n when call n is served */
  int32_t result;
  int32_t error_code;
  vbuf_t error_message;
  pbuf_t *connectors; /* list */
  vbuf_t plugin_arg;
  vbuf_t route;
  vbuf_t route_data;
  vbuf_t tpdu;
  yoz_named_value_t *dbprofile; /* a MAP */
  pbuf_t *connector;  /* list */
  QE *qe_client;      /* borrowed: sent as "qe" */
  pbuf_t *qe_server;  /* list: the received "qe" */
  pbuf_t *dlrinfo;    /* list */
  pbuf_t *groups;     /* list */
  pbuf_t *args;       /* list */
  vbuf_t logmsg;      /* the one-line rendering, built while encoding or decoding */
} yoz_data_t;

/* ---- named values ---- */
yoz_named_value_t *yoz_named_value_create(void);
/* NULL when text is NULL or empty; len < 0: strlen. */
yoz_named_value_t *yoz_named_value_create_string(const char *key, const char *text, int len);
yoz_named_value_t *yoz_named_value_create_int(const char *key, int64_t value);
/* A STRING of the number formatted "%.2lf". */
yoz_named_value_t *yoz_named_value_create_decimal(const char *key, double number);
/* An empty MAP; keylen < 0: strlen. */
yoz_named_value_t *yoz_named_value_create_map(const char *key, int keylen);
/* The first entry of the list with that key becomes an INT64 of value. */
void yoz_named_value_map_replace_int(pbuf_t *list, const char *key, int64_t value);
int yoz_named_value_match_key(const yoz_named_value_t *value, const char *key);
void yoz_named_value_free(yoz_named_value_t *value);
/* A new empty list. */
pbuf_t *yoz_list_create(void);
/* The first entry of a list (or MAP values) with that key, or NULL. */
yoz_named_value_t *yoz_list_find(const pbuf_t *list, const char *key);

/* ---- messages ---- */
yoz_data_t *yoz_data_create(yoz_cmd_t cmd);
void yoz_data_free(yoz_data_t *data);
/* The CBOR encoding (caller frees with free()) and its size, or NULL when
 * encoding failed; the rendering is appended to data->logmsg. */
unsigned char *yoz_serialize(yoz_data_t *data, size_t *size, int loglevel);
/* The decoded message, or NULL when the bytes are not one CBOR map. */
yoz_data_t *yoz_deserialize(const unsigned char *bytes, size_t len);
/* Encodes and sends with a blocking send, then frees the message. */
void yoz_send(nng_socket socket, yoz_data_t *data, int loglevel);

/* ---- the client of one plugin process ---- */
typedef struct yoz_client_t {
  int loglevel;
  vbuf_t server;
  vbuf_t name;
  vbuf_t url;
  nng_socket socket;
  pid_t pid;
  uint64_t function_mask;
  nng_aio *read_aio;
  nng_msg *read_msg;
  vbuf_t filename;
  /* The connection of the running process, 0 when none: messages that
   * come over any other (one of a process that ended) answer nothing. */
  uint32_t pipe_id;
} yoz_client_t;

/* The client's own log threshold (its log file takes lines up to it). */
int yoz_client_loglevel(const yoz_client_t *client);
/* The client's name, which names its log file "yoz.<name>". */
const vbuf_t *yoz_client_name(const yoz_client_t *client);

yoz_client_t *yoz_client_create(const char *server, const char *name, const char *filename);
int yoz_client_init(yoz_client_t *client, const char *server, const char *name, const char *filename);
void yoz_client_free(yoz_client_t *client);
void yoz_client_destroy(yoz_client_t *client);
/* 0 when a process runs (or was started and announced itself), else 1. */
int yoz_start(yoz_client_t *client);
/* Sends one command; for requests the reply goes to *reply (when given):
 * 0 or the reply's status, 1 without a start or a reply. Consumes data. */
int yoz_cmd(yoz_client_t *client, yoz_data_t *data, yoz_data_t **reply);
yoz_data_t *yoz_client_recv(yoz_client_t *client);
void yoz_reap_if_dead(yoz_client_t *client, int wait);

#ifdef __cplusplus
}
#endif

#endif
