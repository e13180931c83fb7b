/*
 * tree.h - a trie keyed by the bytes of a vbuf_t.
 *
 * A key of n bytes k1..kn is stored by walking from the root through the
 * children at k1..k(n-1) and placing the value in slot kn of the last
 * node's `v`. Each node covers a window of key bytes starting at
 * `floor_ix` (a multiple of 16, -1 while the node never held anything).
 * Keys may contain NUL and are never empty; lookups are exact only.
 * Values are released by the trie's rule (the pbuf_t rule: NULL kjo_free,
 * -1 never, else the function). A trie has no lock: its owner locks.
 */
#ifndef QUZ_TREE_H
#define QUZ_TREE_H

#include "std.h"
#include "pbuf.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef pbuf_func_free_t tree_func_free_t;

typedef struct tree_t {
  int floor_ix;            /* key byte of slot 0, -1 while never used */
  int trimcounter;         /* countdown to the next trimming */
  pbuf_t *children;        /* child nodes by key byte - floor_ix */
  union {
    pbuf_t *v;             /* values whose key ends here, by last key byte */
    void *value;           /* not used */
  };
  tree_func_free_t func_free; /* release rule of values, shared by children */
} tree_t;

tree_t *tree_create(tree_func_free_t func_free);
/* Stores value under key, releasing a previous value; NULL removes the key;
 * an empty key does nothing. Returns 0. */
int tree_setvalue(tree_t *tree, const vbuf_t *key, void *value);
void *tree_getvalue(const tree_t *tree, const vbuf_t *key);
/* Removes and releases the value under key; *count (when given) becomes 1
 * when a value was removed, else 0. Returns the same number. */
int tree_remove(tree_t *tree, const vbuf_t *key, int *count);
/* Visits children subtrees in slot order first, then the node's values. */
void tree_foreach(const tree_t *tree, pbuf_func_foreach_t func, void *arg);
/* Removes (and releases by the trie's rule) every value for which func is
 * non-zero; returns a new non-owning list of the removed pointers, or NULL
 * when none was removed. */
pbuf_t *tree_extractbyfunc(tree_t *tree, pbuf_func_find_rw_t func, void *arg);
int tree_removebyfunc(tree_t *tree, pbuf_func_find_rw_t func, void *arg);
int tree_count(const tree_t *tree);
void tree_clear(tree_t *tree);
void tree_trim(tree_t *tree);
void tree_free(tree_t *tree);

#ifdef __cplusplus
}
#endif

#endif
