/*
 * main.cpp - quzlfa: request/response latencies of the PDU logs.
 */
#include "quzlfa.h"

int main(int argc, char **argv)
{
  return quzlfa_main(argc, argv);
}
