/*
 * tree.cpp - the byte trie.
 *
 * Each node holds two pointer arrays indexed by key byte minus the node's
 * `floor_ix`: `children` for keys that go on, `v` for keys that end here.
 * The window starts at the first byte seen, rounded down to a multiple of
 * 16, and moves down (shifting both arrays) when a lower byte arrives;
 * higher bytes simply extend the arrays. Removals leave empty nodes
 * behind; they are swept by tree_trim at the first removal and at every
 * 100th after it.
 */
#include "tree.h"

namespace {

constexpr int TRIM_EVERY = 100;

void free_node(void *node)
{
  tree_free(static_cast<tree_t *>(node));
}

void count_removal(tree_t *node)
{
  if (--node->trimcounter <= 0) {
    tree_trim(node);
    node->trimcounter = TRIM_EVERY;
  }
}

// The slot of byte b in node, or -1 when b lies below the window.
int slot_of(const tree_t *node, unsigned char b)
{
  if (node->floor_ix < 0 || b < node->floor_ix)
    return -1;
  return b - node->floor_ix;
}

// Makes byte b addressable in node and returns its slot.
int open_slot(tree_t *node, unsigned char b)
{
  int low = b & ~15;
  if (node->floor_ix < 0) {
    node->floor_ix = low;
  } else if (low < node->floor_ix) {
    int shift = node->floor_ix - low;
    pbuf_move(node->v, shift);
    pbuf_move(node->children, shift);
    node->floor_ix = low;
  }
  return b - node->floor_ix;
}

// The node whose `v` holds the key's last byte, or NULL when the path is
// missing; *ix receives the slot in it.
tree_t *find_leaf(const tree_t *tree, const vbuf_t *key, int *ix)
{
  if (tree == nullptr || key == nullptr || key->len == 0 || key->ptr == nullptr)
    return nullptr;
  const unsigned char *k = reinterpret_cast<const unsigned char *>(key->ptr);
  const tree_t *node = tree;
  for (uint32_t i = 0;; i++) {
    int slot = slot_of(node, k[i]);
    if (slot < 0)
      return nullptr;
    if (i + 1 == key->len) {
      *ix = slot;
      return const_cast<tree_t *>(node);
    }
    node = static_cast<const tree_t *>(pbuf_getat(node->children, slot));
    if (node == nullptr)
      return nullptr;
  }
}

// Returns true when nothing in the subtree of node holds a value.
bool trim_node(tree_t *node)
{
  bool empty = true;
  if (node->children != nullptr) {
    for (int i = 0; i < node->children->used; i++) {
      tree_t *child = static_cast<tree_t *>(node->children->ptr[i]);
      if (child == nullptr)
        continue;
      if (trim_node(child))
        pbuf_clearat(node->children, i);
      else
        empty = false;
    }
  }
  if (node->v != nullptr)
    for (int i = 0; i < node->v->used && empty; i++)
      if (node->v->ptr[i] != nullptr)
        empty = false;
  return empty;
}

void foreach_node(const tree_t *node, pbuf_func_foreach_t func, void *arg)
{
  if (node->children != nullptr)
    for (int i = 0; i < node->children->used; i++) {
      const tree_t *child = static_cast<const tree_t *>(node->children->ptr[i]);
      if (child != nullptr)
        foreach_node(child, func, arg);
    }
  pbuf_foreach(node->v, func, arg);
}

// Removes every value of the subtree for which func is non-zero, releasing
// it by the trie's rule; the removed pointers go to *list when list is
// given. Slots of `v` are not packed: they keep their key bytes.
int remove_matching(tree_t *node, pbuf_func_find_rw_t func, void *arg, pbuf_t **list,
                    bool trim)
{
  int removed = 0;
  if (node->children != nullptr)
    for (int i = 0; i < node->children->used; i++) {
      tree_t *child = static_cast<tree_t *>(node->children->ptr[i]);
      if (child != nullptr)
        removed += remove_matching(child, func, arg, list, trim);
    }
  if (node->v != nullptr)
    for (int i = 0; i < node->v->used; i++) {
      void *value = node->v->ptr[i];
      if (value == nullptr || !func(value, arg))
        continue;
      if (list != nullptr) {
        if (*list == nullptr)
          *list = pbuf_create(8, 0, PBUF_NOFREE);
        pbuf_append(*list, value);
      }
      pbuf_clearat(node->v, i);
      removed++;
    }
  if (trim)
    count_removal(node);
  return removed;
}

int count_node(const tree_t *node)
{
  int n = 0;
  if (node->children != nullptr)
    for (int i = 0; i < node->children->used; i++) {
      const tree_t *child = static_cast<const tree_t *>(node->children->ptr[i]);
      if (child != nullptr)
        n += count_node(child);
    }
  if (node->v != nullptr)
    for (int i = 0; i < node->v->used; i++)
      if (node->v->ptr[i] != nullptr)
        n++;
  return n;
}

} // namespace

