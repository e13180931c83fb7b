/*
 * periodic.h - inspection of the repeated-line table, for tests.
 */
#ifndef QUZ_PERIODIC_H
#define QUZ_PERIODIC_H

#ifdef __cplusplus
extern "C" {
#endif

/* Number of texts in the repeated-line table; 0 without a table. */
int periodic_count(void);

#ifdef __cplusplus
}
#endif

#endif
