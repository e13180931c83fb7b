/*
 * http.h - the HTTP/1.0 and HTTP/1.1 message layer.
 *
 * One http_request_t is one exchange on either side: the server side reads
 * a request into it and answers it, the client side fills it and writes
 * it. Every operation runs on the connector instance thread that owns the
 * connection and the records; the connection is taken from the instance's
 * holder (FaxData) for each read or write. Nothing here keeps state of its
 * own between calls.
 */
#ifndef QUZ_HTTP_H
#define QUZ_HTTP_H

#include "std.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "buff.h"
#include "deadline.h"
#include "yrp.h"
#include "url.h"
#include "cookietype.h"
#include "rfc822.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;
typedef struct _connectorthread connectorthread_t;
typedef struct qe_t QE;

typedef enum {
  HTTP_METHOD_UNKNOWN = 0,
  HTTP_METHOD_GET = 1,
  HTTP_METHOD_POST = 2,
  HTTP_METHOD_HEAD = 3
} http_method_t;

typedef enum {
  HTTP_STATUS_100_CONTINUE = 100,
  HTTP_STATUS_200_OK = 200,
  HTTP_STATUS_202_ACCEPTED = 202,
  HTTP_STATUS_204_NOCONTENT = 204,
  HTTP_STATUS_400_BADREQUEST = 400,
  HTTP_STATUS_401_UNAUTHORIZED = 401,
  HTTP_STATUS_402_PAYMENTREQUIRED = 402,
  HTTP_STATUS_403_FORBIDDEN = 403,
  HTTP_STATUS_404_NOTFOUND = 404,
  HTTP_STATUS_405_METHODNOTALLOWED = 405,
  HTTP_STATUS_406_NOTACCEPTABLE = 406,
  HTTP_STATUS_408_REQUESTTIMEOUT = 408,
  HTTP_STATUS_413_REQUESTTOOLARGE = 413,
  HTTP_STATUS_414_URITOOLONG = 414,
  HTTP_STATUS_431_HEADERSTOOLARGE = 431,
  HTTP_STATUS_500_INTERNALSERVERERROR = 500,
  HTTP_STATUS_501_NOTIMPLEMENTED = 501,
  HTTP_STATUS_503_SERVERBUSY = 503
} http_status_t;

typedef enum {
  HTTP_ENCODING_NONE = 0,
  HTTP_ENCODING_CHUNKED = 1
} http_encoding_t;

/* The kind of a body; http_add_contenttype writes its header line. */
typedef enum {
  HTTP_CONTENTTYPE_NONE = -1,
  HTTP_CONTENTTYPE_HTML = 0,
  HTTP_CONTENTTYPE_TEXT = 1,
  HTTP_CONTENTTYPE_MM1 = 2,
  HTTP_CONTENTTYPE_MM1_DELIVERY = 3,
  HTTP_CONTENTTYPE_EAIF = 4,
  HTTP_CONTENTTYPE_MM7 = 5,
  HTTP_CONTENTTYPE_PAP = 6,
  HTTP_CONTENTTYPE_FORMURLENCODED = 7,
  HTTP_CONTENTTYPE_SOAP = 8,
  HTTP_CONTENTTYPE_JSON = 9,
  HTTP_CONTENTTYPE_XML = 10,
  HTTP_CONTENTTYPE_MM1_MESSAGE = 11
} http_contenttype_t;

/* The longest request line the server reads (without its line end). */
#define HTTP_MAX_REQUESTLINE 4094
/* Default of HTTP_MAX_CONTENT_LENGTH: the largest request body accepted. */
#define HTTP_DEFAULT_MAX_CONTENT_LENGTH (10 * 1024 * 1024)

