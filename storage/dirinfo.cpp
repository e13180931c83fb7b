/*
 * dirinfo.cpp - the in-memory model of the legacy spool directory trees.
 *
 * Every kind of spool file lives three directory levels below its own
 * subdirectory of the spool directory, so that no directory holds more
 * than 256 entries. A node stands for one directory: its children sit at
 * their position (0 to 255, the number in the directory's name) and a
 * leaf counts its files. Directories found on disk with a name that is not
 * such a number are kept as named children after position 256, where the
 * search for a free slot never looks.
 *
 * Locking: a node's lock guards its count and its children array, and is
 * never held while another node's lock is taken; a node is only freed with
 * its whole tree (at shutdown), so a pointer read under the parent's lock
 * stays valid after it is released.
 */
#include "spool.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "xlog.h"
#include "xtime.h"

int dirinfo_maxcount = 256;

dirinfo_t *qeinfo = nullptr;
dirinfo_t *dlrinfo = nullptr;
dirinfo_t *dlr_in_info = nullptr;
dirinfo_t *kwinfo = nullptr;
dirinfo_t *satinfo = nullptr;
dirinfo_t *transinfo = nullptr;

namespace {

// The tree has three directory levels between the root and the files.
constexpr int kLeafLevel = 3;

struct NodeLock {
  explicit NodeLock(dirinfo_t *n) : node(n) { mutex_lock(node->lock); }
  ~NodeLock() { mutex_unlock(node->lock); }
  NodeLock(const NodeLock &) = delete;
  NodeLock &operator=(const NodeLock &) = delete;
  dirinfo_t *node;
};

void free_node(void *node)
{
  dirinfo_free(static_cast<dirinfo_t *>(node));
}

const char *subdirectory(int basetype)
{
  switch (basetype) {
  case DIRINFO_BASE_QE:
    return "qe";
  case DIRINFO_BASE_DLR:
    return "dlr";
  case DIRINFO_BASE_SAT:
    return "sat";
  case DIRINFO_BASE_KWSESSION:
    return "kwsession";
  case DIRINFO_BASE_TRANSACTION:
    return "trans";
  default:
    return nullptr;
  }
}

// A whole decimal number below the slot count: the position it names.
bool slot_number(const char *name, int *position)
{
  if (name == nullptr || *name == '\0')
    return false;
  long value = 0;
  for (const char *p = name; *p != '\0'; p++) {
    if (*p < '0' || *p > '9')
      return false;
    value = value * 10 + (*p - '0');
    // Larger numbers are names: a position is at most 255, and a huge one
    // would otherwise make the children array that large.
    if (value >= dirinfo_maxcount)
      return false;
  }
  *position = (int)value;
  return true;
}

// The child at a position, made when absent; name (may be NULL) is the
// directory's name on disk. The caller holds no lock.
dirinfo_t *child_at(dirinfo_t *node, int position, const char *name, const char *caller)
{
  NodeLock guard(node);
  auto *child = static_cast<dirinfo_t *>(pbuf_getat(node->children, position));
  if (child == nullptr) {
    child = dirinfo_create(node);
    child->index = position;
    pbuf_putat(node->children, position, child);
    xlog(XF_GENERAL + XL_DEBUG2, "%s: Dir %p with children at %p gets new child %p at index %d\n",
         caller, static_cast<void *>(node), static_cast<void *>(node->children),
         static_cast<void *>(child), position);
  }
  if (name != nullptr && child->name == nullptr)
    child->name = xstrdup(name);
  return child;
}

// Depth first from node at level: the first leaf with room.
dirinfo_t *dirinfo_findchild(dirinfo_t *node, int level)
{
  if (level == kLeafLevel) {
    NodeLock guard(node);
    if (node->count < dirinfo_maxcount) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: Found a free spot in %p, %d elements so far.\n",
           "dirinfo_findchild", static_cast<void *>(node), node->count);
      return node;
    }
    return nullptr;
  }
  for (int i = 0; i < dirinfo_maxcount; i++) {
    dirinfo_t *leaf = dirinfo_findchild(child_at(node, i, nullptr, "dirinfo_findchild"), level + 1);
    if (leaf != nullptr)
      return leaf;
  }
  return nullptr;
}

