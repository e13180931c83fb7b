/*
 * list_avl.h - checks of the AVL-tree list implementation, for tests.
 */
#ifndef QUZ_LIST_AVL_H
#define QUZ_LIST_AVL_H

#include "listtype.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Checks the tree of an AVL list: parent links, order of each node against
 * its children, balance factors against subtree heights, the item count
 * and `min`. Returns the number of items, or -1 when something is broken. */
int avl_tovra_check(const list_t *list);

#ifdef __cplusplus
}
#endif

#endif
