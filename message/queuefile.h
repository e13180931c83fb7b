/*
 * queuefile.h - the text queue-file loader with a caller's insert step,
 * so that the reading can be driven without the connector queues, and its
 * parser on its own.
 */
#ifndef QUZ_MESSAGE_QUEUEFILE_H
#define QUZ_MESSAGE_QUEUEFILE_H

#include <cstddef>
#include <vector>

#include "queuetype.h"
#include "spool.h"

/* Takes the entry over; 1 when it was queued, 0 when orphaned. */
typedef int (*queuefile_insert_t)(QE *qe, void *arg);

/* The entries of a queue file in file order, each with the offset of its
 * first line; content tells whether the text holds anything but blanks
 * and line ends. The caller frees the entries. */
struct queuefile_parsed_t {
  std::vector<QE *> entries;
  std::vector<size_t> offsets;
  bool content = false;
};

/* Parses the text of a queue file into out; 0, or -1 when the line
 * matcher cannot be compiled. A line holding a NUL byte is skipped with an
 * ERROR naming the file (name, NULL for none) and the line; the rest of its
 * entry stays. */
int queuefile_parse(const char *text, size_t len, queuefile_parsed_t *out,
                    const char *name = nullptr);

/* queues_loadfile with the insert step given. */
int queues_loadfile2(const char *directory, const char *name, dirinfo_t *dirinfo,
                     queuefile_insert_t insert, void *arg);

#endif