// The directory name of a node: its own name, else its position in three
// digits.
std::string dirname_of(const dirinfo_t *node)
{
  if (node->name != nullptr)
    return node->name;
  char digits[16];
  snprintf(digits, sizeof digits, "%03d", node->index);
  return digits;
}

// path must name a directory; with make it is made when missing.
bool ensure_dir(const std::string &path, bool make)
{
  struct stat st;
  if (stat(path.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode);
  if (errno != ENOENT || !make)
    return false;
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST)
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  xlog(XF_GENERAL + XL_ERROR, "%s: could not make directory %s, errno %d\n", "dirinfo_appenddir",
       path.c_str(), errno);
  return false;
}

} // namespace

// The first leaf with room for a new file of a base type, or NULL.
static dirinfo_t *dirinfo_findslot(int basetype);
// Appends "/" and the node's directory name to path, checking (and with
// makedirs making) the directory; 0 or -1.
static int dirinfo_appenddir(vbuf_t *path, dirinfo_t *node, int makedirs);

extern "C" {

dirinfo_t *dirinfo_create(dirinfo_t *parent)
{
  auto *node = static_cast<dirinfo_t *>(kjo_calloc(1, sizeof(dirinfo_t)));
  node->lock = mutex_create2("dirinfo_create");
  node->parent = parent;
  node->children = pbuf_create(4, 0, free_node);
  return node;
}

void dirinfo_free(dirinfo_t *node)
{
  if (node == nullptr)
    return;
  pbuf_free(node->children);
  mutex_destroy(node->lock);
  kjo_free(node->name);
  kjo_free(node);
}

void dirinfo_init(void)
{
  if (qeinfo != nullptr)
    return;
  qeinfo = dirinfo_create(nullptr);
  dlrinfo = dirinfo_create(nullptr);
  dlr_in_info = dirinfo_create(nullptr);
  kwinfo = dirinfo_create(nullptr);
  satinfo = dirinfo_create(nullptr);
  transinfo = dirinfo_create(nullptr);
}

void dirinfo_clear(void)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter\n", __func__);
  for (dirinfo_t **root : {&qeinfo, &dlrinfo, &dlr_in_info, &kwinfo, &satinfo, &transinfo}) {
    dirinfo_free(*root);
    *root = nullptr;
  }
}

dirinfo_t *dirinfo_find(int basetype)
{
  switch (basetype) {
  case DIRINFO_BASE_QE:
    return qeinfo;
  case DIRINFO_BASE_DLR:
    return dlrinfo;
  case DIRINFO_BASE_SAT:
    return satinfo;
  case DIRINFO_BASE_KWSESSION:
    return kwinfo;
  case DIRINFO_BASE_TRANSACTION:
    return transinfo;
  default:
    return nullptr;
  }
}

dirinfo_t *dirinfo_get_parent(dirinfo_t *node)
{
  return node != nullptr ? node->parent : nullptr;
}

dirinfo_t *dirinfo_getchild(dirinfo_t *node, const char *name)
{
  if (node == nullptr || name == nullptr)
    return nullptr;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: Looking for child `%s' in dir %p\n", __func__, name,
       static_cast<void *>(node));
  int position = 0;
  if (slot_number(name, &position)) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: Child `%s' has index %d in dir %p\n", __func__, name, position,
         static_cast<void *>(node));
    return child_at(node, position, name, __func__);
  }
  NodeLock guard(node);
  int n = pbuf_size(node->children);
  for (int i = dirinfo_maxcount; i < n; i++) {
    auto *child = static_cast<dirinfo_t *>(pbuf_getat(node->children, i));
    if (child != nullptr && child->name != nullptr && strcmp(child->name, name) == 0)
      return child;
  }
  dirinfo_t *child = dirinfo_create(node);
  child->name = xstrdup(name);
  child->index = n > dirinfo_maxcount ? n : dirinfo_maxcount;
  pbuf_putat(node->children, child->index, child);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: Dir %p gets new child %s at %p\n", __func__,
       static_cast<void *>(node), name, static_cast<void *>(child));
  return child;
}

