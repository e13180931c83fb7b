/*
 * yrp_registry.cpp - the keyword registry of the own protocol, the message
 * status names and the names of the protocol's operations.
 *
 * The registry is two tables built once at start-up, before any thread
 * runs, and read without a lock afterwards: an array indexed by key (a key
 * lookup is one index) and an in-memory hash map from the keyword's bytes
 * to the same entry (a keyword lookup is one probe).
 */
#include "yrp.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <tcutil.h>

// Maps option keys to keywords and back, tells which options have special rights, and turns status
// and operation codes into names. yrp_init_options creates both tables and feeds each built-in row
// through yrp_addkeyword, which allocates one entry and files it in the array and the map. The
// lookups then work on that shared pair: text goes through the map first and is read as a number
// if no keyword matches, while a key goes straight to the array. The array owns the entries, and
// yrp_options_shutdown drops both tables so that a later yrp_init_options can build them again.
// Status and operation names come from constant arrays and need no initialisation.
pbuf_t *yrpkwhs = nullptr;
// The values are the bytes of yrp_kwh_t pointers, not entries. The map therefore owns nothing it
// points to, and an entry that leaves the array must leave the map as well.
static TCMAP *yrpkwmap = nullptr;

// The index is the status code itself, so the order must follow the YRP_STATUS_ constants and
// YRP_STATUS_LAST must not exceed 11. yrp_getstatusstr reads by index, and yrp_getstatus searches
// the same array for the way back, so a changed text changes what is accepted as input too.
const char *const yrpstatusstrings[12] = {
    "UNKNOWN", "DELIVERED", "INPROCESS", "FAILED", "DELETED", "EXPIRED",
    "REJECTED", "CANCELED", "QUEUED", "ORPHANED", "RELAYED", "UNKNOWN"};

