/*
 * routetarget.cpp - route targets: where a routed message goes (individual
 * out connectors or one connector group, never both) and what is set on
 * it on the way.
 *
 * A target owns its lock, its outs array (the connectors themselves belong
 * to the engine), its user name, address, plugin argument and options.
 * Connectors and groups are found through the routing call table.
 */
#include "routing.h"

#include <string>

#include "url.h"
#include "xlog.h"

routetarget_t *routetarget_create(void)
{
  auto *t = static_cast<routetarget_t *>(kjo_calloc(1, sizeof(routetarget_t)));
  t->lock = mutex_create2("routetarget_create");
  t->outs = pbuf_create(4, 0, PBUF_NOFREE);
  vbuf_init0(&t->username);
  return t;
}

void routetarget_free(routetarget_t *target)
{
  if (target == nullptr)
    return;
  mutex_destroy(target->lock);
  pbuf_free(target->outs);
  vbuf_freeptr(&target->username);
  url_free(static_cast<url_t *>(target->url));
  kjo_free(target->pluginarg);
  kjo_free(target->urltext);
  pbuf_free(target->options);
  kjo_free(target);
}

/* A connector of that name joins the outs, else a group of that name
 * becomes the target's group; a target keeps to one kind. Refusals and
 * unknown names are logged (naming the file when one is given) and
 * change nothing. */
void rle_addout(routetarget_t *target, const char *outname, const char *filename)
{
  if (target == nullptr || outname == nullptr)
    return;
  const routing_calls_t *calls = routing_calls();
  if (connector_t *c = calls->getbyname != nullptr ? calls->getbyname(outname) : nullptr) {
    if (target->group != nullptr) {
      if (filename != nullptr)
        xlog(XF_GENERAL + XL_WARNING,
             "%s: route target in file `%s' already contains a group, can't add individual connector `%s'\n",
             __func__, filename, outname);
      else
        xlog(XF_GENERAL + XL_WARNING,
             "%s: route target already contains a group, can't add individual connector `%s'\n", __func__,
             outname);
      return;
    }
    pbuf_append(target->outs, c);
    xlog(XF_GENERAL + XL_DEBUG, "%s: added connector `%s', list size now %d\n", __func__, outname,
         pbuf_size(target->outs));
    return;
  }
  if (connectorgroup_t *group = calls->group_get != nullptr ? calls->group_get(outname) : nullptr) {
    if (pbuf_size(target->outs) > 0) {
      if (filename != nullptr)
        xlog(XF_GENERAL + XL_WARNING,
             "%s: route target in file `%s' already contains individual connectors, can't add connector group "
             "`%s'\n",
             __func__, filename, outname);
      else
        xlog(XF_GENERAL + XL_WARNING,
             "%s: route target already contains individual connectors, can't add connector group `%s'\n",
             __func__, outname);
    } else if (target->group != nullptr) {
      if (filename != nullptr)
        xlog(XF_GENERAL + XL_WARNING,
             "%s: route target in file `%s' already contains a group, can't add additional group `%s'\n",
             __func__, filename, outname);
      else
        xlog(XF_GENERAL + XL_WARNING, "%s: route target already contains a group, can't add additional group `%s'\n",
             __func__, outname);
    } else {
      target->group = group;
    }
    return;
  }
  if (filename != nullptr)
    xlog(XF_GENERAL + XL_WARNING, "%s: route target connector `%s' not found in file `%s', ignored\n", __func__,
         outname, filename);
  else
    xlog(XF_GENERAL + XL_WARNING, "%s: route target connector `%s' not found, ignored\n", __func__, outname);
}

routetarget_t *routetarget_dup(const routetarget_t *orig)
{
  routetarget_t *t = routetarget_create();
  if (orig == nullptr)
    return t;
  for (int i = 0; i < pbuf_size(orig->outs); i++)
    pbuf_append(t->outs, pbuf_getat(orig->outs, i));
  vbuf_appendbuf(&t->username, &orig->username);
  if (orig->options != nullptr) {
    t->options = pbuf_create(pbuf_size(orig->options) + 1, 0, yrp_option_free);
    for (int i = 0; i < pbuf_size(orig->options); i++) {
      auto *o = static_cast<const yrp_option_t *>(pbuf_getat(orig->options, i));
      if (o == nullptr)
        continue;
      int len = 0;
      const char *text = yrp_option_get2(o, &len);
      pbuf_append(t->options, yrp_option_create_string(o->key, text != nullptr ? text : "", len));
    }
  }
  return t;
}

void routelist_out_add(routetarget_t *target, const char *outs, const char *filename)
{
  if (target == nullptr)
    return;
  pbuf_clear(target->outs);
  if (outs == nullptr)
    return;
  std::string all = outs;
  size_t start = 0;
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    if (comma == std::string::npos)
      comma = all.size();
    std::string name = all.substr(start, comma - start);
    if (!name.empty())
      rle_addout(target, name.c_str(), filename);
    start = comma + 1;
  }
}
