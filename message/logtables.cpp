/*
 * logtables.cpp - the column lists of the connector-log and filter-log
 * tables, in the order of their SQL columns.
 */
#include "logtables.h"

#include <strings.h>

namespace {

// Describes two log tables as constant data and offers lookups over them. A caller first finds a
// table by name, then passes the result to the column search to get a column's type from its key.
// Both searches walk forward to a terminating row, so each array has to keep its terminator last.
// Nothing is allocated or modified, so returned pointers stay valid for the whole run and must not
// be freed.
constexpr yrp_type_t I = YRP_TYPE_INT;
constexpr yrp_type_t S = YRP_TYPE_STRING;
constexpr yrp_type_t T = YRP_TYPE_TIME;
constexpr yrp_type_t L = YRP_TYPE_INT64;

constexpr yrp_colinfo_t kConnectorLog[] = {
    {YRP_KEY_ACLENTRYWHOID, I}, {YRP_KEY_ACLENTRYWHEREID, I}, {YRP_KEY_CONNECTOR, S},
    {YRP_KEY_DELTIME, I},       {YRP_KEY_DESTADDR, S},        {YRP_KEY_DESTADDRTON, I},
    {YRP_KEY_DESTADDRNPI, I},   {YRP_KEY_ENDMSECS, I},        {YRP_KEY_ENDSECS, I},
    {YRP_KEY_ID, L},            {YRP_KEY_IMSI, S},            {YRP_KEY_INSTANCE, I},
    {YRP_KEY_MESSAGELEN, I},    {YRP_KEY_MESSAGEIDIN, S},     {YRP_KEY_MSGTYPE, I},
    {YRP_KEY_ORIGID, L},        {YRP_KEY_PDUSEQ, I},          {YRP_KEY_PDUSEQMAX, I},
    {YRP_KEY_QPRIORITY, I},     {YRP_KEY_REASON, S},          {YRP_KEY_REMOTEIP, S},
    {YRP_KEY_RETCODE, I},       {YRP_KEY_SCTS, T},            {YRP_KEY_SENDERTS, I},
    {YRP_KEY_SMSCID, S},        {YRP_KEY_SMSCOP, I},          {YRP_KEY_SOURCEADDR, S},
    {YRP_KEY_SOURCEADDRTON, I}, {YRP_KEY_SOURCEADDRNPI, I},   {YRP_KEY_STARTMSECS, I},
    {YRP_KEY_STARTSECS, I},     {YRP_KEY_USERNAME, S},        {YRP_KEY_VLR, S},
    {0, YRP_TYPE_NONE}};
// 33 columns plus the terminator make 34. The check catches an added or lost row but not two
// swapped ones.
static_assert(sizeof kConnectorLog / sizeof kConnectorLog[0] == 34, "33 columns");

// The order differs from the connector log in places: here SENDERTS comes before SCTS, there after
// it. Rows cannot simply be copied across.
constexpr yrp_colinfo_t kFilterLog[] = {
    {YRP_KEY_ACLENTRYWHOID, I}, {YRP_KEY_ACLENTRYWHEREID, I}, {YRP_KEY_CHARCODE, I},
    {YRP_KEY_CONNECTOR, S},     {YRP_KEY_DESTADDR, S},        {YRP_KEY_DLR, I},
    {YRP_KEY_ID, I},            {YRP_KEY_IMSI, S},            {YRP_KEY_INSTANCE, I},
    {YRP_KEY_MESSAGELEN, I},    {YRP_KEY_MSGTYPE, I},         {YRP_KEY_QPRIORITY, I},
    {YRP_KEY_REASON, S},        {YRP_KEY_REMOTEIP, S},        {YRP_KEY_RETCODE, I},
    {YRP_KEY_SENDERTS, I},      {YRP_KEY_SCTS, T},            {YRP_KEY_SMSCOP, I},
    {YRP_KEY_SOURCEADDR, S},    {YRP_KEY_STARTMSECS, I},      {YRP_KEY_STARTSECS, I},
    {YRP_KEY_STATUS, I},        {YRP_KEY_USERNAME, S},        {YRP_KEY_VLR, S},
    {0, YRP_TYPE_NONE}};
static_assert(sizeof kFilterLog / sizeof kFilterLog[0] == 25, "24 columns");

} // namespace

extern "C" {

// The row with a NULL name ends the search in tableinfo_find, so new tables go above it.
const tableinfo_t tableinfo[] = {
    {"CONNECTORLOG", "logid", kConnectorLog},
    {"FILTERLOG", "logid", kFilterLog},
    {nullptr, nullptr, nullptr},
};

// Case is ignored, so "filterlog" finds FILTERLOG. An unknown or NULL name gives NULL, which
// tableinfo_findcol accepts.
const tableinfo_t *tableinfo_find(const char *name)
{
  if (name == nullptr)
    return nullptr;
  for (const tableinfo_t *t = tableinfo; t->name != nullptr; t++)
    if (strcasecmp(t->name, name) == 0)
      return t;
  return nullptr;
}

const yrp_colinfo_t *tableinfo_findcol(const tableinfo_t *info, int key)
{
  // Key 0 marks the end of a column list and so can never name a column. The terminating row of
  // tableinfo must not be passed in, as its column list is NULL; tableinfo_find never returns it.
  if (info == nullptr || key == 0)
    return nullptr;
  for (const yrp_colinfo_t *col = info->dbcols; col->key != 0; col++)
    if (col->key == key)
      return col;
  return nullptr;
}

} // extern "C"
