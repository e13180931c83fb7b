/*
 * accessuser_private.h - the user, login and credit modules' shared
 * header lives beside them in server/access/; this name stays for the code
 * that includes it by its old path.
 */
#include "access/accessuser_private.h"
