/*
 * main.cpp - quzpdu: a connector's PDU log, oldest first, optionally only
 * the sessions of one client.
 */
#include "quzpdu.h"

int main(int argc, char **argv)
{
  return quzpdu_main(argc, argv);
}
