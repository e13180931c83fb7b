/*
 * flood.h - flood filters: at most so many messages per interval to one
 * destination.
 */
#ifndef QUZ_FLOOD_H
#define QUZ_FLOOD_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct flood_t flood_t;

/* A filter from interval[unit]:count; NULL on a syntax error. */
flood_t *flood_from_string(const char *text);
void flood_free(flood_t *flood);

#ifdef __cplusplus
}
#endif

#endif
