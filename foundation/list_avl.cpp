/*
 * list_avl.cpp - the ordered AVL-tree implementation of list_t.
 *
 * A classic AVL tree with parent links and balance factors (height of the
 * right subtree minus that of the left: -1, 0 or +1), insert and delete
 * without recursion. Two sentinels keep the pointer work uniform: `root`,
 * whose left child is the real root, and `nil`, the leaf every empty child
 * points to. Equal items go right of their equals, so an in-order walk
 * gives equal items in insertion order, and `min` (the node of the
 * smallest item, the earliest inserted among equals) makes taking the
 * first item cheap. No lock: the list front holds its own.
 */
#include "listtype.h"

#include "list_avl.h"

namespace {

struct avlnode {
  avlnode *left;
  avlnode *right;
  avlnode *parent;
  signed char bf;
  void *data;
};

struct avltree {
  list_compare_func_t compare;
  list_destroy_func_t destroy; // NULL: kjo_free
  avlnode *root;               // sentinel; root->left is the real root
  avlnode *nil;                // sentinel leaf
  avlnode *min;                // node of the smallest item, NULL when empty
};

struct avl_list {
  avltree *tree;
  int size;
};

avl_list *as_avl(void *impl)
{
  return static_cast<avl_list *>(impl);
}

avltree *tree_create(list_compare_func_t compare)
{
  auto *t = static_cast<avltree *>(kjo_calloc(1, sizeof(avltree)));
  t->compare = compare;
  t->nil = static_cast<avlnode *>(kjo_calloc(1, sizeof(avlnode)));
  t->nil->left = t->nil->right = t->nil->parent = t->nil;
  t->root = static_cast<avlnode *>(kjo_calloc(1, sizeof(avlnode)));
  t->root->left = t->root->right = t->root->parent = t->nil;
  return t;
}

// Rotations keep parent links; the sentinel root is an ordinary parent.
void rotate_left(avltree *t, avlnode *x)
{
  avlnode *y = x->right;
  x->right = y->left;
  if (y->left != t->nil)
    y->left->parent = x;
  y->parent = x->parent;
  if (x == x->parent->left)
    x->parent->left = y;
  else
    x->parent->right = y;
  y->left = x;
  x->parent = y;
}

void rotate_right(avltree *t, avlnode *x)
{
  avlnode *y = x->left;
  x->left = y->right;
  if (y->right != t->nil)
    y->right->parent = x;
  y->parent = x->parent;
  if (x == x->parent->left)
    x->parent->left = y;
  else
    x->parent->right = y;
  y->right = x;
  x->parent = y;
}

// Balance factors after a double rotation whose new subtree root g had
// balance gbf; `left` and `right` become g's children.
void set_double_rotation_bf(avlnode *left, avlnode *right, avlnode *g, int gbf)
{
  left->bf = gbf == 1 ? -1 : 0;
  right->bf = gbf == -1 ? 1 : 0;
  g->bf = 0;
}

avlnode *successor(avltree *t, avlnode *x)
{
  if (x->right != t->nil) {
    x = x->right;
    while (x->left != t->nil)
      x = x->left;
    return x;
  }
  avlnode *y = x->parent;
  while (y != t->root && x == y->right) {
    x = y;
    y = y->parent;
  }
  return y == t->root ? nullptr : y;
}

void tree_insert(avltree *t, void *data)
{
  avlnode *p = t->root;
  avlnode *x = t->root->left;
  bool left = true;
  while (x != t->nil) {
    p = x;
    left = t->compare(data, x->data) < 0;
    x = left ? x->left : x->right;
  }
  auto *n = static_cast<avlnode *>(kjo_malloc(sizeof(avlnode)));
  n->left = n->right = t->nil;
  n->parent = p;
  n->bf = 0;
  n->data = data;
  if (left)
    p->left = n;
  else
    p->right = n;
  if (t->min == nullptr || t->compare(data, t->min->data) < 0)
    t->min = n;

  // Walk up while the subtree that grew makes its parent taller.
  avlnode *child = n;
  for (p = n->parent; p != t->root; child = p, p = p->parent) {
    if (child == p->left) {
      if (p->bf == 1) {
        p->bf = 0;
        break;
      }
      if (p->bf == 0) {
        p->bf = -1;
        continue;
      }
      if (child->bf == -1) {
        rotate_right(t, p);
        p->bf = child->bf = 0;
      } else {
        avlnode *g = child->right;
        int gbf = g->bf;
        rotate_left(t, child);
        rotate_right(t, p);
        set_double_rotation_bf(child, p, g, gbf);
      }
      break;
    }
    if (p->bf == -1) {
      p->bf = 0;
      break;
    }
    if (p->bf == 0) {
      p->bf = 1;
      continue;
    }
    if (child->bf == 1) {
      rotate_left(t, p);
      p->bf = child->bf = 0;
    } else {
      avlnode *g = child->left;
      int gbf = g->bf;
      rotate_right(t, child);
      rotate_left(t, p);
      set_double_rotation_bf(p, child, g, gbf);
    }
    break;
  }
}

// Removes the item of node z from the tree and frees one node. Returns the
// position where an in-order walk continues: the successor node, or z
// itself when z took its successor's item; NULL when nothing follows.
avlnode *tree_delete(avltree *t, avlnode *z)
{
  avlnode *s = successor(t, z);
  avlnode *removed;
  avlnode *next;
  if (z->left == t->nil || z->right == t->nil) {
    removed = z;
    next = s;
    if (t->min == z)
      t->min = s;
  } else {
    z->data = s->data;
    removed = s;
    next = z;
  }

  // Walk up from the removed node while its side of each parent got lower.
  avlnode *child = removed;
  avlnode *p = removed->parent;
  while (p != t->root) {
    avlnode *top; // root of p's subtree after this step
    if (child == p->left) {
      if (p->bf == -1) {
        p->bf = 0;
        child = p;
        p = p->parent;
        continue;
      }
      if (p->bf == 0) {
        p->bf = 1;
        break;
      }
      avlnode *sib = p->right;
      if (sib->bf == 0) {
        rotate_left(t, p);
        sib->bf = -1;
        p->bf = 1;
        break;
      }
      if (sib->bf == 1) {
        rotate_left(t, p);
        sib->bf = p->bf = 0;
        top = sib;
      } else {
        avlnode *g = sib->left;
        int gbf = g->bf;
        rotate_right(t, sib);
        rotate_left(t, p);
        set_double_rotation_bf(p, sib, g, gbf);
        top = g;
      }
    } else {
      if (p->bf == 1) {
        p->bf = 0;
        child = p;
        p = p->parent;
        continue;
      }
      if (p->bf == 0) {
        p->bf = -1;
        break;
      }
      avlnode *sib = p->left;
      if (sib->bf == 0) {
        rotate_right(t, p);
        sib->bf = 1;
        p->bf = -1;
        break;
      }
      if (sib->bf == -1) {
        rotate_right(t, p);
        sib->bf = p->bf = 0;
        top = sib;
      } else {
        avlnode *g = sib->right;
        int gbf = g->bf;
        rotate_left(t, sib);
        rotate_right(t, p);
        set_double_rotation_bf(sib, p, g, gbf);
        top = g;
      }
    }
    child = top;
    p = top->parent;
  }

  // The removed node's one child (or nil) takes its place.
  avlnode *only = removed->left != t->nil ? removed->left : removed->right;
  avlnode *parent = removed->parent;
  if (removed == parent->left)
    parent->left = only;
  else
    parent->right = only;
  if (only != t->nil)
    only->parent = parent;
  kjo_free(removed);
  return next;
}

avlnode *tree_find(avltree *t, const void *arg)
{
  avlnode *x = t->root->left;
  while (x != t->nil) {
    int c = t->compare(arg, x->data);
    if (c == 0)
      return x;
    x = c < 0 ? x->left : x->right;
  }
  return nullptr;
}

void free_subtree(avltree *t, avlnode *x)
{
  if (x == t->nil)
    return;
  free_subtree(t, x->left);
  free_subtree(t, x->right);
  if (x->data != nullptr) {
    if (t->destroy != nullptr)
      t->destroy(x->data);
    else
      kjo_free(x->data);
  }
  kjo_free(x);
}

void avl_destroy(void *impl, list_destroy_func_t release)
{
  avl_list *l = as_avl(impl);
  avltree *t = l->tree;
  t->destroy = release;
  free_subtree(t, t->root->left);
  kjo_free(t->root);
  kjo_free(t->nil);
  kjo_free(t);
  kjo_free(l);
}

int avl_size(void *impl)
{
  return as_avl(impl)->size;
}

void avl_insert(void *impl, void *item)
{
  avl_list *l = as_avl(impl);
  tree_insert(l->tree, item);
  l->size++;
}

void *avl_extractfirst(void *impl)
{
  avl_list *l = as_avl(impl);
  avlnode *m = l->tree->min;
  if (m == nullptr)
    return nullptr;
  void *data = m->data;
  tree_delete(l->tree, m);
  l->size--;
  return data;
}

void avl_foreach(void *impl, list_foreach_func_t visitor, void *arg)
{
  avltree *t = as_avl(impl)->tree;
  for (avlnode *x = t->min; x != nullptr; x = successor(t, x))
    visitor(x->data, arg);
}

void *avl_find(void *impl, const void *arg)
{
  avlnode *x = tree_find(as_avl(impl)->tree, arg);
  return x != nullptr ? x->data : nullptr;
}

void *avl_extract(void *impl, const void *arg)
{
  avl_list *l = as_avl(impl);
  avlnode *x = tree_find(l->tree, arg);
  if (x == nullptr)
    return nullptr;
  void *data = x->data;
  tree_delete(l->tree, x);
  l->size--;
  return data;
}

void *avl_extractbyfunc(void *impl, list_compare_func_t predicate, const void *arg)
{
  avl_list *l = as_avl(impl);
  avltree *t = l->tree;
  for (avlnode *x = t->min; x != nullptr; x = successor(t, x)) {
    if (predicate(x->data, arg) != 0) {
      void *data = x->data;
      tree_delete(t, x);
      l->size--;
      return data;
    }
  }
  return nullptr;
}

// The first node, in order, for which after(item, held) is non-zero;
// NULL when there is none. `after` is monotone along the order, so one
// descent finds it.
avlnode *first_after(avltree *t, const void *held, list_compare_func_t after)
{
  avlnode *found = nullptr;
  avlnode *x = t->root->left;
  while (x != t->nil) {
    if (after(x->data, held) != 0) {
      found = x;
      x = x->left;
    } else {
      x = x->right;
    }
  }
  return found;
}

void *avl_extractbyfunc_grouped(void *impl, list_compare_func_t predicate, const void *arg,
                                list_compare_func_t after)
{
  avl_list *l = as_avl(impl);
  avltree *t = l->tree;
  avlnode *x = t->min;
  while (x != nullptr) {
    int verdict = predicate(x->data, arg);
    if (verdict == LIST_TAKE) {
      void *data = x->data;
      tree_delete(t, x);
      l->size--;
      return data;
    }
    x = verdict == LIST_SKIP_GROUP ? first_after(t, x->data, after) : successor(t, x);
  }
  return nullptr;
}

pbuf_t *avl_extractall(void *impl, list_extract_all_func_t take, void *arg)
{
  avl_list *l = as_avl(impl);
  avltree *t = l->tree;
  pbuf_t *taken = pbuf_create(8, 0, PBUF_NOFREE);
  avlnode *x = t->min;
  while (x != nullptr) {
    if (take(x->data, arg) != 0) {
      pbuf_append(taken, x->data);
      x = tree_delete(t, x);
      l->size--;
    } else {
      x = successor(t, x);
    }
  }
  return taken;
}

// Height of a subtree, or -1 when an invariant below it is broken.
int check_subtree(const avltree *t, const avlnode *x, const avlnode *parent, int *count)
{
  if (x == t->nil)
    return 0;
  if (x->parent != parent)
    return -1;
  if (x->left != t->nil && t->compare(x->left->data, x->data) > 0)
    return -1;
  if (x->right != t->nil && t->compare(x->right->data, x->data) < 0)
    return -1;
  int hl = check_subtree(t, x->left, x, count);
  int hr = check_subtree(t, x->right, x, count);
  if (hl < 0 || hr < 0 || hr - hl != x->bf || x->bf < -1 || x->bf > 1)
    return -1;
  (*count)++;
  return 1 + (hl > hr ? hl : hr);
}

} // namespace

