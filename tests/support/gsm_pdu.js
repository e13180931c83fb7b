// Reads and builds SMS PDUs in the hex form of GSM modems with the npm
// package "node-pdu", as an independent peer of QUZ's TPDU codec.
//
// Reads one JSON request per line on standard input and writes one JSON
// answer per line:
//   {"parse": "HEX"}  ->  {"ok": true, "kind": "submit"|"deliver", "address": "...",
//                         "ton": N, "dcs": N, "text": "...", "sca": "...",
//                         "concat": {"ref": N, "segments": N, "current": N} | null}
//                     or {"ok": false, "error": "..."}
//   {"deliver": {"from": "...", "text": "..."}}  ->  {"pdus": ["HEX", ...]}
//     (SMS-DELIVER PDUs with an empty service-centre address, one per
//      part; an alphanumeric sender is written as TON 5)
'use strict';
const readline = require('readline');
const pdu = require('node-pdu');

function describe(hex) {
  const p = pdu.parse(hex);
  const kind = p instanceof pdu.Submit ? 'submit' : p instanceof pdu.Deliver ? 'deliver' : 'report';
  const parts = p.getParts ? p.getParts() : [];
  const header = parts.length > 0 && parts[0].header ? parts[0].header.toJSON() : null;
  return {
    ok: true,
    kind,
    address: p.address.phone,
    ton: (p.address.type.getValue() >> 4) & 7,
    dcs: p.dataCodingScheme.getValue(),
    text: p.data.getText(),
    sca: p.serviceCenterAddress.phone,
    concat: header && header.SEGMENTS !== undefined
      ? { ref: header.POINTER, segments: header.SEGMENTS, current: header.CURRENT }
      : null,
  };
}

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  if (line.trim() === '') return;
  let out;
  try {
    const req = JSON.parse(line);
    if (req.parse !== undefined) {
      out = describe(req.parse);
    } else if (req.deliver !== undefined) {
      const d = new pdu.Deliver(req.deliver.from, req.deliver.text);
      out = { pdus: d.getPartStrings() };
    } else {
      out = { ok: false, error: 'unknown request' };
    }
  } catch (e) {
    out = { ok: false, error: String(e && e.message ? e.message : e) };
  }
  process.stdout.write(JSON.stringify(out) + '\n');
});