tree_t *tree_create(tree_func_free_t func_free)
{
  tree_t *tree = static_cast<tree_t *>(kjo_calloc(1, sizeof(tree_t)));
  tree->floor_ix = -1;
  tree->func_free = func_free;
  return tree;
}

int tree_setvalue(tree_t *tree, const vbuf_t *key, void *value)
{
  if (tree == nullptr || key == nullptr || key->len == 0 || key->ptr == nullptr)
    return 0;
  if (value == nullptr) {
    tree_remove(tree, key, nullptr);
    return 0;
  }
  const unsigned char *k = reinterpret_cast<const unsigned char *>(key->ptr);
  tree_t *node = tree;
  for (uint32_t i = 0;; i++) {
    int ix = open_slot(node, k[i]);
    if (i + 1 == key->len) {
      if (node->v == nullptr)
        node->v = pbuf_create(16, 16, node->func_free);
      pbuf_putat(node->v, ix, value);
      return 0;
    }
    if (node->children == nullptr)
      node->children = pbuf_create(16, 16, free_node);
    tree_t *child = static_cast<tree_t *>(pbuf_getat(node->children, ix));
    if (child == nullptr) {
      child = tree_create(node->func_free);
      pbuf_putat(node->children, ix, child);
    }
    node = child;
  }
}

void *tree_getvalue(const tree_t *tree, const vbuf_t *key)
{
  int ix = 0;
  tree_t *leaf = find_leaf(tree, key, &ix);
  return leaf != nullptr ? pbuf_getat(leaf->v, ix) : nullptr;
}

int tree_remove(tree_t *tree, const vbuf_t *key, int *count)
{
  int removed = 0, ix = 0;
  tree_t *leaf = find_leaf(tree, key, &ix);
  if (leaf != nullptr)
    removed = pbuf_clearat(leaf->v, ix);
  if (count != nullptr)
    *count = removed;
  if (tree != nullptr && key != nullptr && key->len > 0)
    count_removal(tree);
  return removed;
}

void tree_foreach(const tree_t *tree, pbuf_func_foreach_t func, void *arg)
{
  if (tree == nullptr || func == nullptr)
    return;
  foreach_node(tree, func, arg);
}

pbuf_t *tree_extractbyfunc(tree_t *tree, pbuf_func_find_rw_t func, void *arg)
{
  if (tree == nullptr || func == nullptr)
    return nullptr;
  pbuf_t *list = nullptr;
  remove_matching(tree, func, arg, &list, false);
  return list;
}

int tree_removebyfunc(tree_t *tree, pbuf_func_find_rw_t func, void *arg)
{
  if (tree == nullptr || func == nullptr)
    return 0;
  return remove_matching(tree, func, arg, nullptr, true);
}

int tree_count(const tree_t *tree)
{
  return tree != nullptr ? count_node(tree) : 0;
}

void tree_clear(tree_t *tree)
{
  if (tree == nullptr)
    return;
  pbuf_free(tree->children);
  tree->children = nullptr;
  pbuf_free(tree->v);
  tree->v = nullptr;
  tree->floor_ix = -1;
}

void tree_trim(tree_t *tree)
{
  if (tree != nullptr)
    trim_node(tree);
}

void tree_free(tree_t *tree)
{
  if (tree == nullptr)
    return;
  tree_clear(tree);
  kjo_free(tree);
}