namespace {

// One row of the built-in table. Rows are only read during yrp_init_options; the lookups work on
// the heap entries made from them.
struct keyword_row {
  // Must be positive, because yrp_addkeyword silently drops a row with a key of 0 or less. Two
  // rows with the same key would leave the later one in force.
  int key;
  // Matched byte for byte by yrp_getkwh, so the case used here is the case callers must use.
  const char *keyword;
  // A bit mask of YRP_KW_ values, or 0 for an option with neither property; it ends up in the
  // entry's system field.
  int flags;
};

// Every keyword of the own protocol with its key and registration flags.
constexpr keyword_row kKeywords[] = {
    {YRP_KEY_ID, "ID", YRP_KW_SYSTEM | YRP_KW_DBCOLUMN},
    {YRP_KEY_SOURCEADDR, "SOURCEADDR", YRP_KW_DBCOLUMN},
    {YRP_KEY_SOURCEADDRTON, "SOURCEADDRTON", YRP_KW_DBCOLUMN},
    {YRP_KEY_SOURCEADDRNPI, "SOURCEADDRNPI", YRP_KW_DBCOLUMN},
    {YRP_KEY_SOURCESUBADDRESS, "SOURCESUBADDRESS", 0},
    {YRP_KEY_SOURCEPORT, "SOURCEPORT", 0},
    {YRP_KEY_DESTADDR, "DESTADDR", 0},
    {YRP_KEY_DESTADDRTON, "DESTADDRTON", 0},
    {YRP_KEY_DESTADDRNPI, "DESTADDRNPI", 0},
    {YRP_KEY_DESTSUBADDRESS, "DESTSUBADDRESS", 0},
    {YRP_KEY_DESTPORT, "DESTPORT", 0},
    {YRP_KEY_UDH, "UDH", 0},
    {YRP_KEY_UDHLEN, "UDHLEN", 0},
    {YRP_KEY_MESSAGE, "MESSAGE", 0},
    {YRP_KEY_MESSAGELEN, "MESSAGELEN", 0},
    {YRP_KEY_VP, "VP", YRP_KW_DBCOLUMN},
    {YRP_KEY_DLR, "DLR", YRP_KW_DBCOLUMN},
    {YRP_KEY_DELTIME, "DELTIME", 0},
    {YRP_KEY_SCTS, "SCTS", 0},
    {YRP_KEY_USERNAME, "USERNAME", YRP_KW_SYSTEM},
    {YRP_KEY_PASSWORD, "PASSWORD", YRP_KW_SYSTEM},
    {YRP_KEY_NEWPASSWORD, "NEWPASSWORD", 0},
    {YRP_KEY_MSGTYPE, "MSGTYPE", YRP_KW_SYSTEM | YRP_KW_DBCOLUMN},
    {YRP_KEY_MSGSUBTYPE, "MSGSUBTYPE", 0},
    {YRP_KEY_MSGCLASS, "MSGCLASS", 0},
    {YRP_KEY_CHARCODE, "CHARCODE", YRP_KW_DBCOLUMN},
    {YRP_KEY_AUTHCODE, "AUTHCODE", 0},
    {YRP_KEY_REPLYPATH, "REPLYPATH", 0},
    {YRP_KEY_PRIORITY, "PRIORITY", 0},
    {YRP_KEY_TARIFFCLASS, "TARIFFCLASS", 0},
    {YRP_KEY_REMOTEIP, "REMOTEIP", YRP_KW_SYSTEM | YRP_KW_DBCOLUMN},
    {YRP_KEY_SYSTEMTYPE, "SYSTEMTYPE", 0},
    {YRP_KEY_SMSCOP, "SMSCOP", 0},
    {YRP_KEY_ROUTE, "ROUTE", YRP_KW_SYSTEM},
    {YRP_KEY_ROUTEDLR, "ROUTEDLR", YRP_KW_SYSTEM},
    {YRP_KEY_RETCODE, "RETCODE", YRP_KW_SYSTEM},
    {YRP_KEY_SERVICETYPE, "SERVICETYPE", 0},
    {YRP_KEY_MESSAGEMODE, "MESSAGEMODE", 0},
    {YRP_KEY_PROTOCOLID, "PROTOCOLID", 0},
    {YRP_KEY_REPLACEIFPRESENT, "REPLACEIFPRESENT", 0},
    {YRP_KEY_USERRESPONSECODE, "USERRESPONSECODE", 0},
    {YRP_KEY_MESSAGESTATE, "MESSAGESTATE", 0},
    {YRP_KEY_LONGMESSAGE, "LONGMESSAGE", 0},
    {YRP_KEY_LONGMODE, "LONGMODE", 0},
    {YRP_KEY_CANCELMODE, "CANCELMODE", 0},
    {YRP_KEY_INTERFACEVERSION, "INTERFACEVERSION", 0},
    {YRP_KEY_CONNECTOR, "CONNECTOR", YRP_KW_SYSTEM | YRP_KW_DBCOLUMN},
    {YRP_KEY_OUTCONNECTOR, "OUTCONNECTOR", YRP_KW_SYSTEM | YRP_KW_DBCOLUMN},
    {YRP_KEY_STATUS, "STATUS", YRP_KW_SYSTEM | YRP_KW_DBCOLUMN},
    {YRP_KEY_SOURCENETWORKTYPE, "SOURCENETWORKTYPE", 0},
    {YRP_KEY_SMSCID, "SMSCID", YRP_KW_SYSTEM | YRP_KW_DBCOLUMN},
    {YRP_KEY_OPSENTEXPIRES, "OPSENTEXPIRES", 0},
    {YRP_KEY_DLREXPIRES, "DLREXPIRES", 0},
    {YRP_KEY_TCPSOURCEPORT, "TCPSOURCEPORT", 0},
    {YRP_KEY_MAPPING, "MAPPING", 0},
    {YRP_KEY_DLRADDRESS, "DLRADDRESS", 0},
    {YRP_KEY_DLRPID, "DLRPID", 0},
    {YRP_KEY_DOMAIN, "DOMAIN", 0},
    {YRP_KEY_CONCATSMSREF, "CONCATSMSREF", 0},
    {YRP_KEY_CONCATSMSSEQ, "CONCATSMSSEQ", 0},
    {YRP_KEY_CONCATSMSMAX, "CONCATSMSMAX", 0},
    {YRP_KEY_REQUIREPREFIX, "REQUIREPREFIX", 0},
    {YRP_KEY_AUTHTON, "AUTHTON", 0},
    {YRP_KEY_AUTHNPI, "AUTHNPI", 0},
    {YRP_KEY_BILLINGID, "BILLINGID", 0},
    {YRP_KEY_SINGLESHOT, "SINGLESHOT", 0},
    {YRP_KEY_DLRID, "DLRID", 0},
    {YRP_KEY_CONNECTORNAME, "CONNECTORNAME", 0},
    {YRP_KEY_STATE, "STATE", YRP_KW_SYSTEM},
    {YRP_KEY_PROTOCOL, "PROTOCOL", YRP_KW_SYSTEM},
    {YRP_KEY_INSTANCES, "INSTANCES", YRP_KW_SYSTEM},
    {YRP_KEY_QUEUESIZE, "QUEUESIZE", YRP_KW_SYSTEM},
    {YRP_KEY_TYPE, "TYPE", YRP_KW_SYSTEM},
    {YRP_KEY_QSTATS1, "QSTATS1", YRP_KW_SYSTEM},
    {YRP_KEY_QSTATS5, "QSTATS5", YRP_KW_SYSTEM},
    {YRP_KEY_QSTATS15, "QSTATS15", YRP_KW_SYSTEM},
    {YRP_KEY_INSTANCE, "INSTANCE", YRP_KW_SYSTEM},
    {YRP_KEY_STARTSECS, "STARTSECS", YRP_KW_SYSTEM | YRP_KW_DBCOLUMN},
    {YRP_KEY_STARTMSECS, "STARTMSECS", YRP_KW_SYSTEM | YRP_KW_DBCOLUMN},
    {YRP_KEY_ENDSECS, "ENDSECS", YRP_KW_SYSTEM | YRP_KW_DBCOLUMN},
    {YRP_KEY_ENDMSECS, "ENDMSECS", YRP_KW_SYSTEM | YRP_KW_DBCOLUMN},
    {YRP_KEY_NOTE, "NOTE", 0},
    {YRP_KEY_CLIENTCONFIG, "CLIENTCONFIG", YRP_KW_SYSTEM},
    {YRP_KEY_COMPANY, "COMPANY", YRP_KW_SYSTEM},
    {YRP_KEY_NAME, "NAME", YRP_KW_SYSTEM},
    {YRP_KEY_PBNAME, "PBNAME", YRP_KW_SYSTEM},
    {YRP_KEY_PBTYPE, "PBTYPE", YRP_KW_SYSTEM},
    {YRP_KEY_REASON, "REASON", 0},
    {YRP_KEY_PBID, "PBID", YRP_KW_SYSTEM},
    {YRP_KEY_ISADMIN, "ISADMIN", YRP_KW_SYSTEM},
    {YRP_KEY_UDHI, "UDHI", 0},
    {YRP_KEY_REPLACEPID, "REPLACEPID", 0},
    {YRP_KEY_LRADDR, "LRADDR", 0},
    {YRP_KEY_LRPID, "LRPID", 0},
    {YRP_KEY_HPLMNADDR, "HPLMNADDR", 0},
    {YRP_KEY_SUBJECT, "SUBJECT", 0},
    {YRP_KEY_DCS, "DCS", 0},
    {YRP_KEY_HEADER, "HEADER", YRP_KW_SYSTEM},
    {YRP_KEY_KEYWORD, "KEYWORD", 0},
    {YRP_KEY_REMOVEPREFIX, "REMOVEPREFIX", 0},
    {YRP_KEY_QPRIORITY, "QPRIORITY", YRP_KW_SYSTEM | YRP_KW_DBCOLUMN},
    {YRP_KEY_XUSERNAME, "XUSERNAME", YRP_KW_SYSTEM},
    {YRP_KEY_MAXINSTANCES, "MAXINSTANCES", 0},
    {YRP_KEY_AVGINSTANCES1, "AVGINSTANCES1", 0},
    {YRP_KEY_MODE, "MODE", 0},
    {YRP_KEY_DBSQL, "DBSQL", 0},
    {YRP_KEY_DBNAME, "DBNAME", 0},
    {YRP_KEY_DBDATA, "DBDATA", 0},
    {YRP_KEY_CREDITS, "CREDITS", 0},
    {YRP_KEY_SOURCEADDRTYPE, "SOURCEADDRTYPE", 0},
    {YRP_KEY_DESTADDRTYPE, "DESTADDRTYPE", YRP_KW_SYSTEM},
    {YRP_KEY_REQUIREPREFIX_SOURCEADDR, "REQUIREPREFIX_SOURCEADDR", 0},
    {YRP_KEY_REMOVEPREFIX_SOURCEADDR, "REMOVEPREFIX_SOURCEADDR", 0},
    {YRP_KEY_PDUSEQ, "PDUSEQ", 0},
    {YRP_KEY_PDUSEQMAX, "PDUSEQMAX", 0},
    {YRP_KEY_ORIGSOURCEADDR, "ORIGSOURCEADDR", YRP_KW_SYSTEM},
    {YRP_KEY_ORIGDESTADDR, "ORIGDESTADDR", YRP_KW_SYSTEM},
    {YRP_KEY_SERVICEDESCRIPTION, "SERVICEDESCRIPTION", 0},
    {YRP_KEY_SENDERTS, "SENDERTS", 0},
    {YRP_KEY_IMSI, "IMSI", 0},
    {YRP_KEY_VLR, "VLR", 0},
    {YRP_KEY_ORIGID, "ORIGID", 0},
    {YRP_KEY_ACLENTRYWHOID, "ACLENTRYWHOID", 0},
    {YRP_KEY_ACLENTRYWHEREID, "ACLENTRYWHEREID", 0},
    {YRP_KEY_PLUGINARG, "PLUGINARG", 0},
    {YRP_KEY_MMSDESTADDR, "MMSDESTADDR", YRP_KW_SYSTEM},
    {YRP_KEY_MSISDN, "MSISDN", 0},
    {YRP_KEY_XPRIORITY, "XPRIORITY", 0},
    {YRP_KEY_TCPSOURCEIP, "TCPSOURCEIP", YRP_KW_SYSTEM},
    {YRP_KEY_SENDERADDRESS, "SENDERADDRESS", 0},
    {YRP_KEY_ORIGIN, "ORIGIN", 0},
    {YRP_KEY_SUBMITTS, "SUBMITTS", 0},
    {YRP_KEY_DONETS, "DONETS", 0},
    {YRP_KEY_MESSAGEID, "MESSAGEID", 0},
    {YRP_KEY_INREPLYTO, "INREPLYTO", 0},
    {YRP_KEY_REFERENCES, "REFERENCES", 0},
    {YRP_KEY_QUOTEDREPLY, "QUOTEDREPLY", YRP_KW_SYSTEM},
    {YRP_KEY_QUOTEDREPLY_SEPARATOR, "QUOTEDREPLY_SEPARATOR", YRP_KW_SYSTEM},
    {YRP_KEY_SERVICETYPEIN, "SERVICETYPEIN", 0},
    {YRP_KEY_SOURCEFULLNAME, "SOURCEFULLNAME", 0},
    {YRP_KEY_CONTENTTYPE, "CONTENTTYPE", 0},
    {YRP_KEY_CONTENTLOCATION, "CONTENTLOCATION", 0},
    {YRP_KEY_DESTFULLNAME, "DESTFULLNAME", 0},
    {YRP_KEY_MESSAGEIDIN, "MESSAGEIDIN", YRP_KW_SYSTEM},
    {YRP_KEY_ARCOR_MOD, "ARCOR_MOD", 0},
    {YRP_KEY_ARCOR_FUNC, "ARCOR_FUNC", 0},
    {YRP_KEY_ARCOR_UNIT, "ARCOR_UNIT", 0},
    {YRP_KEY_SCAADDR, "SCAADDR", YRP_KW_SYSTEM},
    {YRP_KEY_SCAADDRTON, "SCAADDRTON", YRP_KW_SYSTEM},
    {YRP_KEY_SCAADDRNPI, "SCAADDRNPI", YRP_KW_SYSTEM},
    {YRP_KEY_REASONTEXT, "REASONTEXT", 0},
    {YRP_KEY_ITSSESSIONINFO, "ITSSESSIONINFO", 0},
    {YRP_KEY_LASTDLRSECS, "LASTDLRSECS", 0},
    {YRP_KEY_LASTDLRMSECS, "LASTDLRMSECS", 0},
    {YRP_KEY_SMTP_RET, "SMTP_RET", YRP_KW_SYSTEM},
    {YRP_KEY_INSTANCES_INUSE, "INSTANCES_INUSE", YRP_KW_SYSTEM},
    {YRP_KEY_DESTNETWORK, "DESTNETWORK", 0},
    {YRP_KEY_TARIFFNAME, "TARIFFNAME", 0},
    {YRP_KEY_SMPPOPTION, "SMPPOPTION", 0},
    {YRP_KEY_BUFFEREDSTATUS, "BUFFEREDSTATUS", YRP_KW_SYSTEM},
    {YRP_KEY_WAPAPPLICATION, "WAPAPPLICATION", YRP_KW_SYSTEM},
    {YRP_KEY_XSER_EXTRA, "XSER_EXTRA", 0},
    {YRP_KEY_MMS_RELAY_SERVER_ID, "MMS_RELAY_SERVER_ID", 0},
    {YRP_KEY_OPERATOR, "OPERATOR", 0},
    {YRP_KEY_MESSAGE_ERROR, "MESSAGE_ERROR", 0},
    {YRP_KEY_NETWORK_ERROR, "NETWORK_ERROR", 0},
    {YRP_KEY_AUROUTE, "AUROUTE", YRP_KW_SYSTEM},
    {YRP_KEY_AUROUTELIST, "AUROUTELIST", YRP_KW_SYSTEM},
    {YRP_KEY_PROXY, "PROXY", YRP_KW_SYSTEM},
    {YRP_KEY_CHARGE, "CHARGE", YRP_KW_SYSTEM},
    {YRP_KEY_CHARGE_COST, "CHARGE_COST", YRP_KW_SYSTEM},
    {YRP_KEY_CHARGE_PRICE_ID, "CHARGE_PRICE_ID", 0},
    {YRP_KEY_CHARGE_COST_PRICE_ID, "CHARGE_COST_PRICE_ID", 0},
    {YRP_KEY_SMPP_PDU_HEADER, "SMPP_PDU_HEADER", YRP_KW_SYSTEM},
    {YRP_KEY_SMPP_PDU_BODY, "SMPP_PDU_BODY", YRP_KW_SYSTEM},
    {YRP_KEY_MMS, "MMS", 0},
    {YRP_KEY_SMPP_DLR_TEXT, "SMPP_DLR_TEXT", 0},
    {YRP_KEY_CUSTOM_OPTION, "CUSTOM_OPTION", 0},
    {YRP_KEY_CHARGE_RESELLER, "CHARGE_RESELLER", YRP_KW_SYSTEM},
    {YRP_KEY_CHARGE_RESELLER_PRICE_ID, "CHARGE_RESELLER_PRICE_ID", 0},
    {YRP_KEY_SMPP_USSD_SERVICE_OP, "SMPP_USSD_SERVICE_OP", 0},
    {YRP_KEY_MAXQUEUESIZE, "MAXQUEUESIZE", 0},
    {YRP_KEY_MAXQUEUESIZE_SOFT, "MAXQUEUESIZE_SOFT", 0},
    {YRP_KEY_MCC, "MCC", 0},
    {YRP_KEY_MNC, "MNC", 0},
    {YRP_KEY_MSC, "MSC", 0},
    {YRP_KEY_UCP_LRQ, "UCP_LRQ", 0},
    {YRP_KEY_ORIGINAL_UDH, "ORIGINAL_UDH", YRP_KW_SYSTEM},
    {YRP_KEY_ORIGINAL_DCS, "ORIGINAL_DCS", YRP_KW_SYSTEM},
    {YRP_KEY_MESSAGE_NOT_PERSISTED, "MESSAGE_NOT_PERSISTED", 0},
    {YRP_KEY_ROUTESAT, "ROUTESAT", YRP_KW_SYSTEM},
    {YRP_KEY_GROUP, "GROUP", 0},
    {YRP_KEY_DLR_MCC, "DLR_MCC", 0},
    {YRP_KEY_DLR_MNC, "DLR_MNC", 0},
    {YRP_KEY_PART_ID, "PART_ID", 0},
    {YRP_KEY_REMOTEIP_OUT, "REMOTEIP_OUT", YRP_KW_SYSTEM},
    {YRP_KEY_HTTP_HEADERS, "HTTP_HEADERS", 0},
    {YRP_KEY_REMOTEPORT, "REMOTEPORT", YRP_KW_SYSTEM},
    {YRP_KEY_EXTRA_DESTADDR, "EXTRA_DESTADDR", 0},
    {YRP_KEY_IMPERSONATED, "IMPERSONATED", 0},
    {YRP_KEY_ORIGINAL_CHARGE, "ORIGINAL_CHARGE", 0},
    {YRP_KEY_ADDRESS, "ADDRESS", 0},
    {YRP_KEY_ORIGINAL_CHARCODE, "ORIGINAL_CHARCODE", YRP_KW_SYSTEM},
    {YRP_KEY_ORIGINAL_ID, "ORIGINAL_ID", 0},
    {YRP_KEY_ORIGINAL_DLR, "ORIGINAL_DLR", 0},
};

// Destructor handed to pbuf_create for the entry array. It has to match what yrp_addkeyword
// allocates: the entry and its own copy of the keyword.
void free_kwh(void *p)
{
  auto *kwh = static_cast<yrp_kwh_t *>(p);
  if (kwh == nullptr)
    return;
  // The keyword goes first, since its pointer can no longer be read once the entry is freed.
  kjo_free(kwh->keyword);
  kjo_free(kwh);
}

// Reads the number that begins the text (base 0, as strtol does); false on
// overflow of an int. A text without a number reads as 0.
bool leading_number(const char *name, int *out)
{
  // strtol leaves errno alone on success, so an older error would otherwise look like an overflow
  // here.
  errno = 0;
  long v = strtol(name, nullptr, 0);
  // Where long is wider than int, a number such as 3000000000 passes strtol without an error, and
  // the range test is what rejects it. Text after the number is ignored: "12abc" gives 12, "0x10"
  // gives 16 and "010" gives 8.
  if (errno != 0 || v < INT_MIN || v > INT_MAX)
    return false;
  *out = (int)v;
  return true;
}

// The index is the operation code, so a new name must go to the slot of its code; PBCREATE, for
// instance, sits at 20. The null slots, 0 and 15 to 19, keep the later names in place and make
// yrp_opname answer "UNKNOWN".
constexpr const char *kOpNames[] = {
    nullptr,             "LOGON",           "SENDMESSAGE",      "LOGOFF",
    "BEGINBATCH",        "ENDBATCH",        "GETCONNECTORINFO", "REFRESH",
    "GETCONNECTORQUEUE", "GETORPHANS",      "QUERYMESSAGE",     "DELETEMESSAGE",
    "MODIFYMESSAGE",     "KEEPALIVE",       "GETROUTELOG",      nullptr,
    nullptr,             nullptr,           nullptr,            nullptr,
    "PBCREATE",          "PBDELETE",        "PBADD",            "PBUPDATE",
    "PBREMOVE",          "PBLIST",          "REQUESTMESSAGE",   "CONNECTORHOLD",
    "DBREQUEST",         "GETFIRSTMESSAGE", "CONFIRMMESSAGE",   "GETDBINFO",
    "RELOAD",            "MOVEMESSAGE",     "FORCECLOSE",       "RESCHEDULEMESSAGE",
    "GETPLUGININFO",     "GETGROUPINFO",    "GETORVANEINFO"};
// Bounds both name arrays; it is 39 here, which makes 38 the highest operation with a name.
constexpr int kOpCount = (int)(sizeof kOpNames / sizeof kOpNames[0]);

// The response to operation n is stored at index n, although its code is n + 100. Each slot must
// therefore pair with the same slot of kOpNames, gaps included.
constexpr const char *kRespNames[] = {
    nullptr,                  "LOGON_RESP",           "SENDMESSAGE_RESP",      "LOGOFF_RESP",
    "BEGINBATCH_RESP",        "ENDBATCH_RESP",        "GETCONNECTORINFO_RESP", "REFRESH_RESP",
    "GETCONNECTORQUEUE_RESP", "GETORPHANS_RESP",      "QUERYMESSAGE_RESP",     "DELETEMESSAGE_RESP",
    "MODIFYMESSAGE_RESP",     "KEEPALIVE_RESP",       "GETROUTELOG_RESP",      nullptr,
    nullptr,                  nullptr,                nullptr,                 nullptr,
    "PBCREATE_RESP",          "PBDELETE_RESP",        "PBADD_RESP",            "PBUPDATE_RESP",
    "PBREMOVE_RESP",          "PBLIST_RESP",          "REQUESTMESSAGE_RESP",   "CONNECTORHOLD_RESP",
    "DBREQUEST_RESP",         "GETFIRSTMESSAGE_RESP", "CONFIRMMESSAGE_RESP",   "GETDBINFO_RESP",
    "RELOAD_RESP",            "MOVEMESSAGE_RESP",     "FORCECLOSE_RESP",       "RESCHEDULEMESSAGE_RESP",
    "GETPLUGININFO_RESP",     "GETGROUPINFO_RESP",    "GETORVANEINFO_RESP"};
// Equal sizes mean equally many slots, which is what allows kOpCount to bound kRespNames as well.
// It does not check that the names at one index belong together.
static_assert(sizeof kRespNames == sizeof kOpNames);

} // namespace

