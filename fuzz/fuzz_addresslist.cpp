/*
 * fuzz_addresslist.cpp - black and white address-list files from arbitrary
 * bytes: the file is read as both kinds of list, and every line's address
 * part is looked up again for both address types. A lookup gives one of
 * the four actions.
 */
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "acl.h"
#include "xlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const std::string path = "/tmp/fuzz_addresslist." + std::to_string(getpid());
  static const bool ready = [] {
    xloglevel = -1; // the reader logs every entry and every refusal
    return true;
  }();
  (void)ready;

  FILE *fp = fopen(path.c_str(), "wb");
  if (fp == nullptr)
    return 0;
  fwrite(data, 1, size, fp);
  fclose(fp);
  acl_t *lists[2] = {acl_load(path.c_str(), ACL_TYPE_BLACK), acl_load(path.c_str(), ACL_TYPE_WHITE)};
  std::string all(reinterpret_cast<const char *>(data), size);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos)
      end = all.size();
    std::string line = all.substr(pos, end - pos);
    std::string address = line.substr(0, line.find('\t'));
    for (acl_t *acl : lists)
      for (int type : {ACL_USER_SOURCEADDR, ACL_USER_DESTADDR}) {
        acl_action_t a = xacl_get(acl, address.c_str(), type);
        if (a < ACL_ACCESS_NONE || a > ACL_ACCESS_REJECT)
          __builtin_trap();
      }
    pos = end + 1;
  }
  acl_destroy(lists[0]);
  acl_destroy(lists[1]);
  unlink(path.c_str());
  return 0;
}
