// An application of quzd for the GSM modem tests, played by the npm
// package "smpp". Every event is printed as one JSON line.
//
//   node gsm_e2e.js --port N --user U --password P [--submit JSON]
//        [--wait N] [--timeout S]
//     Binds as transceiver and submits the messages of JSON, an array of
//     {"to": "...", "text": "...", "coding": "default"|"latin1"|"payload"}
//     ("latin1": data_coding 3 with the text's Latin-1 bytes; "payload":
//     the same in message_payload, for texts longer than one message),
//     printing each answer ({"type":"submit_sm_resp","status":N,"id":"..."}).
//     Then it waits until N deliver_sm that are no receipts have come,
//     each printed as {"type":"deliver_sm","source":"...","source_ton":N,
//     "esm_class":N,"data_coding":N,"udh":"hex","text":"..."}, and unbinds
//     ({"type":"done"}).
'use strict';
const smpp = require('smpp');

const args = { port: 0, user: '', password: '', submit: [], wait: 0, timeout: 60 };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  const next = () => process.argv[++i];
  if (a === '--port') args.port = Number(next());
  else if (a === '--user') args.user = next();
  else if (a === '--password') args.password = next();
  else if (a === '--submit') args.submit = JSON.parse(next());
  else if (a === '--wait') args.wait = Number(next());
  else if (a === '--timeout') args.timeout = Number(next());
}

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

setTimeout(() => { emit({ type: 'timeout' }); process.exit(3); }, args.timeout * 1000);

function textOf(v) {
  if (v === undefined || v === null) return '';
  if (Buffer.isBuffer(v)) return v.toString('latin1');
  if (typeof v === 'object' && v.message !== undefined) return textOf(v.message);
  return String(v);
}

function udhOf(v) {
  if (v && typeof v === 'object' && Array.isArray(v.udh))
    return Buffer.concat(v.udh.map((u) => Buffer.from(u))).toString('hex');
  return '';
}

const session = smpp.connect({ url: 'smpp://127.0.0.1:' + args.port });
session.on('error', (err) => { emit({ type: 'error', message: String(err) }); process.exit(2); });
session.on('enquire_link', (pdu) => session.send(pdu.response()));
let pending = args.submit.length;
let waiting = args.wait;
let done = false;
const finish = () => {
  if (done || pending > 0 || waiting > 0) return;
  done = true;
  session.unbind(() => { session.close(); emit({ type: 'done' }); process.exit(0); });
};
session.on('deliver_sm', (pdu) => {
  session.send(pdu.response());
  if ((pdu.esm_class & 0x04) !== 0) return; // a receipt
  const body = pdu.message_payload !== undefined ? pdu.message_payload : pdu.short_message;
  emit({ type: 'deliver_sm', source: pdu.source_addr, source_ton: pdu.source_addr_ton, esm_class: pdu.esm_class,
    data_coding: pdu.data_coding, udh: udhOf(body), text: textOf(body) });
  waiting--;
  finish();
});
session.bind_transceiver({ system_id: args.user, password: args.password }, (pdu) => {
  emit({ type: 'bind_resp', status: pdu.command_status });
  if (pdu.command_status !== 0) process.exit(1);
  for (const m of args.submit) {
    const sm = { source_addr: '12345', destination_addr: m.to };
    if (m.coding === 'latin1') {
      sm.data_coding = 3;
      sm.short_message = { message: Buffer.from(m.text, 'latin1') };
    } else if (m.coding === 'payload') {
      sm.data_coding = 3;
      sm.message_payload = { message: Buffer.from(m.text, 'latin1') };
    } else {
      sm.short_message = m.text;
    }
    session.submit_sm(sm, (r) => {
      emit({ type: 'submit_sm_resp', status: r.command_status, id: r.message_id });
      pending--;
      finish();
    });
  }
  finish();
});
