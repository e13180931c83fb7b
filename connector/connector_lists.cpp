/*
 * connector_lists.cpp - the parsers of list-valued connector keys: proxy
 * targets and the event-log mask.
 *
 * Keys that may be repeated arrive as the list of all their values; each
 * value is parsed by itself and the results are joined in configuration
 * order.
 */
#include <cctype>
#include <cstring>
#include <string>

#include "connector.h"
#include "connector_private.h"

/* ---- proxy targets ---- */

void proxyentry_free(void *entry)
{
  auto *e = static_cast<proxyentry_t *>(entry);
  if (e == nullptr)
    return;
  kjo_free(e->name);
  kjo_free(e);
}

// Destroys the lock along with the record, so no thread may still hold it or wait for it. Null is
// accepted, as proxy_parse returns it for an empty value.
void proxy_clear(proxyconfig_t *proxy)
{
  if (proxy == nullptr)
    return;
  pbuf_free(proxy->entries);
  mutex_destroy(proxy->lock);
  kjo_free(proxy);
}

// Splits the part before the first slash into names at commas and white space and takes the rest
// as a flag word. "a, b/LB" gives entries a and b with PROXYCONFIG_LB; "a b" gives the same
// entries with PROXYCONFIG_MANY. The caller owns the result and frees it with proxy_clear.
proxyconfig_t *proxy_parse(const char *text)
{
  if (text == nullptr || text[0] == '\0') {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: empty string, returning NULL\n", __func__);
    return nullptr;
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: parse `%s'\n", __func__, text);
  auto *proxy = static_cast<proxyconfig_t *>(kjo_calloc(1, sizeof(proxyconfig_t)));
  proxy->lock = mutex_create_spinlock2(__func__);
  proxy->entries = pbuf_create(2, 0, proxyentry_free);
  const char *p = text;
  const char *slash = strchr(text, '/');
  const char *end = slash != nullptr ? slash : text + strlen(text);
  while (p < end) {
    while (p < end && (*p == ',' || isspace((unsigned char)*p)))
      p++;
    const char *start = p;
    while (p < end && *p != ',' && !isspace((unsigned char)*p))
      p++;
    // Trailing separators leave nothing between start and p; without this test they would add an
    // entry with an empty name.
    if (p == start)
      continue;
    auto *e = static_cast<proxyentry_t *>(kjo_calloc(1, sizeof(proxyentry_t)));
    e->name = xstrndup(start, (int)(p - start));
    bool last = true;
    for (const char *q = p; q < end; q++)
      if (*q != ',' && !isspace((unsigned char)*q))
        last = false;
    xlog(XF_GENERAL + XL_DEBUG2, last ? "%s: add final entry for %s\n" : "%s: add entry for %s\n", __func__,
         e->name);
    pbuf_append(proxy->entries, e);
  }
  bool lb = false;
  if (slash != nullptr) {
    std::string flags(slash + 1);
    if (flags == "LB") {
      proxy->flags |= PROXYCONFIG_LB;
      lb = true;
    } else if (flags == "MULTI")
      proxy->flags |= PROXYCONFIG_MULTI;
  }
  // MULTI does not suppress MANY: "a,b/MULTI" ends with both flags, "a,b/LB" with LB alone. A
  // repeated name counts twice.
  if (pbuf_size(proxy->entries) > 1 && !lb)
    proxy->flags |= PROXYCONFIG_MANY;
  return proxy;
}

/* ---- the event-log mask ---- */

int connector_parse_logdb_events(const char *text)
{
  // Words match in upper case and their bits are joined: "CONNECT,LOGIN" gives 0x3 | 0xc = 0xf. An
  // unknown word adds nothing.
  static const struct {
    const char *word;
    int bits;
  } words[] = {{"CONNECT", 0x3}, {"LOGIN", 0xc}, {"MESSAGE", 0x3ff0}, {"ALL", -1}};
  int mask = 0;
  const char *p = text != nullptr ? text : "";
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t')
      p++;
    const char *start = p;
    while (*p != '\0' && *p != ',')
      p++;
    // Each item is compared by its leading word.
    size_t n = 0;
    // "LOGIN MESSAGE" without a comma is one item, so it yields 0xc alone.
    while (start + n < p && isalpha((unsigned char)start[n]))
      n++;
    for (const auto &w : words)
      if (n == strlen(w.word) && strncmp(start, w.word, n) == 0)
        mask |= w.bits;
    if (*p == ',')
      p++;
  }
  return mask;
}