/* One HTTP exchange, request and answer, on either side. */
typedef struct http_request_t {
  int charset;                  /* character code of the request body; -1 until known */
  int contentlength;            /* Content-Length received; after the body read, bytes read or the negative read result */
  int forceclose;               /* 1: the connection closes after this exchange */
  http_method_t nmethod;
  int protocol;                 /* 10 HTTP/1.0, 11 HTTP/1.1 */
  http_contenttype_t request_contenttype;
  http_contenttype_t response_contenttype;
  http_status_t status;         /* status of the response to send */
  http_encoding_t transferencoding; /* request: chunked body; then the coding of the response */
  int willkeepalive;            /* 1 once the response header left the connection open */
  int wwwprompt;                /* 1: a 401 challenges for Basic credentials */
  char *authpassword, *authusername; /* "Authorization: Basic" credentials */
  char *method;                 /* method word of an unrecognised method */
  char *remote_host, *remote_port; /* X-Forwarded-For, X-Forwarded-SourcePort */
  char *soapaction;
  char *statusline;             /* reason phrase replacing the standard one, or NULL */
  pbuf_t *headers;              /* rfc822_headerfield_t as read */
  pbuf_t response_parts;        /* http_response_part_t of a JSON or XML answer */
  vbuf_t *auth;                 /* Authorization line of an outgoing request, CR LF included */
  vbuf_t *data;                 /* request body (received or to send) */
  vbuf_t *request_headers;      /* extra header lines, each ending in CR LF */
  vbuf_t host;                  /* Host of the request */
  vbuf_t statustext;            /* body of the response to send */
  vbuf_t url;                   /* path of the request, query string included */
  connectorchild_t *cc;         /* the instance of the connection (not owned) */
  connectorthread_t *ct;        /* its thread view (not owned) */
  cookiejar_t *jar;             /* server side: cookies of "Cookie" fields */
  char *username;               /* the user the request was authorised for */
} http_request_t;

/* One per-message result of a JSON or XML answer. */
typedef struct http_response_part_t {
  int status;
  vbuf_t id;
  vbuf_t text;
} http_response_part_t;

/* One parameter that is not one of the fields of postdata_t. */
typedef struct pdentry_t {
  yrp_kwh_t *key;   /* registry entry when the name is an option keyword or number */
  char *keyname;    /* owned copy of the name when it is not */
  vbuf_t value;
} pdentry_t;

/* The parameters of one submission. */
typedef struct postdata_t {
  yrp_msgtype_t msgtype; /* MSGTYPE, 0 when absent */
  pbuf_t dests;          /* vbuf_t per DESTADDR, in order */
  pbuf_t entries;        /* pdentry_t of every other parameter, in order */
  vbuf_t id;
  vbuf_t sourceaddr;
  vbuf_t username;
  vbuf_t password;
  vbuf_t message;
  vbuf_t impersonated;
  /* The first of SOURCEADDR and DESTADDR whose text was not UTF-8 (a
   * static name), NULL when every one was: such an address cannot be
   * converted and is refused rather than sent cut or garbled. */
  const char *invalid;
} postdata_t;

/* ---- records ---- */

http_request_t *http_request_create(void);
void http_request_free(http_request_t *request);
http_response_part_t *http_response_part_create(void);
void http_response_part_free(void *part);
postdata_t *postdata_create(void);
void postdata_free(postdata_t *postdata);
pdentry_t *pdentry_create(void);
void pdentry_free(void *entry);

/* ---- server side ---- */

/* Reads the request line of the next request on the instance's
 * connection. NULL with *timeout 1: no request came within a second, call
 * again; NULL with *timeout 0: the session is over (a request line longer
 * than HTTP_MAX_REQUESTLINE has been answered 414). */
http_request_t *http_read_requestline(connectorchild_t *cc, int *timeout);
/* Reads and applies the header fields. -1 when the request must not be
 * processed: it has been answered (400, 408 when the head did not end
 * before the deadline, 413, 431 or 501) and the connection closes after
 * the answer. */
int http_read_headers(http_request_t *request, const deadline_t *deadline);
void http_parsereqheader(const rfc822_headerfield_t *field, http_request_t *request);
void http_parse_http_header_content_type(http_request_t *request, const char *value);
void http_parse_http_header_authorization(http_request_t *request, const char *value);
/* Reads the body (Content-Length bytes, or a chunked body decoded) into
 * data. 0; -1 when the request must not be processed (a chunked body that
 * is malformed or too large has been answered 400 or 413). A body cut
 * short leaves contentlength negative and closes the connection after the
 * answer. */
