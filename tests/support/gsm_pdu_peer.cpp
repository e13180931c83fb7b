/*
 * Asks a node script about SMS PDUs and turns its answers into C++ values. Requests are written as
 * JSON lines, run() hands them to one node process in a single batch, and the output lines are
 * picked apart by text search rather than by a JSON parser. node_pdu_parse() gives one record per
 * output line, node_pdu_deliver() reads the first line alone. A failing process is reported
 * through gtest expectations that do not stop the test, so callers should check the size of a
 * result before indexing it.
 */
#include "gsm_pdu_peer.h"

#include <gtest/gtest.h>

#include <sstream>

#include "node_peer.h"
#include "subprocess.h"

namespace quztest {

namespace {

std::string script(const std::string &source_dir)
{
  return node_package_script(source_dir, "gsm_pdu.js", "node-pdu");
}

std::string json_quote(const std::string &text)
{
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += (char)c;
    }
  }
  return out + "\"";
}

// Handles what four hex digits can hold: 0x20AC comes out as the three bytes E2 82 AC.
void append_utf8(std::string &out, unsigned cp)
{
  if (cp < 0x80) {
    out += (char)cp;
  } else if (cp < 0x800) {
    out += (char)(0xC0 | (cp >> 6));
    out += (char)(0x80 | (cp & 0x3F));
  } else {
    out += (char)(0xE0 | (cp >> 12));
    out += (char)(0x80 | ((cp >> 6) & 0x3F));
    out += (char)(0x80 | (cp & 0x3F));
  }
}

// The value of "key" in one line of JSON: a string (unescaped), a number
// or a literal as text; "" when absent or null.
std::string value(const std::string &line, const std::string &key)
{
  // The match needs the colon right behind the quoted key, and the first match in the line wins.
  size_t at = line.find("\"" + key + "\":");
  if (at == std::string::npos)
    return "";
  // The 3 covers the two quotes and the colon.
  size_t p = at + key.size() + 3;
  if (p >= line.size())
    return "";
  if (line[p] != '"') {
    size_t end = line.find_first_of(",}", p);
    std::string v = line.substr(p, end == std::string::npos ? std::string::npos : end - p);
    return v == "null" ? "" : v;
  }
  std::string out;
  for (p++; p < line.size() && line[p] != '"'; p++) {
    if (line[p] != '\\') {
      out += line[p];
      continue;
    }
    char e = line[++p];
    switch (e) {
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': {
      // The four digits follow the 'u'; p ends on the last of them and the loop's own step moves
      // past it.
      unsigned cp = (unsigned)strtoul(line.substr(p + 1, 4).c_str(), nullptr, 16);
      p += 4;
      append_utf8(out, cp);
      break;
    }
    default: out += e;
    }
  }
  return out;
}

// -1 for an absent or null key, the same as the defaults in PduInfo.
int number(const std::string &line, const std::string &key)
{
  std::string v = value(line, key);
  return v.empty() ? -1 : atoi(v.c_str());
}

std::vector<std::string> run(const std::string &source_dir, const std::string &input)
{
  ProcResult r = run_process({"node", script(source_dir)}, input, 120);
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

} // namespace

std::vector<PduInfo> node_pdu_parse(const std::string &source_dir, const std::vector<std::string> &pdus)
{
  std::string input;
  for (const std::string &p : pdus)
    input += "{\"parse\":" + json_quote(p) + "}\n";
  std::vector<PduInfo> out;
  for (const std::string &line : run(source_dir, input)) {
    PduInfo i;
    i.ok = value(line, "ok") == "true";
    i.error = value(line, "error");
    i.kind = value(line, "kind");
    i.address = value(line, "address");
    i.ton = number(line, "ton");
    i.dcs = number(line, "dcs");
    i.text = value(line, "text");
    i.sca = value(line, "sca");
    size_t c = line.find("\"concat\":{");
    if (c != std::string::npos) {
      // Searching from the concat object onwards keeps a key of the same name earlier in the line
      // from being taken.
      std::string sub = line.substr(c);
      i.concat_ref = number(sub, "ref");
      i.segments = number(sub, "segments");
      i.current = number(sub, "current");
    }
    out.push_back(i);
  }
  EXPECT_EQ(out.size(), pdus.size());
  return out;
}

std::vector<std::string> node_pdu_deliver(const std::string &source_dir, const std::string &from,
                                          const std::string &text)
{
  std::vector<std::string> lines = run(
      source_dir, "{\"deliver\":{\"from\":" + json_quote(from) + ",\"text\":" + json_quote(text) + "}}\n");
  std::vector<std::string> pdus;
  if (lines.empty())
    return pdus;
  const std::string &line = lines[0];
  size_t p = line.find("\"pdus\":[");
  if (p == std::string::npos) {
    ADD_FAILURE() << line;
    return pdus;
  }
  // 8 is the length of the searched text including the bracket, so p stands on the first quote;
  // the closing bracket ends the loop.
  for (p += 8; p < line.size() && line[p] == '"';) {
    size_t end = line.find('"', p + 1);
    pdus.push_back(line.substr(p + 1, end - p - 1));
    p = end + 1;
    if (p < line.size() && line[p] == ',')
      p++;
  }
  return pdus;
}

} // namespace quztest