// Registers a keyword or replaces the one held by the key. The text is copied, so the caller keeps
// its own string.
void yrp_addkeyword(int key, const char *keyword, int flags)
{
  // Both tables must exist by now, so a call before yrp_init_options or after yrp_options_shutdown
  // has no effect and reports nothing.
  if (yrpkwhs == nullptr || yrpkwmap == nullptr || key <= 0 || keyword == nullptr)
    return;
  // A replaced entry must not stay reachable by its keyword.
  auto *old = static_cast<yrp_kwh_t *>(pbuf_getat(yrpkwhs, key));
  // This has to happen before the new entry takes the slot, while the old entry's keyword is still
  // at hand to remove it by.
  if (old != nullptr)
    tcmapout(yrpkwmap, old->keyword, (int)strlen(old->keyword));
  auto *kwh = static_cast<yrp_kwh_t *>(kjo_malloc(sizeof(yrp_kwh_t)));
  kwh->key = key;
  // A private copy is needed because free_kwh frees the keyword together with the entry, which a
  // string literal from the table would not survive.
  kwh->keyword = xstrdup(keyword);
  // Despite its name, the field holds the whole flag mask, so it must be tested bit by bit: a
  // column-only option is nonzero here without being a system option.
  kwh->system = flags;
  pbuf_putat(yrpkwhs, key, kwh);
  // The map copies the pointer's own bytes, hence the address of the local variable. The key
  // length leaves out the terminating NUL, and yrp_getkwh must measure names the same way. If
  // another key already uses this keyword, the map now leads to the new entry, while the older one
  // can still be found by its key.
  tcmapput(yrpkwmap, kwh->keyword, (int)strlen(kwh->keyword), &kwh, sizeof kwh);
}

