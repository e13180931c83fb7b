/*
 * connectorstate2.cpp - the connector state store as quzclient and
 * quzstat see it: the tools' one connector record keeps no state across
 * runs.
 */
#include "connector.h"

extern "C" {

void connectorstate_load(connector_t *connector)
{
  (void)connector;
}

int connectorstate_save(connector_t *connector)
{
  (void)connector;
  return 0;
}

} // extern "C"
