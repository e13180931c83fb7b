/*
 * main.cpp - quzsink: a test peer for the gateway's outgoing connectors.
 */
#include "quzsink.h"

int main(int argc, char **argv)
{
  return quzsink_main(argc, argv);
}
