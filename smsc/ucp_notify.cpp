/*
 * ucp_notify.cpp - the UCP driver's translations between the message model
 * and UCP's own codes: message status to and from the delivery status
 * (DST), the error maps that turn SMPP-side codes into a reason (RSN) and
 * an error (MERR), the error texts, the report texts of a delivery
 * notification (plain, or from configurable templates) and the building
 * of operation 53 itself.
 *
 * The global maps and templates are built on the main thread during a
 * configuration pass, the first time they are needed, and only read by
 * instance threads afterwards; they live until shutdown. A connector's own
 * maps live with the connector.
 */
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "connector.h"
#include "dynconf3.h"
#include "queuetype.h"
#include "recode.h"
#include "storedb.h"
#include "tcdriver.h"
#include "ucp_private.h"
#include "xstring.h"
#include "xtime.h"

using ucp::vclear;
using ucp::vset;

namespace {

// Stays null until populate_message_tree builds it. The null is the "not built yet" mark, so
// ucp_cleanup must reset the pointer after freeing the map.
map_t *g_message_error_map = nullptr;
map_t *g_network_error_map = nullptr;
map_t *g_merr_text_map = nullptr;
// Set before the first global text file is read, so later calls of ucp_load_maps leave
// g_merr_text_map alone until ucp_cleanup clears the flag.
bool g_merr_text_read = false;

/* Report templates by message status; NULL: no template. */
constexpr int kStatusSlots = 11;
// Indexed directly by status value, so the four statuses that own a template must stay below
// kStatusSlots. ucp_get_acision_msg checks the range before reading, but ucp_init_acision_messages
// stores without a check.
pbuf_t *g_templates[kStatusSlots] = {};
bool g_templates_built = false;

// One row of an error map: the code to look up, then the reason (RSN) and the error (MERR) it
// turns into.
struct pair_row {
  int key, rsn, merr;
};

// Keyed by the message error. For example, 69 gives RSN 105 with MERR 105, while 88 gives RSN 109
// with MERR 37.
constexpr pair_row kMessageErrorRows[] = {
    {6, 106, 12},  {7, 127, 2},   {8, 126, 2},   {10, 101, 6},   {11, 206, 6},  {20, 109, 37}, {67, 127, 2},
    {69, 105, 105}, {72, 127, 6}, {73, 127, 6},  {80, 206, 6},   {81, 206, 6},  {88, 109, 37}, {97, 127, 22},
    {98, 205, 22}, {192, 203, 2}, {193, 127, 2}, {194, 127, 2},  {195, 127, 2}, {196, 127, 2}, {254, 108, 22},
    {255, 127, 2},
};

// Keyed by the network error. ucp_populate_network_tree loads these rows only when it finds a live
// connector with proxies; otherwise the global map starts empty.
constexpr pair_row kNetworkErrorRows[] = {
    {0, 9, 0},      {1, 101, 101},  {2, 101, 102},  {5, 101, 105},  {9, 101, 109},  {11, 2, 111},   {12, 125, 112},
    {13, 103, 131}, {15, 100, 115}, {21, 100, 121}, {22, 3, 122},   {31, 209, 133}, {32, 4, 132},   {34, 126, 134},
    {35, 127, 2},   {36, 127, 135}, {40, 210, 140}, {41, 116, 141}, {42, 111, 142}, {43, 208, 143}, {44, 106, 144},
    {45, 106, 145}, {46, 106, 146}, {47, 106, 147}, {48, 106, 148}, {49, 210, 149}, {50, 210, 150}, {53, 210, 153},
    {54, 210, 154}, {60, 107, 160}, {61, 107, 161}, {62, 107, 162}, {63, 107, 163}, {64, 107, 164}, {65, 107, 165},
    {66, 107, 166}, {67, 107, 167}, {68, 107, 168}, {69, 107, 169}, {71, 107, 171}, {80, 207, 180}, {81, 106, 181},
    {82, 127, 182}, {83, 10, 183},  {84, 10, 184},  {85, 10, 185},  {86, 10, 186},  {87, 10, 187},  {88, 10, 188},
    {89, 10, 189},  {90, 10, 190},  {91, 10, 191},  {92, 119, 192}, {93, 203, 193}, {94, 103, 194}, {240, 5, 240},
    {241, 5, 241},  {242, 5, 242},  {243, 10, 243}, {244, 10, 244}, {245, 10, 245}, {246, 10, 246}, {305, 10, 305},
};

// A run of codes sharing one UCP error code. Both ends are inclusive, so a single code has from
// equal to to.
struct ec_row {
  int from, to, ec;
};

// Codes in the gaps between the ranges, such as 9 or 16, get no entry in the connector's map
// unless a file read later supplies one.
constexpr ec_row kSmppToEcRows[] = {
    {1, 2, 2},     {3, 4, 4},     {5, 5, 7},     {6, 6, 12},    {7, 8, 2},     {10, 11, 6},   {12, 12, 27},
    {13, 15, 7},   {17, 17, 27},  {19, 19, 27},  {20, 20, 104}, {21, 21, 103}, {51, 51, 4},   {52, 52, 6},
    {64, 64, 6},   {66, 68, 2},   {69, 69, 104}, {72, 73, 6},   {80, 81, 6},   {83, 83, 7},   {84, 85, 2},
    {88, 88, 104}, {97, 98, 22},  {99, 99, 27},  {100, 100, 240}, {101, 101, 241}, {102, 102, 242},
    {103, 103, 247}, {192, 196, 2}, {254, 254, 22}, {255, 255, 2},
};

struct text_row {
  int merr;
  const char *text;
};

// Last resort of append_mers, after the global and the connector's text maps. It is searched from
// top to bottom by merr, so a second row with the same number would never be reached.
constexpr text_row kMerrTexts[] = {
    {0, "unknown"},
    {2, "Syntax error"},
    {4, "Operation not allowed"},
    {6, "AdC not valid"},
    {12, "Priority not allowed"},
    {22, "Time period not valid"},
    {27, "Message not found in SMSC"},
    {101, "unknown subscriber"},
    {102, "GPRS subscription unknown"},
    {103, "Facility not provided"},
    {105, "sub unidentified at msc"},
    {106, "SC congestion"},
    {109, "illegal subscriber at msc"},
    {111, "not provisioned"},
    {112, "equipment illegal at msc"},
    {115, "CUG reject"},
    {121, "facility not supported"},
    {122, "subscriber roamed into different plmn"},
    {131, "call barred"},
    {132, "gprs connection suspended"},
    {133, "sub busy for MT-SMS"},
    {134, "system failure"},
    {135, "unexpected data value"},
    {140, "Memory capacity exceeded"},
    {141, "error in MS receiving messagedata value"},
    {142, "SMS not supported by MS"},
    {143, "FCS - SM type 0 not supported"},
    {144, "FCS - cannot replace short message"},
    {145, "FCS - unspecified TP-PID error"},
    {146, "FCS - message class not supported"},
    {147, "FCS - unspecified TP-DCS error"},
    {148, "FCS - TPDU not supported"},
    {149, "FCS - sms storage full"},
    {150, "FCS - no sms storage capability in sim"},
    {153, "FCS - SIM application toolkit busy"},
    {154, "FCS - SIM data download error"},
    {160, "absent subscriber"},
    {161, "absent subscriber detached"},
    {162, "MS failed to respond to 2 page requests"},
    {163, "restricted area or roaming restriction"},
    {164, "sub deregistered in HLR for non GPRS"},
    {165, "MS purged for non GPRS"},
    {166, "no page response via SGSN"},
    {167, "absent subscriber GPRS detached"},
    {168, "sub deregistered in HLR for PRS"},
    {169, "MS purged for GPRS"},
    {171, "unidentified sub at GPRS"},
    {180, "duplicate invoke ID"},
    {181, "not a supported service"},
    {182, "mistyped parameter"},
    {183, "TCAP transaction timeout at SMSC"},
    {184, "SS7 resource limitation"},
    {185, "error initiating release"},
    {186, "unrecognised error"},
    {187, "unexpected error"},
    {188, "unexpected response from peer"},
    {189, "service completion failure"},
    {190, "invalid response received"},
    {191, "invalid response received"},
    {192, "SS7 TCAP GT translation failure"},
    {193, "decoding problem"},
    {194, "MT IMSI barring"},
    {210, "Memory Capacity Exceeded"},
    {240, "ESME has returned status 0x64 ESME_RX_T_APP N"},
    {241, "ESME has returned status 0x65 ESME_RX_T_APP N"},
    {242, "ESME has returned status 0x66 ESME_RX_T_APP N or other status code not mentioned in error 240 and 241"},
    {243, "ESME has not returned any response within the configured timeout"},
    {244, "ESME is disconnecting"},
    {245, "ESME socket congested or no ACKs returned for the last messages"},
    {246, "ESME has disconnected"},
    {305, "No delivery attempt; message inserted into a Queue"},
    {65283, "VP exceeded"},
};

// Returns a new map that the caller owns and must release with map_free.
map_t *pair_map(const pair_row *rows, size_t n)
{
  map_t *map = map_create(MAP_INT_INT);
  for (size_t i = 0; i < n; i++)
    map_add2(map, rows[i].key, rows[i].rsn, rows[i].merr);
  return map;
}

/* Global keys as the last configuration pass gave them. They are read
 * when the pass begins, before it walks the connector sections under the
 * configuration's lock. */
struct global_keys {
  // The order of dlrmsg is delivered, buffered, deleted, failed. ucp_set_configuration fills it
  // and global_text reads it by these fixed positions, so the two must change together.
  std::string esme_map, nec_map, dlrmsg[4];
};
// Null until the first ucp_set_configuration. global_text then returns null for each key, which
// its callers treat like an unset key.
global_keys *g_keys = nullptr;

// Copies the value into a string before the buffer is destroyed, so the result does not depend on
// the configuration object afterwards.
std::string read_text(dynconf3_t *conf, conf_name_t key)
{
  vbuf_t *v = nullptr;
  dynconf3_get_string_value(conf, key, &v);
  std::string text = vbuf_notnull(v);
  vbuf_destroy(v);
  return text;
}

// The returned pointer leads into g_keys. It must not be kept across a ucp_set_configuration,
// which overwrites the strings, or across ucp_cleanup, which deletes them.
const std::string *global_text(conf_name_t key)
{
  if (g_keys == nullptr)
    return nullptr;
  switch (key) {
  case CONF_SMPP_ESME_TO_UCP_MAP: return &g_keys->esme_map;
  case CONF_SMPP_NEC_TO_UCP_MAP: return &g_keys->nec_map;
  case CONF_DLRMSG_DELIVERED: return &g_keys->dlrmsg[0];
  case CONF_DLRMSG_BUFFERED: return &g_keys->dlrmsg[1];
  case CONF_DLRMSG_DELETED: return &g_keys->dlrmsg[2];
  case CONF_DLRMSG_FAILED: return &g_keys->dlrmsg[3];
  default: return nullptr;
  }
}

/* The connector's own instance line, or a global line without one. */
void log_map_read(connector_t *connector, const char *filename)
{
  if (connector != nullptr)
    xlog(XF_GENERAL + XL_INFO, "%s: %s read merr2mers map %s\n", "ucp_read_merr_to_mers_map",
         connector->name != nullptr ? connector->name : "", filename);
  else
    xlog(XF_GENERAL + XL_INFO, "%s: read global merr2mers map %s\n", "ucp_read_merr_to_mers_map", filename);
}

/* Status after folding onto the four that have templates. */
int template_status(int status)
{
  switch (status) {
  case YRP_STATUS_INPROCESS:
  case YRP_STATUS_RELAYED:
    return YRP_STATUS_QUEUED;
  // A deleted message is not folded here because it has a template of its own; these statuses
  // share the text for failed messages.
  case YRP_STATUS_EXPIRED:
  case YRP_STATUS_REJECTED:
  case YRP_STATUS_CANCELED:
  case YRP_STATUS_ORPHANED:
  case YRP_STATUS_UNKNOWN:
    return YRP_STATUS_FAILED;
  // Any other value passes through unchanged, even one outside the template table, so the caller
  // has to check the range before indexing.
  default:
    return status;
  }
}

// Builds the list used when no text is configured. Each piece is a fixed text followed by the
// value of its key, and the closing piece has ACISION_NONE because nothing follows it. The queued
// list, for example, reads "Message for", recipient, ", with identification", id, " has been
// buffered (", source, ").".
pbuf_t *builtin_template(int status)
{
  struct piece {
    const char *text;
    acision_key_t key;
  };
  static const piece delivered[] = {{"Message for ", ACISION_MRAD},   {", with identification ", ACISION_MSCTS},
                                    {" has been delivered on ", ACISION_MADD4}, {" at ", ACISION_MADT2},
                                    {" (", ACISION_MOAD},            {").", ACISION_NONE}};
  static const piece queued[] = {{"Message for ", ACISION_MRAD}, {", with identification ", ACISION_MSCTS},
                                 {" has been buffered (", ACISION_MOAD}, {").", ACISION_NONE}};
  static const piece deleted[] = {{"Message for ", ACISION_MRAD},
                                  {", with identification ", ACISION_MSCTS},
                                  {" could not be delivered, because it has been deleted (", ACISION_MOAD},
                                  {").", ACISION_NONE}};
  static const piece failed[] = {{"Message for ", ACISION_MRAD},   {", with identification ", ACISION_MSCTS},
                                 {" could not be delivered (", ACISION_MOAD}, {"), because ", ACISION_MERS},
                                 {" (code ", ACISION_MERR},        {").", ACISION_NONE}};
  const piece *pieces = nullptr;
  size_t n = 0;
  switch (status) {
  case YRP_STATUS_DELIVERED: pieces = delivered; n = std::size(delivered); break;
  case YRP_STATUS_QUEUED: pieces = queued; n = std::size(queued); break;
  case YRP_STATUS_DELETED: pieces = deleted; n = std::size(deleted); break;
  case YRP_STATUS_FAILED: pieces = failed; n = std::size(failed); break;
  default: return nullptr;
  }
  // The list gets acision_msgpart_free as its item destructor, so the parts appended below belong
  // to it.
  pbuf_t *parts = pbuf_create(8, 0, acision_msgpart_free);
  for (size_t i = 0; i < n; i++)
    pbuf_append(parts, acision_msgpart_create(pieces[i].text, pieces[i].key));
  return parts;
}

// Pads to two digits: value 7 with ':' gives "07:". A zero byte as the last argument means no
// separator, which append_clock uses after the seconds.
void append_two(vbuf_t *out, int value, char after)
{
  char text[16];
  snprintf(text, sizeof text, "%02d", value);
  vbuf_append(out, text);
  if (after != '\0')
    vbuf_appendbyte(out, after);
}

// struct tm counts years from 1900 and months from 0, hence the two corrections: tm_year 124,
// tm_mon 0 and tm_mday 5 give "2024-01-05".
void append_date(vbuf_t *out, const struct tm &tm)
{
  char text[48];
  snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  vbuf_append(out, text);
}

void append_clock(vbuf_t *out, const struct tm &tm)
{
  append_two(out, tm.tm_hour, ':');
  append_two(out, tm.tm_min, ':');
  append_two(out, tm.tm_sec, '\0');
}

} // namespace