void yrp_init_options(void)
{
  // A repeated call keeps the existing tables, including keywords added since the first one.
  if (yrpkwhs != nullptr)
    return;
  yrpkwhs = pbuf_create(230, 4, free_kwh);
  // Both tables have to be created before the loop, or yrp_addkeyword would turn down every row.
  yrpkwmap = tcmapnew();
  for (const keyword_row &row : kKeywords)
    yrp_addkeyword(row.key, row.keyword, row.flags);
}

void yrp_options_shutdown(void)
{
  // Frees the entries, so pointers obtained from the lookups, keyword texts included, must not be
  // used afterwards.
  pbuf_free(yrpkwhs);
  yrpkwhs = nullptr;
  if (yrpkwmap != nullptr) {
    // The map holds only copies of pointers, so emptying it does not touch the entries that have
    // just been freed.
    tcmapclear(yrpkwmap);
    tcmapdel(yrpkwmap);
    // With both globals null again, yrp_addkeyword refuses work and yrp_init_options starts
    // afresh.
    yrpkwmap = nullptr;
  }
}

yrp_kwh_t *yrp_getkwhfromkey(int key)
{
  return static_cast<yrp_kwh_t *>(pbuf_getat(yrpkwhs, key));
}

// The text belongs to the registry entry and must not be freed or changed by the caller; null
// means that the key has no entry.
const char *yrp_getkeyword(int key)
{
  yrp_kwh_t *kwh = yrp_getkwhfromkey(key);
  return kwh != nullptr ? kwh->keyword : nullptr;
}

