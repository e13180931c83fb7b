// Texts through quzd end to end, both ends played by the npm package
// "smpp". Every event is printed as one JSON line on standard output.
//
//   node smpp_texts.js smsc [--port N] [--timeout S]
//     A message centre on loopback port N (or a free one, printed first as
//     {"type":"listening","port":N}). It accepts every bind and answers
//     every submit_sm, printing {"type":"submit_sm","source","dest",
//     "data_coding","esm_class","udh":<hex of the header or "">,
//     "text":<the text decoded by its data_coding>,"text_hex":<its UTF-8
//     bytes in hex>}.
//
//   node smpp_texts.js app --port N --user U --password P --messages JSON
//        [--timeout S]
//     An application: binds as transceiver and submits each message of
//     the JSON list, in order, each {"text":T,"data_coding":D} with an
//     optional "udh" (hex) and "dest" (default 4670123456); prints {"type":"submit_sm_resp","n":i,
//     "status":S,"id":ID} for each and {"type":"done"} at the end.
'use strict';
const smpp = require('smpp');

const args = { mode: process.argv[2], port: 0, user: '', password: '', timeout: 60, messages: '[]' };
for (let i = 3; i < process.argv.length; i++) {
  const a = process.argv[i];
  const next = () => process.argv[++i];
  if (a === '--port') args.port = Number(next());
  else if (a === '--user') args.user = next();
  else if (a === '--password') args.password = next();
  else if (a === '--timeout') args.timeout = Number(next());
  else if (a === '--messages') args.messages = next();
}

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

setTimeout(() => { emit({ type: 'timeout' }); process.exit(3); }, args.timeout * 1000);

function runSmsc() {
  let n = 0;
  const server = smpp.createServer((session) => {
    const bind = (pdu) => session.send(pdu.response());
    session.on('bind_transceiver', bind);
    session.on('bind_transmitter', bind);
    session.on('bind_receiver', bind);
    session.on('enquire_link', (pdu) => session.send(pdu.response()));
    session.on('unbind', (pdu) => session.send(pdu.response()));
    session.on('submit_sm', (pdu) => {
      session.send(pdu.response({ message_id: 'T' + (++n) }));
      const sm = pdu.short_message;
      let udh = '';
      let text = '';
      if (sm && typeof sm === 'object' && !Buffer.isBuffer(sm)) {
        if (sm.udh) udh = Buffer.concat(sm.udh.map((e) => Buffer.from(e))).toString('hex').toUpperCase();
        text = Buffer.isBuffer(sm.message) ? sm.message.toString('latin1') : String(sm.message);
      } else if (Buffer.isBuffer(sm)) {
        text = sm.toString('latin1');
      } else {
        text = String(sm);
      }
      emit({ type: 'submit_sm', source: pdu.source_addr, dest: pdu.destination_addr,
        data_coding: pdu.data_coding, esm_class: pdu.esm_class, udh, text,
        text_hex: Buffer.from(text, 'utf8').toString('hex').toUpperCase() });
    });
    session.on('error', () => {});
  });
  server.listen(args.port, '127.0.0.1', () => emit({ type: 'listening', port: server.address().port }));
}

function runApp() {
  const messages = JSON.parse(args.messages);
  const session = smpp.connect({ url: 'smpp://127.0.0.1:' + args.port });
  session.on('error', (err) => { emit({ type: 'error', message: String(err) }); process.exit(2); });
  session.on('enquire_link', (pdu) => session.send(pdu.response()));
  session.on('deliver_sm', (pdu) => session.send(pdu.response()));
  session.bind_transceiver({ system_id: args.user, password: args.password }, (pdu) => {
    emit({ type: 'bind_resp', status: pdu.command_status });
    if (pdu.command_status !== 0) process.exit(1);
    let i = 0;
    const next = () => {
      if (i === messages.length) {
        session.unbind(() => { session.close(); emit({ type: 'done' }); process.exit(0); });
        return;
      }
      const m = messages[i];
      const n = i++;
      const sm = m.udh ? { udh: Buffer.from(m.udh, 'hex'), message: m.text } : { message: m.text };
      session.submit_sm({ source_addr: '12345', destination_addr: m.dest || '4670123456', data_coding: m.data_coding,
        esm_class: m.udh ? 0x40 : 0, short_message: sm }, (r) => {
        emit({ type: 'submit_sm_resp', n, status: r.command_status, id: r.message_id });
        next();
      });
    };
    next();
  });
}

if (args.mode === 'smsc') runSmsc();
else if (args.mode === 'app') runApp();
else { emit({ type: 'usage' }); process.exit(2); }
