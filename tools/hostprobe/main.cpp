/*
 * main.cpp - hostprobe: where the gateway would deliver mail for a domain.
 */
#include "hostprobe.h"

int main(int argc, char **argv)
{
  return hostprobe_main(argc, argv);
}
