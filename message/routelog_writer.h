/*
 * routelog_writer.h - the thread that writes the route log's statements
 * to the global database, in batches (routelog_writer.cpp).
 */
#ifndef QUZ_ROUTELOG_WRITER_H
#define QUZ_ROUTELOG_WRITER_H

#include <cstddef>
#include <string>
#include <vector>

/* One statement. With rows set, head is "INSERT INTO t (...) VALUES" and
 * rows one or more "(...)" groups separated by commas, and the statement
 * may be joined with others of the same head; otherwise head is the whole
 * statement. */
struct routelog_statement {
  std::string head;
  std::string rows;
};

/* What one route-log call writes. The statements of a new message's
 * first write (is_new: inserts of rows no other write names before it)
 * may be joined with those of other new messages and written before the
 * batch's updates; every other write keeps its place. */
struct routelog_write {
  bool is_new = false;
  std::vector<routelog_statement> statements;
};

/* The most writes kept while the database cannot be reached; beyond it
 * new writes are dropped (logged once an outage). */
constexpr size_t ROUTELOG_WRITER_LIMIT = 100000;

/* Queues a write (the writer starts with the first): 0, or -1 when the
 * limit dropped it. */
int routelog_writer_put(routelog_write &&w);
/* Waits up to msecs until every write queued before the call has been
 * handled: 0, or -1 when some are still waiting. */
int routelog_writer_sync(int msecs);
/* Whether the writer could not reach the database at its last try. */
bool routelog_writer_in_outage();
/* Writes what is queued for up to msecs, then stops the writer; what is
 * still waiting then is logged as lost. */
void routelog_writer_stop(int msecs);
/* The key of this node's batch mark in quzsystem (set from NODEID). */
void routelog_writer_set_node(int nodeid);

#endif
