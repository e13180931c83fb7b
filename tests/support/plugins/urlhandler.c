/*
 * urlhandler.c - a URL-handler library that says when it is loaded and
 * unloaded: each load and unload appends "load NAME" or "unload NAME" to
 * the file named by QUZ_URLHANDLER_LOG (when set), so a test can count
 * how often the daemon really loaded it. Built once per NAME.
 */
#include <stdio.h>
#include <stdlib.h>

#ifndef HANDLER_NAME
#define HANDLER_NAME "handler"
#endif

static void note(const char *what)
{
  const char *path = getenv("QUZ_URLHANDLER_LOG");
  if (path == NULL || path[0] == '\0')
    return;
  FILE *f = fopen(path, "a");
  if (f == NULL)
    return;
  fprintf(f, "%s %s\n", what, HANDLER_NAME);
  fclose(f);
}

__attribute__((constructor)) static void loaded(void)
{
  note("load");
}

__attribute__((destructor)) static void unloaded(void)
{
  note("unload");
}

/* The handler's entry point: the request record is left alone. */
void handle_request(void *plugindata)
{
  (void)plugindata;
}
