/*
 * spool.h - the legacy spool directory tree, the loading and clean-up of
 * its files, and the text and XML field forms of the spool and export
 * files.
 *
 * The old file spool kept one record per file, three directory levels
 * below a per-kind subdirectory of the spool directory, at most 256
 * entries per directory. The spool is only read (at start-up) and cleaned
 * (once a day) now; nothing writes it. The tree of `dirinfo_t` nodes
 * mirrors those directories with a file count per leaf.
 */
#ifndef QUZ_SPOOL_H
#define QUZ_SPOOL_H

#include "std.h"
#include "mutex.h"
#include "pbuf.h"
#include "vbuftype.h"

#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the spool directory tree ---- */

/* One node per directory. Its lock guards count and children; no two node
 * locks are ever held at once. */
typedef struct dirinfo_t dirinfo_t;
struct dirinfo_t {
  int count;          /* files counted in this directory (leaf level) */
  int index;          /* position among the parent's children */
  char *name;         /* directory name when found on disk; NULL: `index` as "%03d" */
  mutex_t *lock;
  dirinfo_t *parent;  /* NULL for a root */
  pbuf_t *children;   /* dirinfo_t* by position (0-255), named ones after 256; owned */
};

/* Base types: which root and which subdirectory of the spool directory. */
#define DIRINFO_BASE_QE 0
#define DIRINFO_BASE_DLR 1
#define DIRINFO_BASE_SAT 2
#define DIRINFO_BASE_KWSESSION 3
#define DIRINFO_BASE_TRANSACTION 4

/* Child slots per node and files per leaf directory (256). */
extern int dirinfo_maxcount;

/* The six roots, from dirinfo_init to dirinfo_clear. dlr_in_info has no
 * base type. */
extern dirinfo_t *qeinfo;
extern dirinfo_t *dlrinfo;
extern dirinfo_t *dlr_in_info;
extern dirinfo_t *kwinfo;
extern dirinfo_t *satinfo;
extern dirinfo_t *transinfo;

void dirinfo_init(void);
void dirinfo_clear(void);
/* A node with count 0, index 0 and no name; not linked into parent. */
dirinfo_t *dirinfo_create(dirinfo_t *parent);
/* Frees the node with all its descendants; NULL allowed. */
void dirinfo_free(dirinfo_t *node);
/* The root of a base type, NULL for other values. */
dirinfo_t *dirinfo_find(int basetype);
dirinfo_t *dirinfo_get_parent(dirinfo_t *node);
/* The child for an existing directory of that name: a name that is a
 * decimal number below dirinfo_maxcount is the child at that position;
 * any other name is a named child that never takes new files. */
dirinfo_t *dirinfo_getchild(dirinfo_t *node, const char *name);
/* Counts one more file in the node; NULL allowed. */
void dirinfo_addchild(dirinfo_t *node);
/* Removes a file (or an empty directory) and counts it out of the node
 * (may be NULL). A path that is already gone changes nothing. 0, or -1
 * when nothing was removed. */
int dirinfo_unlink(dirinfo_t *node, const char *path);
/* As dirinfo_unlink; with force a file that is already gone is counted
 * out as well. */
int dirinfo_unlink2(dirinfo_t *node, const char *path, int force);
/* Builds into path (replaced) the name of a new spool file: spooldir "/"
 * subdirectory "/" d1 "/" d2 "/" d3 "/" basename "-" id ".dat", id being
 * idtext or, when NULL, number as eight digits. With makedirs the missing
 * directories are made (mode 0700) and a file not yet there is counted in
 * its leaf. The leaf node, or NULL (no free slot, or a directory missing
 * or not made). */
dirinfo_t *dirinfo_getfilename2(const char *spooldir, int basetype, const char *basename,
                                int number, const char *idtext, vbuf_t *path, int makedirs);

/* ---- walks over the spool directory ---- */

typedef enum {
  PI_NONE = -1,
  PI_QE = 0,
  PI_DLR = 1,
  PI_SAT = 2,
  PI_KWSESSION = 3,
  PI_LEVELDB = 4
} persist_file_t;

typedef struct satpool_t satpool_t;
typedef struct persistinfo_t persistinfo_t;

/* Walk state, one per walk, on the caller's stack. The walk never follows
 * a symbolic link below its starting directory and hands regular files
 * only. */
struct persistinfo_t {
  persist_file_t filetype; /* kind of the subtree being walked */
  int level;               /* depth below the directory that set filetype (1 there) */
  int nentries;            /* queue entries loaded */
  time_t now;              /* wall clock plus the configured offset at the start */
  time_t stalefileage;     /* clean-up: age after which a file is stale */
  int facility;            /* clean-up: log facility of the subtree (XF_...) */
  satpool_t *satpool;      /* pool of the SAT pool directory being walked */
  dirinfo_t *dirinfo;      /* node of the current directory, or NULL */
  struct stat stbuf;       /* status of the entry last examined */
  /* Directory entered: its result is the directory's argument. */
  void *(*prefunc)(persistinfo_t *info, const char *path);
  /* Any entry seen in the directory. */
  void (*entryfunc)(void *arg);
  /* A regular file below the starting directory: its path and name. */
  int (*filefunc)(const char *path, const char *name, persistinfo_t *info);
  /* Directory done. */
  void (*postfunc)(const char *path, persistinfo_t *info, void *arg);
  char name[4096];         /* the spool directory */
};

/* Clean-up state of one directory. */
typedef struct cleanup_t {
  int isempty; /* 1 until an entry is seen */
} cleanup_t;

/* Time of the last clean-up (0 until the first). */
extern time_t persist_last;