// Gives a printable name even for an unregistered key, provided the caller supplies a buffer of at
// least YRP_KEYWORD_BUFSIZE bytes. Use the return value rather than the buffer's address: for a
// known key it is the registry's own string, and the buffer only receives a copy.
const char *yrp_getkeyword2(int key, char *buf)
{
  const char *kw = yrp_getkeyword(key);
  if (kw != nullptr) {
    if (buf != nullptr)
      snprintf(buf, YRP_KEYWORD_BUFSIZE, "%s", kw);
    return kw;
  }
  // Without a buffer there is nowhere to write the number, so an unregistered key gives null.
  if (buf == nullptr)
    return nullptr;
  // An unregistered key 500 becomes "0x1f4". yrp_getkey reads that form back to 500, because
  // leading_number accepts the 0x prefix.
  snprintf(buf, YRP_KEYWORD_BUFSIZE, "0x%x", (unsigned)key);
  return buf;
}

// Finds an entry by keyword or by a key written as a number. The keyword is tried first, so a
// registered name made of digits would win over the key of that number.
yrp_kwh_t *yrp_getkwh(const char *name)
{
  if (name == nullptr)
    return nullptr;
  if (yrpkwmap != nullptr) {
    int size = 0;
    const void *v = tcmapget(yrpkwmap, name, (int)strlen(name), &size);
    // The size test makes sure that the value really is one stored pointer before its bytes are
    // taken as such.
    if (v != nullptr && size == (int)sizeof(yrp_kwh_t *)) {
      yrp_kwh_t *kwh;
      // Copied out bytewise because the map returns plain bytes, with no typed pointer object
      // behind them.
      memcpy(&kwh, v, sizeof kwh);
      return kwh;
    }
  }
  int key;
  // A word that is no keyword, such as "vp" in lower case, reads as 0. yrp_addkeyword never fills
  // slot 0, so the word finds no entry.
  if (!leading_number(name, &key))
    return nullptr;
  return yrp_getkwhfromkey(key);
}