void avl_tovra_register(list_t *list, list_compare_func_t compare)
{
  auto *l = static_cast<avl_list *>(kjo_calloc(1, sizeof(avl_list)));
  l->tree = tree_create(compare);
  list->list = l;
  list->func_destroy = avl_destroy;
  list->func_size = avl_size;
  list->func_insert = avl_insert;
  list->func_insertx = nullptr;
  list->func_extractfirst = avl_extractfirst;
  list->func_foreach = avl_foreach;
  list->func_xsearch = nullptr;
  list->func_find = avl_find;
  list->func_extract = avl_extract;
  list->func_extractbyfunc = avl_extractbyfunc;
  list->func_extractall = avl_extractall;
  list->func_extractbyfunc_grouped = avl_extractbyfunc_grouped;
}

int avl_tovra_check(const list_t *list)
{
  if (list == nullptr || list->list == nullptr)
    return -1;
  const avl_list *l = static_cast<const avl_list *>(list->list);
  const avltree *t = l->tree;
  int count = 0;
  if (check_subtree(t, t->root->left, t->root, &count) < 0 || count != l->size)
    return -1;
  // min must be the leftmost node, NULL for an empty tree.
  const avlnode *x = t->root->left;
  if (x == t->nil)
    return t->min == nullptr ? 0 : -1;
  while (x->left != t->nil)
    x = x->left;
  return t->min == x ? count : -1;
}
