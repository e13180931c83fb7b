/*
 * mapping.cpp - character mappings: byte-sequence replacement tables read
 * from a file, one for received text (IN) and one for text to send (OUT).
 *
 * The file holds sections "IN <" ... ">" and "OUT <" ... ">"; each line
 * inside is two words, the bytes to find and the bytes to put, written as
 * comma-separated items that are either two hexadecimal digits or a text
 * in double quotes. Entries are tried in file order, not longest first: an
 * earlier entry hides a later one with the same start. A loaded mapping is
 * never changed, so it is shared without a lock.
 */
#include "textrules.h"
#include "dynconf3.h"
#include "matcher.h"
#include "xlog.h"
#include "xstring.h"

#include <cstring>

namespace {

void entry_free(void *p)
{
  auto *e = static_cast<mappingentry_t *>(p);
  if (e == nullptr)
    return;
  vbuf_freeptr(&e->in);
  vbuf_freeptr(&e->out);
  kjo_free(e);
}

/* Decodes one word into out. Items are separated by commas; a quoted item
 * ends the word (what follows its closing quote is ignored). Returns false
 * for anything else than two hexadecimal digits or a closed quote; only a
 * two-character item with a non-hex digit is worth a message. */
bool mapping_parse(const char *word, vbuf_t *out)
{
  const char *p = word;
  for (;;) {
    if (*p == '"') {
      const char *end = strchr(p + 1, '"');
      if (end == nullptr)
        return false;
      vbuf_append2(out, p + 1, (int)(end - p - 1));
      return true;
    }
    if (p[0] == '\0' || p[1] == '\0' || (p[2] != '\0' && p[2] != ','))
      return false;
    int hi = index_hex[(unsigned char)p[0]], lo = index_hex[(unsigned char)p[1]];
    if (hi < 0 || lo < 0) {
      xlog(XF_GENERAL + XL_ERROR, "%s: Invalid hex value: `%.2s' in a mapping file.\n", __func__, p);
      return false;
    }
    vbuf_appendbyte(out, (char)(hi * 16 + lo));
    if (p[2] == '\0')
      return true;
    p += 3;
  }
}

/* The state of one loading pass. */
struct loader {
  const char *filename;
  mapping_t *mapping;
  regexp_matcher_t matcher;
  pbuf_t *section = nullptr; /* entries of the open section */
  mappingtype_t dir = MAPPINGTYPE_NONE;
  bool failed = false;
};

int load_line(void *arg, vbuf_t *line, int row)
{
  auto *ld = static_cast<loader *>(arg);
  const char *text = vbuf_notnull(line);
  int rc = matcher_match(&ld->matcher, text);
  const char *w1 = matcher_result(&ld->matcher, 1);
  const char *w2 = matcher_result(&ld->matcher, 2);
  bool ok = false;
  if (ld->section == nullptr) {
    if (rc >= 3 && strcmp(w2, "<") == 0 &&
        (strcmp(w1, "IN") == 0 || strcmp(w1, "OUT") == 0)) {
      ld->dir = strcmp(w1, "IN") == 0 ? MAPPINGTYPE_IN : MAPPINGTYPE_OUT;
      ld->section = pbuf_create(8, 0, entry_free);
      ok = true;
    }
  } else if (rc > 0 && rc < 3 && text[0] == '>') {
    pbuf_t **slot = ld->dir == MAPPINGTYPE_IN ? &ld->mapping->in : &ld->mapping->out;
    pbuf_free(*slot); // a later section of a direction replaces an earlier one
    *slot = ld->section;
    ld->section = nullptr;
    ok = true;
  } else if (rc >= 3) {
    auto *e = static_cast<mappingentry_t *>(kjo_calloc(1, sizeof(mappingentry_t)));
    vbuf_init0(&e->in);
    vbuf_init0(&e->out);
    if (mapping_parse(w1, &e->in) && vbuf_length(&e->in) > 0 && mapping_parse(w2, &e->out)) {
      pbuf_append(ld->section, e);
      ok = true;
    } else {
      entry_free(e);
    }
  }
  if (!ok) {
    xlog(XF_GENERAL + XL_WARNING, "%s: syntax error on line %d in mapping file `%s'\n", __func__,
         row, ld->filename);
    ld->failed = true;
    return -1;
  }
  return 0;
}

} // namespace

extern "C" {

mapping_t *mapping_load(const char *filename)
{
  if (filename == nullptr)
    return nullptr;
  xlog(XF_GENERAL + XL_DEBUG, "%s: file=%s\n", __func__, filename);
  loader ld;
  ld.filename = filename;
  ld.mapping = static_cast<mapping_t *>(kjo_calloc(1, sizeof(mapping_t)));
  if (matcher_init(&ld.matcher, REGEXP_MATCHER_MAPPING_ENTRY) != 0) {
    matcher_destroy(&ld.matcher);
    mapping_free(ld.mapping);
    return nullptr;
  }
  config_reader_t reader;
  config_reader_init_with_row(&reader, load_line, 0);
  int rc = config_reader_read(&reader, filename, &ld);
  matcher_destroy(&ld.matcher);
  if (rc == 0 && ld.section != nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: File `%s' seems to be missing a final '>'\n", __func__,
         filename);
    rc = -1;
  } else if (rc != 0 && !ld.failed) {
    // The reader only notes a missing file at DEBUG; a configured mapping
    // that cannot be read is an error the operator must see.
    xlog(XF_GENERAL + XL_ERROR, "%s: cannot read mapping file `%s'\n", __func__, filename);
  }
  pbuf_free(ld.section);
  if (rc != 0) {
    mapping_free(ld.mapping);
    return nullptr;
  }
  return ld.mapping;
}

int mapping_apply(const mapping_t *m, mappingtype_t dir, const vbuf_t *src, vbuf_t *dest)
{
  if (m == nullptr || src == nullptr || dest == nullptr)
    return -1;
  const pbuf_t *entries = dir == MAPPINGTYPE_IN ? m->in : dir == MAPPINGTYPE_OUT ? m->out : nullptr;
  int n = pbuf_size(entries);
  if (n == 0)
    return -1;
  const unsigned start = dest->len;
  const char *text = src->ptr != nullptr ? src->ptr : "";
  const unsigned len = src->len;
  bool changed = false;
  unsigned pos = 0;
  while (pos < len) {
    const mappingentry_t *hit = nullptr;
    for (int i = 0; i < n && hit == nullptr; i++) {
      auto *e = static_cast<const mappingentry_t *>(pbuf_getat(entries, i));
      if (e->in.len <= len - pos && memcmp(text + pos, e->in.ptr, e->in.len) == 0)
        hit = e;
    }
    if (hit != nullptr) {
      vbuf_appendbuf(dest, &hit->out);
      pos += hit->in.len;
      changed = true;
    } else {
      vbuf_appendbyte(dest, text[pos]);
      pos++;
    }
  }
  if (changed)
    xlog(XF_GENERAL + XL_DEBUG, "%s: Changed `%.*s' to `%.*s'\n", __func__, (int)len, text,
         (int)(dest->len - start), dest->ptr + start);
  return (int)(dest->len - start);
}

void mapping_free(mapping_t *m)
{
  if (m == nullptr)
    return;
  pbuf_free(m->in);
  pbuf_free(m->out);
  kjo_free(m);
}

} // extern "C"