extern "C" {

/* ---- statuses ---- */

int ucp_statusfromyrp(int status)
{
  switch (status) {
  case YRP_STATUS_DELIVERED: return 0;
  case YRP_STATUS_INPROCESS:
  case YRP_STATUS_QUEUED:
  case YRP_STATUS_RELAYED: return 1;
  // Everything that is neither delivered nor still under way counts as not delivered, including an
  // unknown status.
  default: return 2;
  }
}

// Not an exact inverse of ucp_statusfromyrp, since three statuses share DST 1 and many share 2. A
// queued message, for example, becomes 1 and comes back as YRP_STATUS_INPROCESS.
int ucp_statustoyrp(int dst)
{
  switch (dst) {
  case 0: return YRP_STATUS_DELIVERED;
  case 1: return YRP_STATUS_INPROCESS;
  case 2: return YRP_STATUS_FAILED;
  default: return YRP_STATUS_UNKNOWN;
  }
}

/* ---- maps ---- */

void ucp_set_configuration(dynconf3_t *dc3)
{
  if (dc3 == nullptr)
    return;
  if (g_keys == nullptr)
    g_keys = new global_keys();
  g_keys->esme_map = read_text(dc3, CONF_SMPP_ESME_TO_UCP_MAP);
  g_keys->nec_map = read_text(dc3, CONF_SMPP_NEC_TO_UCP_MAP);
  g_keys->dlrmsg[0] = read_text(dc3, CONF_DLRMSG_DELIVERED);
  g_keys->dlrmsg[1] = read_text(dc3, CONF_DLRMSG_BUFFERED);
  g_keys->dlrmsg[2] = read_text(dc3, CONF_DLRMSG_DELETED);
  g_keys->dlrmsg[3] = read_text(dc3, CONF_DLRMSG_FAILED);
}

// Reads the configured file into a map that may already hold built-in rows. An unset or empty key
// leaves the map as it is.
void map_read_configged(map_t *map, conf_name_t key)
{
  const std::string *name = global_text(key);
  if (map != nullptr && name != nullptr && !name->empty())
    map_read(map, name->c_str());
}

// Runs once per connector. The check for an existing map keeps entries that
// ucp_read_esme_to_ec_map has added from being discarded by a later call.
void populate_smpp_to_ec_map(connector_t *connector)
{
  if (connector == nullptr || connector->smpp_to_ucp_ec_map != nullptr)
    return;
  map_t *map = map_create(MAP_INT_STRING);
  // Expands each range into single entries: the row {13, 15, 7} adds the codes 13, 14 and 15, each
  // with error code 7.
  for (const auto &r : kSmppToEcRows)
    for (int code = r.from; code <= r.to; code++)
      map_add_int_string(map, code, r.ec, "");
  connector->smpp_to_ucp_ec_map = map;
}

void populate_message_tree(void)
{
  if (g_message_error_map != nullptr)
    return;
  g_message_error_map = pair_map(kMessageErrorRows, std::size(kMessageErrorRows));
  map_read_configged(g_message_error_map, CONF_SMPP_ESME_TO_UCP_MAP);
}

// The first call decides between the built-in rows and an empty map, and that choice holds until
// ucp_cleanup. ucp_load_maps does not call this, so the network map needs its own call.
void ucp_populate_network_tree(void)
{
  if (g_network_error_map != nullptr)
    return;
  bool partners = false;
  // The snapshot is a list obtained for this search alone and is released once the loop ends. The
  // search stops at the first connector that qualifies.
  pbuf_t *all = connectors_snapshot();
  for (int i = 0; i < pbuf_size(all) && !partners; i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
    // Connectors marked as gone do not count, even if they still have proxies.
    if (c != nullptr && (connector_getflags(c, 1) & CONNF2_GONE) == 0 && c->proxies != nullptr)
      partners = true;
  }
  pbuf_free(all);
  // A map is created in either case, so the configured file can still be read into it and the null
  // check above marks it as built.
  g_network_error_map = partners ? pair_map(kNetworkErrorRows, std::size(kNetworkErrorRows)) : map_create(MAP_INT_INT);
  map_read_configged(g_network_error_map, CONF_SMPP_NEC_TO_UCP_MAP);
}

int ucp_read_esme_to_ec_map(connector_t *connector, const char *filename)
{
  if (connector == nullptr || filename == nullptr)
    return -1;
  // Makes sure the built-in rows are there first, so the file adds to them instead of standing
  // alone.
  populate_smpp_to_ec_map(connector);
  return map_read(connector->smpp_to_ucp_ec_map, filename);
}

int ucp_read_smpp_nec_to_ucp_map(connector_t *connector, const char *filename)
{
  if (connector == nullptr || filename == nullptr)
    return -1;
  // Unlike the error code map, this one is replaced on each read and has no built-in rows. Codes
  // it lacks are looked up in the global network map by ucp_from_network_error. The old map goes
  // before the read, so a failed read does not bring it back.
  map_free(connector->smpp_nec_to_ucp_map);
  connector->smpp_nec_to_ucp_map = map_create(MAP_INT_INT);
  return map_read(connector->smpp_nec_to_ucp_map, filename);
}

// A null connector selects the global text map, otherwise the connector's own. The result of
// map_read is returned to the caller.
int ucp_read_merr_to_mers_map(connector_t *connector, const char *filename)
{
  if (filename == nullptr)
    return -1;
  log_map_read(connector, filename);
  map_t *map = map_create(MAP_STRING);
  int rc = map_read(map, filename);
  // The new map takes the slot whatever rc says, and the slot owns it from then on. The previous
  // map is freed here, so no pointer to it may be in use.
  map_t **slot = connector != nullptr ? &connector->merr_to_mers_map : &g_merr_text_map;
  map_free(*slot);
  *slot = map;
  return rc;
}

// Fills the four template slots once; the other slots stay null. Changed report texts take effect
// only after ucp_cleanup has reset the flag.
void ucp_init_acision_messages(void)
{
  if (g_templates_built)
    return;
  g_templates_built = true;
  const struct {
    int status;
    conf_name_t key;
  } keys[] = {{YRP_STATUS_DELIVERED, CONF_DLRMSG_DELIVERED},
              {YRP_STATUS_QUEUED, CONF_DLRMSG_BUFFERED},
              {YRP_STATUS_DELETED, CONF_DLRMSG_DELETED},
              {YRP_STATUS_FAILED, CONF_DLRMSG_FAILED}};
  for (const auto &k : keys) {
    const std::string *text = global_text(k.key);
    // An unset or empty text selects the built-in wording. Either way g_templates owns the
    // resulting list.
    g_templates[k.status] =
        text == nullptr || text->empty() ? builtin_template(k.status) : acision_parse_msg(text->c_str());
  }
}

// Prepares what a connector needs for error codes and report texts. It may be called for each
// connector: the global steps do their work on the first call and the connector step once per
// connector.
void ucp_load_maps(connector_t *connector, const char *merr_file)
{
  ucp_init_acision_messages();
  populate_smpp_to_ec_map(connector);
  populate_message_tree();
  if (!g_merr_text_read && merr_file != nullptr && merr_file[0] != '\0') {
    // Set before the read, so a file that fails to load is not tried again for the next connector.
    g_merr_text_read = true;
    ucp_read_merr_to_mers_map(nullptr, merr_file);
  }
}

// Releases the three maps the connector owns. The pointers are reset, so a second call finds
// nothing left and populate_smpp_to_ec_map can build anew.
void ucp_cleanup_connector(connector_t *connector)
{
  if (connector == nullptr)
    return;
  map_free(connector->smpp_to_ucp_ec_map);
  connector->smpp_to_ucp_ec_map = nullptr;
  map_free(connector->smpp_nec_to_ucp_map);
  connector->smpp_nec_to_ucp_map = nullptr;
  map_free(connector->merr_to_mers_map);
  connector->merr_to_mers_map = nullptr;
}

// Instance threads read these maps and templates without a lock here, so they must have finished
// before this runs. Resetting the pointers and flags lets a later configuration pass build
// everything again.
void ucp_cleanup(void)
{
  map_free(g_message_error_map);
  g_message_error_map = nullptr;
  map_free(g_network_error_map);
  g_network_error_map = nullptr;
  map_free(g_merr_text_map);
  g_merr_text_map = nullptr;
  g_merr_text_read = false;
  for (pbuf_t *&t : g_templates) {
    pbuf_free(t);
    t = nullptr;
  }
  g_templates_built = false;
  delete g_keys;
  g_keys = nullptr;
  scts_db_shutdown();
}

// The connector's own map comes first, and a hit there ends the search; the global map is the
// fallback. The caller sets rsn and merr beforehand, so they serve as defaults for a code without
// an entry.
void ucp_from_network_error(connectorchild_t *cc, int network_error, int *rsn, int *merr)
{
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  if (c != nullptr && map_get_values(c->smpp_nec_to_ucp_map, network_error, rsn, merr))
    return;
  map_get_values(g_network_error_map, network_error, rsn, merr);
}

void ucp_from_message_error(int message_error, int *rsn, int *merr)
{
  map_get_values(g_message_error_map, message_error, rsn, merr);
}

/* ---- report texts ---- */

acision_msgpart_t *acision_msgpart_create2(const char *text, int length, acision_key_t key)
{
  auto *part = static_cast<acision_msgpart_t *>(kjo_calloc(1, sizeof(acision_msgpart_t)));
  if (text != nullptr && length > 0) {
    part->text = static_cast<char *>(kjo_malloc((size_t)length + 1));
    memcpy(part->text, text, (size_t)length);
    part->text[length] = '\0';
  }
  part->key = key;
  return part;
}

acision_msgpart_t *acision_msgpart_create(const char *text, acision_key_t key)
{
  return acision_msgpart_create2(text, text != nullptr ? (int)strlen(text) : 0, key);
}

void acision_msgpart_free(void *arg)
{
  auto *part = static_cast<acision_msgpart_t *>(arg);
  if (part == nullptr)
    return;
  kjo_free(part->text);
  kjo_free(part);
}

int kwmatch(const char *text, int length, const char *keyword)
{
  // The lengths are compared first, which keeps memcmp inside both strings and rejects mere
  // prefixes: "MERRX" does not match "MERR".
  return (int)strlen(keyword) == length && memcmp(text, keyword, (size_t)length) == 0;
}

// Splits a template at its @ markers. Each part holds the text before a marker and the key of that
// marker: "To @MRAD: ok" gives "To " with ACISION_MRAD, then ": ok" with ACISION_NONE. A null text
// gives an empty list, not null.
pbuf_t *acision_parse_msg(const char *text)
{
  static const struct {
    const char *name;
    acision_key_t key;
  } markers[] = {{"MOAD", ACISION_MOAD},   {"MRAD", ACISION_MRAD},   {"MERR", ACISION_MERR}, {"MERS", ACISION_MERS},
                 {"MSCTS", ACISION_MSCTS}, {"MADD4", ACISION_MADD4}, {"MADT2", ACISION_MADT2}};
  pbuf_t *parts = pbuf_create(8, 0, acision_msgpart_free);
  if (text == nullptr)
    return parts;
  const char *pending = text;  // start of the text not yet placed
  const char *p = text;
  while (*p != '\0') {
    if (*p != '@') {
      p++;
      continue;
    }
    // The text part ends before the @, and the marker name starts after it, so the @ itself lands
    // in neither. A template therefore has no way to produce a literal @.
    const char *textend = p;
    const char *mark = ++p;
    // The name runs through capitals and digits as far as it can, so "@MERR5" is read as the
    // unknown name "MERR5", not as MERR followed by 5.
    while (*p != '\0' && ((*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')))
      p++;
    int marklen = (int)(p - mark);
    acision_key_t key = ACISION_NONE;
    for (const auto &m : markers)
      if (kwmatch(mark, marklen, m.name))
        key = m.key;
    // An unknown name is logged and dropped, but the text before it is still kept, as a part
    // without a value.
    if (key == ACISION_NONE)
      xlog(XF_GENERAL + XL_ERROR, "%s: unknown keyword `%.*s'\n", __func__, marklen, mark);
    pbuf_append(parts, acision_msgpart_create2(pending, (int)(textend - pending), key));
    // The character that ended the marker begins the next text.
    pending = p;
  }
  // Text after the last marker becomes a part of its own. Nothing is added when the template ends
  // with a marker or is empty.
  if (p > pending)
    pbuf_append(parts, acision_msgpart_create2(pending, (int)(p - pending), ACISION_NONE));
  return parts;
}

// The returned list is shared and belongs to g_templates, so callers must not free or change it.
// Null means the status is out of range or has no template.
pbuf_t *ucp_get_acision_msg(connectorchild_t *cc, int status)
{
  (void)cc;
  int folded = template_status(status);
  if (folded < 0 || folded >= kStatusSlots)
    return nullptr;
  return g_templates[folded];
}

// Tries the global file, then the connector's file, then the built-in texts. A number found
// nowhere adds nothing: 65535 has no built-in text, so without a file entry the reason in the
// report stays empty.
void append_mers(connectorchild_t *cc, vbuf_t *out, int merr)
{
  if (map_get_string(g_merr_text_map, merr, out))
    return;
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  if (c != nullptr && map_get_string(c->merr_to_mers_map, merr, out))
    return;
  for (const auto &r : kMerrTexts)
    if (r.merr == merr) {
      vbuf_append(out, r.text);
      return;
    }
}

// Builds the report as plain text first and appends it to out as hex in one step at the end. Null
// addresses or a null id are treated as empty strings.
void ucp_format_dlr_amsg(connectorchild_t *cc, vbuf_t *out, const char *sourceaddr, const char *destaddr,
                         const char *messageid, int status, int merr, time_t dscts)
{
  const char *source = sourceaddr != nullptr ? sourceaddr : "";
  const char *dest = destaddr != nullptr ? destaddr : "";
  const char *id = messageid != nullptr ? messageid : "";
  vbuf_t text;
  vbuf_init0(&text);
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  if (c != nullptr && (connector_getflags(c, 1) & CONNF2_ACISIONMODE) != 0) {
    struct tm tm{};
    // Date and time in the report are in the local time zone of the process.
    localtime_r(&dscts, &tm);
    pbuf_t *parts = ucp_get_acision_msg(cc, status);
    // Without a template the values are written as keyword and value pairs, so the report still
    // carries its data.
    if (parts == nullptr) {
      vbuf_append(&text, "MOAD ");
      vbuf_append(&text, source);
      vbuf_append(&text, " MRAD ");
      vbuf_append(&text, dest);
      vbuf_append(&text, " MERR ");
      vbuf_appendint(&text, merr);
      vbuf_append(&text, " MSCTS ");
      vbuf_append(&text, id);
      vbuf_append(&text, " MADD4 ");
      append_date(&text, tm);
      vbuf_append(&text, " MADT2 ");
      append_clock(&text, tm);
    } else {
      for (int i = 0; i < pbuf_size(parts); i++) {
        auto *part = static_cast<acision_msgpart_t *>(pbuf_getat(parts, i));
        // The text goes out before the value, matching how the parser pairs them. It is null when
        // a marker opens the template or directly follows another one.
        if (part->text != nullptr)
          vbuf_append(&text, part->text);
        switch (part->key) {
        case ACISION_MOAD: vbuf_append(&text, source); break;
        case ACISION_MRAD: vbuf_append(&text, dest); break;
        case ACISION_MERR: vbuf_appendint(&text, merr); break;
        case ACISION_MERS: append_mers(cc, &text, merr); break;
        case ACISION_MSCTS: vbuf_append(&text, id); break;
        case ACISION_MADD4: append_date(&text, tm); break;
        case ACISION_MADT2: append_clock(&text, tm); break;
        default: break;
        }
      }
    }
  } else {
    // The plain form uses just the recipient, the id and the status; source address, error and
    // time do not appear in it.
    vbuf_append(&text, "Message for ");
    vbuf_append(&text, dest);
    vbuf_append(&text, ", with identification ");
    vbuf_append(&text, id);
    // Tests the same three statuses that ucp_statusfromyrp turns into DST 1, so text and code
    // agree. Any other status, delivered or failed, counts as final.
    if (status == YRP_STATUS_INPROCESS || status == YRP_STATUS_QUEUED || status == YRP_STATUS_RELAYED)
      vbuf_append(&text, " has been buffered");
    else
      vbuf_append(&text, " reached final status");
  }
  vbuf_appendhex2(out, text.ptr, (int)text.len);
  vbuf_freeptr(&text);
}

/* ---- operation 53 ---- */

int ucp_op_delivery_notification(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  QE *qe = qepdu->qe;
  // The default -1 stands for an absent option. Further down, a message error of 0 is still looked
  // up, while a network error must be above 0.
  int message_error = qe_option_getint(qe, YRP_KEY_MESSAGE_ERROR, -1);
  int network_error = qe_option_getint(qe, YRP_KEY_BUFFEREDSTATUS, -1);
  CCLOG(cc, XL_DEBUG, "message error %d network error %d", message_error, network_error);

  const char *source = qe_option_get(qe, YRP_KEY_SOURCEADDR);
  // Both fields are appended to below or left empty, so old content has to be cleared first.
  vclear(&op->field_adc);
  vclear(&op->field_otoa);
  // In this mode the notification is addressed to the session's user name instead of the message's
  // source address. Without a user name both fields stay empty.
  if ((connector_getflags(c, 1) & CONNF2_ACISIONMODE) != 0) {
    if (ct->username.len > 0) {
      vbuf_appendbuf(&op->field_adc, &ct->username);
      int type = connector_automatictype(vbuf_notnull(&ct->username), (int)ct->username.len);
      vset(&op->field_otoa, ucp_ton2otoa(type));
    }
  } else if (source != nullptr) {
    // A source that connector_automatictype classes as 5 is replaced by "0" in the address field.
    // The report text further down still gets the original source.
    if (connector_automatictype(source, (int)strlen(source)) == 5)
      vbuf_append(&op->field_adc, "0");
    else
      vbuf_append(&op->field_adc, source);
  }
  // The roles are swapped against the original message: its recipient becomes the originator of
  // the notification.
  vset(&op->field_oadc, qe_option_get(qe, YRP_KEY_DESTADDR));
  const char *scts = qe_option_get(qe, YRP_KEY_MESSAGEIDIN);
  vset(&op->field_scts, scts);

  // A missing status is taken as unknown, which leads to DST 2 and the failure defaults below.
  int status = qe_option_getint(qe, YRP_KEY_STATUS, YRP_STATUS_UNKNOWN);
  op->field_dst = ucp_statusfromyrp(status);
  int rsn = 0, merr = 0;
  // Defaults for when no map has an entry: a failed message starts with RSN 108 and MERR 4, a
  // buffered one with 107 and 0, a delivered one with 0 and 0.
  if (op->field_dst == 2) {
    rsn = 108;
    merr = 4;
  } else if (op->field_dst == 1) {
    rsn = 107;
  }
  // Expired and rejected messages get their own default error, while RSN stays at 108. For 65283
  // the built-in text is "VP exceeded".
  if (status == YRP_STATUS_EXPIRED)
    merr = 65283;
  else if (status == YRP_STATUS_REJECTED)
    merr = 65535;
  // A delivered message skips the maps and keeps zero for both codes. The message error is looked
  // up second, so its entry wins over that of the network error: with the built-in rows, network
  // error 1 gives 101 and 101, then message error 69 turns that into 105 and 105.
  if (op->field_dst > 0) {
    if (network_error > 0)
      ucp_from_network_error(cc, network_error, &rsn, &merr);
    if (message_error >= 0)
      ucp_from_message_error(message_error, &rsn, &merr);
    CCLOG(cc, XL_DEBUG, "network error %d message error %d => rsn %d merr %d", network_error, message_error, rsn,
           merr);
  }
  vclear(&op->field_rsn);
  vbuf_appendint0(&op->field_rsn, rsn, 3);

  // The done time, unless it lies before the time stamp of the message.
  // The texts begin with the day, so they are compared as times.
  time_t done = (time_t)qe_option_gettime(qe, YRP_KEY_DONETS, -1);
  // A missing done time falls back to the submit time, and if that is missing too, to the current
  // time.
  if (done < 0)
    done = (time_t)qe_option_gettime(qe, YRP_KEY_SUBMITTS, -1);
  if (done < 0)
    done = xgetsecs2(__func__);
  // Only a time stamp of exactly 12 characters is parsed. For any other, stamp is 0 and the
  // comparison below is skipped.
  time_t stamp = scts != nullptr && strlen(scts) == 12 ? calc_parsetime(scts, PROTOCOL_UCP) : 0;
  vclear(&op->field_dscts);
  // When the done time lies before the time stamp, the stamp's own text is used. Moving done as
  // well makes the report text show the same moment as the field.
  if (stamp > 0 && done < stamp) {
    vbuf_append(&op->field_dscts, scts);
    done = stamp;
  } else {
    calc_prototime(&op->field_dscts, done, PROTOCOL_UCP, nullptr, PROTOTIME_SECONDS);
  }

  // Type 3 marks alphanumeric text, which UCP carries as hex digits; ucp_format_dlr_amsg does that
  // encoding.
  op->field_mt = 3;
  vclear(&op->field_msg);
  // Passes the original status, not the DST, because the templates tell a deleted message from a
  // failed one while DST is 2 for both.
  ucp_format_dlr_amsg(cc, &op->field_msg, source, qe_option_get(qe, YRP_KEY_DESTADDR), scts != nullptr ? scts : "",
                      status, merr, done);
  return 0;
}

} // extern "C"