// Turns a name into a key even when the key is not registered: "500" gives 500 with or without an
// entry. An unknown word gives 0 and a number too large for an int gives -1, so callers that need
// a real option must check for a positive result.
int yrp_getkey(const char *name)
{
  yrp_kwh_t *kwh = yrp_getkwh(name);
  if (kwh != nullptr)
    return kwh->key;
  int key;
  return leading_number(name, &key) ? key : -1;
}

int yrp_option_key_get(const char *name)
{
  return yrp_getkey(name);
}

// A null entry, meaning an unregistered option, counts as not being a system option.
int yrp_issystemkwh(const yrp_kwh_t *kwh)
{
  return kwh != nullptr && (kwh->system & YRP_KW_SYSTEM) ? 1 : 0;
}

int yrp_isdbcolumnkwh(const yrp_kwh_t *kwh)
{
  return kwh != nullptr && (kwh->system & YRP_KW_DBCOLUMN) ? 1 : 0;
}

// Unregistered options and those without the system flag are settable; system options are refused
// apart from the few listed below. mime_setoption does not ask this function but keeps its own
// exceptions, ROUTE and MSGTYPE, so a change here does not alter what a mail header may set.
int yrp_is_user_settable(const yrp_kwh_t *kwh)
{
  if (kwh == nullptr || !(kwh->system & YRP_KW_SYSTEM))
    return 1;
  switch (kwh->key) {
  // These keys carry YRP_KW_SYSTEM in the table and are still open to users. ROUTE gives 1, for
  // example, while ROUTEDLR falls to the default and gives 0.
  case YRP_KEY_ROUTE:
  case YRP_KEY_XUSERNAME:
  case YRP_KEY_CHARGE:
  case YRP_KEY_CHARGE_COST:
  case YRP_KEY_CHARGE_RESELLER:
    return 1;
  default:
    return 0;
  }
}

