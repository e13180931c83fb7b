/*
 * quzpdu.h - the PDU log filter as a callable program, for its main and
 * its tests.
 */
#ifndef QUZ_TOOLS_QUZPDU_H
#define QUZ_TOOLS_QUZPDU_H

#ifdef __cplusplus
extern "C" {
#endif

/* Instance numbers above this are refused with a message: they cannot
 * come from a configured connector and would only make the tables grow. */
#define QUZPDU_MAX_INSTANCE 99999

/* Exit status of a bad command line or a log that cannot be read. */
#define QUZPDU_EXIT_FAILED 1

/* Runs quzpdu with the command line: its exit status, 0 or
 * QUZPDU_EXIT_FAILED. */
int quzpdu_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
