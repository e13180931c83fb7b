/*
 * pending.cpp - temporary definitions of daemon state that other modules
 * already read. Each holds its initial value and goes away when the
 * daemon entry lands.
 */
#include "quzd.h"

int64_t seqno_start = -1;

int yes_entered = 0;