int http_readbody(http_request_t *request, const deadline_t *deadline, FaxData *fd);
void http_append_statusline(const http_request_t *request, vbuf_t *out);
/* Writes the status line and header fields of the response; bytes written
 * or -1. */
int http_basic_header_fb(http_request_t *request, BUFF *fb);
int http_send_response_fb(http_request_t *request, BUFF *fb);
int http_send_response(http_request_t *request);
void http_err_notimplemented(http_request_t *request);
void http_err_badrequest(http_request_t *request, const char *message);
/* Authorises the requesting user; 0, or the login or credit result (the
 * request's status is then 401 or 402). *usernameout (when given)
 * receives a heap copy of the authorised name. */
int http_authorize(connectorchild_t *cc, http_request_t *request, const char *username,
                   const char *password, const char *impersonated, char **usernameout,
                   const char *creditcolumn);
int http_already_logged_in(connectorchild_t *cc, const char *username, const char *impersonated,
                           char **currentuser);

/* The largest request body accepted (HTTP_MAX_CONTENT_LENGTH). */
long http_max_contentlength(void);
/* Default of MAX_REQUEST_BODY on an HTTP connector: a submission's body
 * is small; MMS connectors, whose posts carry the media, take up to
 * HTTP_MAX_CONTENT_LENGTH. */
#define HTTP_DEFAULT_MAX_REQUEST_BODY (1024 * 1024)
/* The largest body the request's connector reads: its MAX_REQUEST_BODY,
 * or the default of its protocol, never above HTTP_MAX_CONTENT_LENGTH. */
long http_request_max_body(const http_request_t *request);

/* ---- parameters ---- */

postdata_t *postdata_parse(const char *text);
postdata_t *postdata_parse_json(const char *text, int len);
void postdata_add(postdata_t *postdata, const char *name, const char *value, int len);
void postdata_add_sourceaddr(postdata_t *postdata, const char *value, int len);

/* ---- client side ---- */

void http_request_set_url(http_request_t *request, const url_t *url, const connector_t *connector);
int http_request_set_auth(http_request_t *request, const connector_t *connector, const url_t *url);
void http_genauth_basic(http_request_t *request, const connector_t *connector, const url_t *url);
void http_addauth_basic(vbuf_t *out, const char *user, const char *password);
void http_request_add_qe_headers(http_request_t *request, QE *qe);
/* A qe_foreach callback: option HTTP_HEADERS adds its "Name: value" lines
 * to the request's extra header lines. */
void http_request_append_header(yrp_option_t *option, void *request);
void http_request_append_method(const http_request_t *request, vbuf_t *out);
void http_add_contenttype(vbuf_t *out, http_contenttype_t type, int *chunked);
/* Writes the request: 0, -1 without a connection or on a short write, -2
 * when the connection has no descriptor. */
int http_send_request(http_request_t *request, FaxData *fd, int forceclose, cookiejar_t *jar);

/* ---- HTTP server and message submission ---- */

/* Serve function of an incoming HTTP or MMS instance: requests in turn on
 * the kept-alive connection until it ends, the instance idles out or is
 * told to stop. The engine disconnects the instance afterwards. */
void http_server(connectorthread_t *ct);
/* The refusal of a connection that found every instance busy: 503. */
int http_refuse_busy(int fd, const unsigned char *bytes, size_t len);
/* Reads and answers one request: 0 go on, -1 the connection closes after
 * this answer, -2 the connection is gone. deadline is not used. */
int http_read_request_and_process(connectorthread_t *ct, const deadline_t *deadline);
/* Processes a request read completely, builds and sends its answer; 0. */
int http_action(http_request_t *request);
/* Dispatch of an HTTP connector's request by its path. */
void http_process_request(http_request_t *request);
/* "/bin/send": 0, or -1 when the request failed as a whole. */
int http_exec_send(http_request_t *request);
/* Hands one recipient's prepared entry (taken over) to the engine: the
 * recipient's result code. */
int http_handle_received(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest, http_request_t *request,
                         int copy, int *event);
