/*
 * connector_clear.cpp - what a re-read of a connector's section starts
 * from, and the release of a connector's contents.
 *
 * Everything the configuration pass reads from a section is dropped here
 * before the section is read again, so that a key that disappeared goes
 * back to its default and nothing read earlier leaks. What the running
 * system owns survives a re-read: the name and registry entry, the locks,
 * the queues, the instances with their sessions, the statistics, the
 * users, the driver slots and the held and forced-closed marks. With
 * "everything" the rest goes too, as the record is about to be freed.
 */
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <initializer_list>

#include "config.h"
#include "connector_admin.h"
#include "registry/registry.h"
#include "scoped.h"
#include "accessuser.h"
#include "acl.h"
#include "flood.h"
#include "listtype.h"
#include "plugin.h"
#include "qstats.h"
#include "smpp.h"
#include "tcdriver.h"
#include "ucp.h"
#include "url.h"
#include "xssl.h"

namespace {

void free_text(char **field)
{
  kjo_free(*field);
  *field = nullptr;
}

void free_pattern(struct pcre2_real_code_8 **pattern)
{
  pcre2_code_free(*pattern);
  *pattern = nullptr;
}

void free_pbuf(pbuf_t **list)
{
  pbuf_free(*list);
  *list = nullptr;
}

void free_list(list_t **list)
{
  list_destroy(*list);
  *list = nullptr;
}

void free_sublist(sublist_t **list)
{
  sublist_free(*list);
  *list = nullptr;
}

void free_map(map_t **map)
{
  map_free(*map);
  *map = nullptr;
}

} // namespace

void connector_clear(connector_t *connector, int everything)
{
  connector_t *c = connector;
  if (c == nullptr)
    return;

  // Access and addresses.
  free_pbuf(&c->aah);
  acl_destroy(c->aclblack);
  c->aclblack = nullptr;
  acl_destroy(c->aclwhite);
  c->aclwhite = nullptr;
  free_list(&c->replacements);
  free_list(&c->replacements_in);
  free_list(&c->replacements_source);
  free_list(&c->replacements_source_in);
  free_pbuf(&c->retryscheme);
  free_pbuf(&c->localdomains);
  free_pbuf(&c->localips);
  for (auto &kind : c->addressinfo)
    for (auto &side : kind)
      for (addressinfo_t &a : side) {
        free_text(&a.address);
        a.ton = -1;
        a.npi = -1;
      }

  // Texts.
  free_text(&c->addressrange);
  free_text(&c->authusername);
  free_text(&c->authpassword);
  free_text(&c->password_parameter);
  free_text(&c->copy_to);
  free_text(&c->gsmstore);
  free_text(&c->urlhost);
  free_text(&c->url);
  free_text(&c->address);
  free_text(&c->vasid);
  free_text(&c->vaspid);
  free_text(&c->wap_mackey);
  free_text(&c->initstring);
  free_text(&c->masqkey);
  free_text(&c->mimeboundary);
  free_text(&c->modem);
  free_text(&c->note);
  free_text(&c->parsemessage);
  free_text(&c->quotedsubject);
  free_text(&c->redirect);
  free_text(&c->separator);
  free_text(&c->failover);
  free_text(&c->failover_all);
  free_text(&c->subaddress);
  free_text(&c->xauth);
  free_text(&c->waitfor);
  free_text(&c->tz);
  free_text(&c->dynamic_dlr_route);
  free_text(&c->interfaceversion_str);
  free_text(&c->messageid_prefix);
  free_text(&c->dlr_failover);
  free_text(&c->dbprofile_name);
  free_text(&c->libraryconfig);
  vbuf_freeptr(&c->prompt);
  vbuf_freeptr(&c->default_protocolid);
  vbuf_freeptr(&c->force_protocolid);
  vbuf_freeptr(&c->route);

  // Rules, plugins and pools.
  free_pbuf(&c->plugins);
  c->satpool_create = nullptr;
  c->satpool_create_in = nullptr;
  free_pbuf(&c->satpool_lookup);
  free_pbuf(&c->satpool_lookup_in);
  mapping_free(c->mapping);
  c->mapping = nullptr;
  yrp_oh_clear(&c->oh_default);
  yrp_oh_clear(&c->oh_forced);
  throttle_destroy(c->throttle);
  c->throttle = nullptr;
  free_sublist(&c->regexp_destaddr);
  free_sublist(&c->regexp_destaddr_in);
  free_sublist(&c->regexp_sourceaddr);
  free_sublist(&c->regexp_sourceaddr_in);
  free_sublist(&c->regexp_message);
  free_sublist(&c->regexp_keyword);
  free_pattern(&c->wap_regexp_in);
  free_pattern(&c->wap_regexp_in_utf8);
  free_pattern(&c->valid_destaddr_in);
  proxy_clear(c->proxies);
  c->proxies = nullptr;
  if (connector_driver(c)->cleanup != nullptr)
    connector_driver(c)->cleanup(c);
  // Whatever the driver left in the maps goes with them.
  free_map(&c->smpp_to_ucp_ec_map);
  free_map(&c->smpp_nec_to_ucp_map);
  free_map(&c->merr_to_mers_map);
  free_map(&c->ucp_to_smpp_map);
  if (c->perlinfo != nullptr) {
    CLOG(c, XL_DEBUG2, "%s clear connector->perlinfo at %p", c->name, c->perlinfo);
    http_pluginconfig_free(static_cast<http_pluginconfig_t *>(c->perlinfo));
    c->perlinfo = nullptr;
  }
  if (c->dllhandle != nullptr) {
    dll_close(c->dllhandle);
    c->dllhandle = nullptr;
  }
  free_map(&c->errorcode_map);
  sslinfo_free(c->sslinfo);
  c->sslinfo = nullptr;
  free_pbuf(&c->notifiers);
  flood_free(c->flood_filter);
  c->flood_filter = nullptr;
  c->dcs_for_latin1 = 3;
  c->dcs_for_ia5 = 1;
  if (!everything)
    return;

  // The rest of the record, which is about to be freed.
  int children = pbuf_size(c->children);
  if (children > 0) {
    CLOG(c, XL_DEBUG2, "%s clear plugin_info for %d children", c->name, children);
    for (int i = 0; i < children; i++) {
      auto *cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, i));
      if (cc != nullptr)
        http_plugin_info_free(cc);
    }
  }
  accessuserholder_free(c->auh);
  c->auh = nullptr;
  qstats_free(c->qstats);
  c->qstats = nullptr;
  // The handler set frees its records with it.
  refcounter_free(c->urlhandlers);
  c->urlhandlers = nullptr;
  yrp_oh_destroy(&c->oh_default);
  yrp_oh_destroy(&c->oh_forced);
  url_free(c->full_url);
  c->full_url = nullptr;
  free_pbuf(&c->merge_in_entries);
  tree_free(c->parts);
  c->parts = nullptr;
  fdinfo_clear(&c->fd);
  for (mutex_t **lock : {&c->flaglock, &c->lock, &c->mergelock, &c->queuelock, &c->queuesizelock,
                         &c->registerlock, &c->reroutelock, &c->retry_offset_lock, &c->expire_at_lock,
                         &c->merge_in_lock, &c->sessions_lock, &c->loglock, &c->childlock}) {
    mutex_destroy(*lock);
    *lock = nullptr;
  }
  free_text(&c->name);
}
