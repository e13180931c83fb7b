/*
 * routetarget.cpp - route targets: where a routed message goes (individual
 * out connectors or one connector group, never both) and what is set on
 * it on the way.
 *
 * A target owns its lock, its outs array (the connectors themselves belong
 * to the engine), its user name, address, plugin argument and options.
 */
#include "routing.h"

#include "connector.h"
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
  if (connector_t *c = connector_getbyname(outname)) {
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
  if (connectorgroup_t *group = connectorgroup_get(outname)) {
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
