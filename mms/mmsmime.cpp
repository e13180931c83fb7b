/*
 * mmsmime.cpp - the binary MMS body of a queue entry built from the parts
 * of a parsed MIME entity (a mail, the content of an MM7 or PAP request).
 *
 * Leaves are written in tree order; a multipart/alternative gives only
 * its first choice, other multiparts all their parts, and leaves without
 * content are left out. The part count in front of the body is the
 * number of parts actually written, so a reader never looks for a part
 * that is not there. Parts without a name get one that is unique within
 * the message, and parts without a usable type get one from the
 * extension of their name.
 */
#include "mms.h"
#include "mms_util.h"
#include "queuetype.h"
#include "wsp.h"
#include "xlog.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

/* Numbers for generated part names; one message takes consecutive ones,
 * so its parts never share a name. */
std::atomic<uint32_t> part_number{0x5a17c0de};

bool equal_nocase(const char *a, const char *b)
{
  return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

/* The extension a generated name gets for a content type. */
std::string extension_of(const char *type)
{
  if (type == nullptr || type[0] == '\0' || equal_nocase(type, "text/plain"))
    return "txt";
  const char *slash = strchr(type, '/');
  if (slash == nullptr || slash[1] == '\0')
    return "txt";
  return slash + 1;
}

/* The media type the extension of a name stands for, or NULL. */
const char *type_of_name(const std::string &name)
{
  static const struct {
    const char *ext;
    const char *type;
  } known[] = {
      {"html", "text/html"},   {"txt", "text/plain"},  {"gif", "image/gif"},
      {"jpg", "image/jpeg"},   {"jpeg", "image/jpeg"}, {"png", "image/png"},
      {"bmp", "image/vnd.wap.wbmp"}, {"amr", "audio/amr"}, {"3gp", "video/3gp"},
      {"smil", "application/smil"},
  };
  size_t dot = name.rfind('.');
  if (dot == std::string::npos)
    return nullptr;
  std::string ext = name.substr(dot + 1);
  for (const auto &k : known)
    if (strcasecmp(ext.c_str(), k.ext) == 0)
      return k.type;
  return nullptr;
}

/* Writes one leaf; 1 when written, 0 when left out. */
int append_leaf(const mimepart_t *part, vbuf_t *body)
{
  if (vbuf_length(part->body) == 0)
    return 0;
  std::string name;
  if (part->name != nullptr && part->name[0] != '\0') {
    name = part->name;
  } else {
    char head[32];
    snprintf(head, sizeof head, "part-%08x.", (unsigned)part_number.fetch_add(1));
    name = head + extension_of(part->content_type);
  }
  const char *type = part->content_type;
  if (type == nullptr || type[0] == '\0' || equal_nocase(type, "application/octet-stream"))
    type = type_of_name(name);
  if (type == nullptr)
    type = "text/plain";
  xlog(XF_GENERAL + XL_DEBUG2, "appendmmspart: part %s of type %s, %d bytes\n", name.c_str(), type,
       vbuf_length(part->body));
  mms_append_part(body, vbuf_tostring(part->body), vbuf_length(part->body), name.c_str(), type);
  return 1;
}

} // namespace

extern "C" {

int appendmmspart(const mimepart_t *part, vbuf_t *body)
{
  if (part == nullptr || body == nullptr)
    return 0;
  if (part->parts == nullptr)
    return append_leaf(part, body);
  const int n = pbuf_size(part->parts);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: Part has type %s, recursing %d subparts.\n", __func__,
       part->content_type != nullptr ? part->content_type : "", n);
  int written = 0;
  if (equal_nocase(part->content_type, "multipart/alternative")) {
    if (n > 0)
      written = appendmmspart(static_cast<const mimepart_t *>(pbuf_getat(part->parts, 0)), body);
  } else {
    for (int i = 0; i < n; i++)
      written += appendmmspart(static_cast<const mimepart_t *>(pbuf_getat(part->parts, i)), body);
  }
  xlog(XF_GENERAL + XL_DEBUG2, "%s: Part type %s done.\n", __func__,
       part->content_type != nullptr ? part->content_type : "");
  return written;
}

int mms_encodebody(const pbuf_t *parts, QE *qe)
{
  if (qe == nullptr)
    return 0;
  const mimepart_t *smil = mime_findsmil(parts);
  vbuf_t field;
  vbuf_init0(&field);
  if (smil != nullptr)
    mms_append_contenttype(&field, "application/vnd.wap.multipart.related", "application/smil",
                           smil->name != nullptr ? smil->name : smil->id);
  else
    mms_append_contenttype(&field, "application/vnd.wap.multipart.mixed", nullptr, nullptr);
  // One Content-Type field: an earlier one would contradict the new body.
  mms_qe_drop_header(qe, MMS_FIELD_CONTENT_TYPE);
  qe_option_add2(qe, YRP_KEY_HEADER, vbuf_notnull(&field), vbuf_length(&field));
  vbuf_freeptr(&field);

  vbuf_t parts_out;
  vbuf_init0(&parts_out);
  int written = 0;
  for (int i = 0; i < pbuf_size(parts); i++)
    written += appendmmspart(static_cast<const mimepart_t *>(pbuf_getat(parts, i)), &parts_out);
  vbuf_t body;
  vbuf_init0(&body);
  wap_encode_uintvar_integer(&body, (unsigned long)written);
  vbuf_appendbuf(&body, &parts_out);
  xlog(XF_GENERAL + XL_DEBUG, "%s: %d parts at %p, smil=%s\n", __func__, written, static_cast<const void *>(parts),
       smil != nullptr && smil->name != nullptr ? smil->name : "<none>");
  qe_option_replace2(qe, YRP_KEY_MESSAGE, vbuf_notnull(&body), vbuf_length(&body));
  vbuf_freeptr(&body);
  vbuf_freeptr(&parts_out);
  return written;
}

void mms_qe_drop_header(QE *qe, int field)
{
  if (qe == nullptr)
    return;
  struct Drop {
    static void visit(yrp_option_t *o, void *arg)
    {
      int len = 0;
      const char *v = yrp_option_get2(o, &len);
      if (len > 0 && ((unsigned char)v[0] & 0x7F) == *static_cast<int *>(arg))
        yrp_option_setdeleted(o, 1);
    }
  };
  qe_foreach_keyed_option(qe, YRP_KEY_HEADER, Drop::visit, &field);
}

} // extern "C"