/* Start-up load of the spool directory; the number of queue entries
 * loaded. */
int persist_load(void);
/* Removes stale spool files and old empty directories, at most once in
 * 86400 s and only with PERSISTFILES on. */
void persist_cleanup(void);

void persist_info_init(persistinfo_t *info);
void persist_recurse(const char *path, persistinfo_t *info);
void persist_recurse2(const char *path, persistinfo_t *info, int level);

void *persist_load_pre(persistinfo_t *info, const char *path);
int persist_load_file(const char *path, const char *name, persistinfo_t *info);
void persist_load_post(const char *path, persistinfo_t *info, void *arg);
void *persist_clean_pre(persistinfo_t *info, const char *path);
void persist_clean_entry(void *arg);
int persist_clean_file(const char *path, const char *name, persistinfo_t *info);
void persist_clean_post(const char *path, persistinfo_t *info, void *arg);
/* 1 when name ends with suffix. */
int persist_check_suffix(const char *name, const char *suffix);

/* Suffixes of spool files that a load keeps on purpose: a file that cannot
 * be read, and a file claimed by a load that could not finish (the next
 * start finishes it). Neither is ever removed as stale. */
#define PERSIST_DAMAGED_SUFFIX ".bad"
#define PERSIST_CLAIMED_SUFFIX ".loading"

/* Moves a spool or queue file that cannot be read as one aside, to the
 * same name followed by ".bad" (".bad.1" ... when taken), logging an ERROR
 * line that names it; the walk and the clean-up leave such files alone.
 * 0 when moved, -1 when the file stays where it is. */
int persist_keep_damaged(const char *path);

/* Removal of a session's legacy spool file through its tree node. */
typedef struct satentry_t satentry_t;
int sat_file_remove(satentry_t *entry);

/* ---- text lines of spool files: key ": " value "\n" ---- */

/* Nothing for a NULL value or len 0; len below 0: the whole text. */
int persist_appendstring(vbuf_t *buf, const char *key, const char *value, int len);
/* Nothing for an empty buffer. */
int persist_appendvbuf(vbuf_t *buf, const char *key, const vbuf_t *value);
/* Always written, in decimal. */
int persist_appendint(vbuf_t *buf, const char *key, int value);
int persist_appendtime(vbuf_t *buf, const char *key, time_t value);
/* 1 when line begins with key, a colon and a blank: out (replaced) holds
 * the rest of the line without its line end. Else 0. */
int persist_parsestring(const char *line, const char *key, vbuf_t *out);
/* 1 when line begins with key and a colon and a number (decimal, "0x"
 * hexadecimal or octal, within the type's range) starts two characters
 * after the key. Else 0 and out is left alone. */
int persist_parseint(const char *line, const char *key, int *out);
int persist_parseint64(const char *line, const char *key, int64_t *out);
int persist_parsetime(const char *line, const char *key, time_t *out);

/* ---- XML elements of the export file: " <name>value</name>\n" ---- */

/* Nothing for 0. */
int persist_appendxml_int(vbuf_t *buf, const char *name, int value);
int persist_appendxml_time(vbuf_t *buf, const char *name, time_t value);
/* XML-escaped; nothing for NULL or empty. */
int persist_appendxml_string(vbuf_t *buf, const char *name, const char *value);
int persist_appendxml_vbuf(vbuf_t *buf, const char *name, const vbuf_t *value);
/* <name encoding='hex'>upper-case hex</name>; nothing for an empty buffer. */
int persist_appendxml_vbuf_hex(vbuf_t *buf, const char *name, const vbuf_t *value);
/* The same element forms written to a stream. */
int persist_export_int(FILE *fp, const char *tag, int value);
int persist_export_int64(FILE *fp, const char *tag, int64_t value);
int persist_export_time(FILE *fp, const char *tag, time_t value);
int persist_export_string(FILE *fp, const char *tag, const char *value);

/* ---- XML import ---- */

typedef struct qe_t QE;
typedef struct dlr_t dlr_t;
typedef struct kwsession_t kwsession_t;

/* Where the records read from an import file go. Each step takes its
 * record over and gives 0, or -1 to stop the import there. */
typedef struct persist_import_sink_t {
  int (*qe)(QE *qe, void *arg);
  int (*dlr)(dlr_t *dlr, void *arg);
  /* pool: the pool's name; destkey: the session's key address. */
  int (*sat)(const char *pool, const vbuf_t *destkey, satentry_t *entry, time_t now, void *arg);
  int (*kwsession)(kwsession_t *session, void *arg);
  void *arg;
} persist_import_sink_t;

/* Into the stores: queue entries are stored, then routed and queued;
 * reports saved; sessions added to their pool (which must exist) or saved. */
extern const persist_import_sink_t persist_store_sink;

/* Reads an import document and hands its records to sink. The document is
 * read without network access and refused when it has a document type
 * declaration (no entity of it can ever be expanded). name names it in log
 * lines. 0 when everything was imported; 1 when the root element is not
 * "quz" (nothing imported); -1 when the document is not well-formed or
 * refused, or an element failed (what came before stays imported). */
int persist_importxml_memory(const char *data, size_t len, const char *name,
                             const persist_import_sink_t *sink, time_t now);
int persist_importxml_file(const char *path, const persist_import_sink_t *sink, time_t now);

/* Imports quz.xml of the working directory into the stores and then writes
 * the address pools; 0 on success, -1 when the file is missing, not
 * imported whole or not an export (each logged). */
int persist_importxml(void);

#ifdef __cplusplus
}
#endif

#endif
