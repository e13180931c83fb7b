/*
 * connector_config.h - the state of one configuration pass and the key
 * setters, shared by the modules of the pass, and what the other jobs of
 * the engine read of it (the global ROUTEDLR, a section's repeatable key).
 */
#ifndef QUZ_CONNECTOR_CONFIG_H
#define QUZ_CONNECTOR_CONFIG_H

#include "connector_services.h"
#include "connector_admin.h"
#include "dynconf3.h"
#include "refcount.h"

/* ---- one configuration pass ---- */

/* Bits of the validity rule's inout argument. */
#define CONN_OUT_ONLY 0x1
#define CONN_IN_ONLY 0x2
/* A protocol mask bit. */
#define PROTO(p) (1 << (p))

typedef struct creation_t {
  int disable_messagebody;  /* global DISABLE_MESSAGEBODY */
  int disable_messageoption; /* global DISABLE_MESSAGEOPTION */
  int pdulog;               /* global PDULOG > 0 */
  int pdulogdb;             /* global PDULOGDB > 0 */
  int update;               /* 1 on refresh or reload */
  int test;                 /* configuration check: doubtful settings fail */
  int rc;                   /* 0, or -1 once anything failed */
  time_t now;
  vbuf_t smpptz;            /* global SMPPTZ */
  vbuf_t logdb_events;      /* global LOGDB_EVENTS */
  vbuf_t ucp_merr_to_mers_map; /* global UCP_MERR_TO_MERS_MAP */
  vbuf_t ssl_keyfile;       /* global SSL_KEYFILE */
  vbuf_t ssl_password;      /* global SSL_PASSWORD */
  const dynconf3_t *dc3;
  connector_t *connector;   /* the connector being configured */
  vbuf_t *vbuf;             /* scratch buffer of the setters */
  /* per section */
  int isnew;                /* the connector was created by this section */
  int wantssl;              /* the TLS wish of the section */
  int failed;               /* the section failed: the failure path runs */
  int users_loaded;         /* a users file or database profile is in use */
  int flags[3];             /* the flag words being built, published at the end */
} creation_t;

/* MASQUERADE and ERROR_LIMIT into the connector: 0, or -1 (logged). */
int connector_parse_masquerade(connector_t *connector, const char *text);
int connector_parse_error_limit(connector_t *connector, const char *text);

/* Module state of the pass (connector_config.cpp). */
/* The global ROUTEDLR (none when empty), replaced whole by every pass
 * while intake threads route reports by it: readers take a hold. */
extern refcounter_t routedlr;
extern int connectorlogdb;  /* global CONNECTORLOGDB > 0, read by the pass only */

/* The key setters; "2" setters apply the value only when the key is valid
 * on this connector (connector_valid_option). */
int connector_valid_option(creation_t *cr, int key, int inout, int protomask);
/* The flag setters change bit in *word (one of creation_t.flags). */
void connector_set_flag(conf_section_t *s, int key, int *word, int bit);
int connector_set_flag2(conf_section_t *s, creation_t *cr, int key, int inout, int protomask, int *word,
                        int bit);
int connector_set_string(conf_section_t *s, creation_t *cr, int key, char **field);
int connector_set_string2(conf_section_t *s, creation_t *cr, int key, int inout, int protomask, char **field);
int connector_set_vbuf(conf_section_t *s, int key, vbuf_t *buffer);
int connector_set_vbuf2(conf_section_t *s, creation_t *cr, int key, int inout, int protomask, vbuf_t *buffer);
int connector_set_int2(conf_section_t *s, creation_t *cr, int key, int inout, int protomask, int *field);
int connector_set_option(conf_section_t *s, creation_t *cr, int key, int optionkey);
int connector_set_option2(conf_section_t *s, creation_t *cr, int key, int inout, int protomask, int optionkey);
void connector_set_foption(conf_section_t *s, creation_t *cr, int key, int optionkey);
void connector_update_if_set(conf_section_t *s, int key, int *field);

/* Marks the section and the pass failed. */
void creation_fail(creation_t *cr);
/* Fails when the pass is a configuration check. */
void creation_fail_in_test(creation_t *cr);

/* ---- protocols (connector_protocols.cpp) ---- */

/* The name of a protocol number ("NONE", "YRP", "HTTP", ...). */
const char *connector_protocol_name(int protocol);
/* Calls the `configured` slot of every driver that has one, once each,
 * after a pass created every connector. */
void connector_drivers_configured(void);
/* Hands every driver the configuration's global settings before the
 * connectors are created. */
void connector_drivers_configure(dynconf3_t *dc3);

/* PROTOCOL of a new connector: protocol, sub-protocol, driver table, TLS
 * wish. 0, or -1 (logged) when missing or unknown. */
int connector_setprotocol(conf_section_t *s, creation_t *cr);
/* TYPE of a new connector. 0, or -1 (logged). */
int connector_settype(conf_section_t *s, creation_t *cr);
/* Runs the set-up of the connector's driver (which may choose its table
 * by the connector's direction): once, after protocol and type. */
void connector_setup_driver(connector_t *c);
/* The protocol defaults, before any other key is read. */
void connector_protocol_defaults(creation_t *cr);
/* The character-code defaults (DEFAULT_CHARCODE_TEXT...). */
void connector_charcode_defaults(conf_section_t *s, creation_t *cr);
/* XAUTH, XAUTHUSERNAME, XAUTHPASSWORD while the keys are read. */
void connector_set_xauth(conf_section_t *s, creation_t *cr);
/* The cross-checks of authentication after all keys. */
void connector_check_auth(conf_section_t *s, creation_t *cr);
/* CSM and DLR_TO_SAME_IP. */
void connector_set_csm(conf_section_t *s, creation_t *cr);
int connector_csm_possible(const connector_t *c);
/* ADDRESS and SUBADDRESS; 0 or -1. */
int connector_setaddress(conf_section_t *s, creation_t *cr, int *wantssl);
/* An existing incoming connector keeps its endpoint: its path, host and
 * credentials are taken from it again, and a section whose ADDRESS names
 * another host or port is logged as taking effect only at a restart. */
void connector_keep_endpoint(conf_section_t *s, creation_t *cr);
int connector_outok(connector_t *c, const char *keyword);
int connector_validprotocol(creation_t *cr, connector_t *c, const char *option, int protomask,
                            const char *protonames);
/* Loads a driver library; 1 on success, 0 when the connector is refused. */
int connector_openlibrary(connector_t *c, const char *name, const char *config);
void connector_protodriver_setdefault(connector_t *c);

/* ---- section keys (connector_keys.cpp) ---- */

/* Reads the keys of the section table into the connector. */
void connector_read_keys(conf_section_t *s, creation_t *cr);

/* The values of a repeatable key as vbuf_t* (list owns them). */
pbuf_t *connector_values(conf_section_t *s, int key);

#endif
