/*
 * main.cpp - the entry of quzd. Everything the daemon does lives in
 * quzd.cpp, so that tests can link it.
 */
#include "quzd.h"

int main(int argc, char **argv, char **envp)
{
  quzd_main(argc, argv, envp);
}