const char *yrp_getstatusstr(int status)
{
  // The range test guards the array access, so any int may be passed, including a number that
  // yrp_getstatus handed through.
  if (status >= YRP_STATUS_FIRST && status <= YRP_STATUS_LAST)
    return yrpstatusstrings[status];
  return "UNKNOWN";
}

// Accepts a status as a decimal number or as a name in any case. Null gives YRP_STATUS_UNKNOWN,
// but text that matches nothing gives YRP_STATUS_NOT_SET, so a caller can tell the two apart.
int yrp_getstatus(const char *text)
{
  if (text == nullptr)
    return YRP_STATUS_UNKNOWN;
  if (*text != '\0') {
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    // Only a text that is a number to its very end counts: "3" returns 3, while "3x" goes on to
    // the name search. The number is not checked against the known statuses.
    if (end != text && *end == '\0')
      return (int)v;
  }
  // The first match wins, which matters because "UNKNOWN" stands in the array twice.
  for (int i = YRP_STATUS_FIRST; i <= YRP_STATUS_LAST; i++)
    if (strcasecmp(text, yrpstatusstrings[i]) == 0)
      return i;
  return YRP_STATUS_NOT_SET;
}

// Names an operation or its response for display. The result is a constant string and never null,
// so it can be printed directly.
const char *yrp_opname(int op)
{
  // The bounds are tested before the array is read. A gap such as 15 fails here, fails the next
  // test as well because it is not above 100, and ends as "UNKNOWN".
  if (op > 0 && op < kOpCount && kOpNames[op] != nullptr)
    return kOpNames[op];
  // Code 120 becomes index 20 and gives "PBCREATE_RESP". The highest named response is 138; 139
  // would be index 39, which is past the end and gives "UNKNOWN".
  if (op > 100 && op - 100 < kOpCount && kRespNames[op - 100] != nullptr)
    return kRespNames[op - 100];
  return "UNKNOWN";
}

void dumpstats(void)
{
}