void dirinfo_addchild(dirinfo_t *node)
{
  if (node == nullptr)
    return;
  int count;
  {
    NodeLock guard(node);
    count = ++node->count;
  }
  xlog(XF_GENERAL + XL_DEBUG2, "%s: Found a file for dir %p, new count %d\n", __func__,
       static_cast<void *>(node), count);
}

dirinfo_t *dirinfo_getfilename2(const char *spooldir, int basetype, const char *basename,
                                int number, const char *idtext, vbuf_t *path, int makedirs)
{
  const char *sub = subdirectory(basetype);
  if (spooldir == nullptr || sub == nullptr || path == nullptr || basename == nullptr)
    return nullptr;
  vbuf_init(path);
  vbuf_append(path, spooldir);
  vbuf_appendbyte(path, '/');
  vbuf_append(path, sub);
  if (!ensure_dir(path->ptr, makedirs != 0))
    return nullptr;
  dirinfo_t *leaf = dirinfo_findslot(basetype);
  if (leaf == nullptr)
    return nullptr;
  dirinfo_t *level1 = leaf->parent->parent;
  for (dirinfo_t *node : {level1, leaf->parent, leaf})
    if (dirinfo_appenddir(path, node, makedirs) != 0)
      return nullptr;
  vbuf_appendbyte(path, '/');
  vbuf_append(path, basename);
  vbuf_appendbyte(path, '-');
  if (idtext != nullptr) {
    vbuf_append(path, idtext);
  } else {
    char digits[16];
    snprintf(digits, sizeof digits, "%08d", number);
    vbuf_append(path, digits);
  }
  vbuf_append(path, ".dat");
  struct stat st;
  if (makedirs && lstat(path->ptr, &st) != 0)
    dirinfo_addchild(leaf);
  xlog(XF_GENERAL + XL_DEBUG, "%s: type %d basename %s id %d -> `%s', dir at %p\n", __func__,
       basetype, basename, number, path->ptr, static_cast<void *>(leaf));
  return leaf;
}

int dirinfo_unlink2(dirinfo_t *node, const char *path, int force)
{
  if (path == nullptr)
    return -1;
  struct stat st;
  int rc = lstat(path, &st);
  if (rc != 0) {
    int err = errno;
    if (err != ENOENT)
      xlog(XF_GENERAL + XL_DEBUG, "%s: Unlinking %s, stat returned %d, errno %d\n", "dirinfo_unlink",
           path, rc, err);
    if (!(force && err == ENOENT))
      return -1;
  } else if (kjo_unlink(path) != 0) {
    return -1;
  }
  if (node != nullptr) {
    int count;
    {
      NodeLock guard(node);
      if (node->count > 0)
        node->count--;
      count = node->count;
    }
    xlog(XF_GENERAL + XL_DEBUG2, "%s: Removing file %s from dir %p, new count %d\n", "dirinfo_unlink",
         path, static_cast<void *>(node), count);
  }
  return 0;
}

int dirinfo_unlink(dirinfo_t *node, const char *path)
{
  return dirinfo_unlink2(node, path, 0);
}

} // extern "C"

static dirinfo_t *dirinfo_findslot(int basetype)
{
  dirinfo_t *root = dirinfo_find(basetype);
  return root != nullptr ? dirinfo_findchild(root, 0) : nullptr;
}

static int dirinfo_appenddir(vbuf_t *path, dirinfo_t *node, int makedirs)
{
  if (path == nullptr || node == nullptr)
    return -1;
  vbuf_appendbyte(path, '/');
  vbuf_append(path, dirname_of(node).c_str());
  return ensure_dir(path->ptr, makedirs != 0) ? 0 : -1;
}