/* Sets the entry's REMOTEIP and REMOTEPORT from X-Forwarded-For and
 * X-Forwarded-SourcePort, only when the peer is a trusted proxy. */
void http_request_apply_forwarded(connectorchild_t *cc, http_request_t *request, QE *qe);
/* The intake of one entry (taken over) with its result entry. */
int http_receive_one(connectorchild_t *cc, QE *qe, http_request_t *request);
/* Records one result: text1, text2 and text3 form its text (NULL counts as
 * empty). */
void http_request_set_response(http_request_t *request, const char *id, int status, const char *text1,
                               const vbuf_t *text2, const char *text3);
/* Turns the recorded results into a JSON or XML body. */
void http_request_build_response(http_request_t *request);
/* The parameter text of a request (query or body), NULL when none. */
const char *http_request_get_data(http_request_t *request, int *length, http_contenttype_t *kind);
/* The parameters of a request, NULL when there are none. */
postdata_t *http_request_parse_postdata(connectorchild_t *cc, http_request_t *request);

/* Handlers of the other paths, with their own modules. */
void http_exec_admin(http_request_t *request, const char *rest, http_contenttype_t format);
void http_exec_hlrlookup(http_request_t *request);
void http_exec_parlay(connectorchild_t *cc, http_request_t *request);

/* ---- requests of outgoing HTTP connectors ---- */

/* Builds the request of the connector's subprotocol for the entry and
 * writes it on the instance's connection: 0, the build failure (the
 * unpack status, an address code) with nothing written, or 13 when the
 * write failed. */
int http_send(connectorthread_t *ct, QE *qe, int smscop, cookiejar_t *jar);
/* Body of an outgoing HTTP instance thread: one entry or one keyword
 * batch per request until the engine's per-pass check ends it. */
void http_serve(connectorthread_t *ct);
/* The own-protocol keyword request: 0 or the unpack status. */
int http_gendata_yrp_all(int smscop, http_request_t *request, connectorthread_t *ct, QE *qe);
void http_gendata_mobileway(vbuf_t *body, connectorchild_t *cc, QE *qe, const vbuf_t *dest);
void http_gendata_swapcom(vbuf_t *url, connectorchild_t *cc, QE *qe, const vbuf_t *source, const vbuf_t *dest);
/* Expands the request's path as a URL template: 0 or the unpack status. */
int http_gendata_dynamic(http_request_t *request, connectorthread_t *ct, QE *qe);
/* The JSON request: 0 or the unpack status. */
int http_gendata_json(http_request_t *request, connectorthread_t *ct, QE *qe);

/* ---- PDU log ---- */

void http_pdudump(connectorchild_t *cc, http_request_t *request, int incoming, int reply);

/* Frees the HTTP client's queue, locks and look-up map at shutdown. */
void http_cleanup(void);

typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;
typedef struct _connectorthread connectorthread_t;
typedef struct vbuf_t vbuf_t;
/* Fills an HTTP connector's driver slots. */
void http_func_setup(connector_t *connector);
/* The built-in HTTP transport of driver-library connectors (their
 * transport_init, transport_free, write2 and read2 slots). init hangs an
 * empty cookie jar on the instance; write sends the record's bytes as one
 * request to ADDRESS (0 sent or nothing to send, 2 write failed); read
 * puts the reply body into the record's vbuf, its status into error and
 * its close flag into forceclose (0 accepted: 2xx, or any status with
 * DLL_ARG_IGNORE_TRANSPORT_STATUS; else 2). */
typedef struct dll_encoder_arg_t dll_encoder_arg_t;
void httptransport_init(connectorchild_t *cc);
void httptransport_free(connectorchild_t *cc);
int httptransport_write(connectorchild_t *cc, dll_encoder_arg_t *arg);
int httptransport_read(connectorchild_t *cc, dll_encoder_arg_t *arg);
/* Its constant driver table (connector_driver.h), installed by the set-up. */
extern const struct connector_driver_t http_driver;

/* Answers the HLR look-up waiting for the report entry; takes it over. */
void hlrlookup_reply(connectorchild_t *cc, QE *qe);

#ifdef __cplusplus
}
#endif

#endif
