// Both ends of a relayed SMPP session through quzd, played by the npm
// package "smpp". Every event is printed as one JSON line on standard
// output; PDUs that tests decode again are printed as hexadecimal.
//
//   node smpp_raw_e2e.js smsc [--timeout S]
//     A message centre on a free loopback port (printed first as
//     {"type":"listening","port":N}). It reports every PDU it gets with its
//     sequence number, accepts every bind, answers submit_sm with the ids
//     "C1", "C2", ..., and answers enquire_link and unbind. A submit_sm is
//     reported with its bytes as they came off the wire.
//
//   node smpp_raw_e2e.js app --port N --user U --password P [--timeout S]
//     An application: binds as transceiver; when the bind is accepted it
//     sends enquire_link, a submit_sm with sequence number 7, and unbind,
//     reporting each answer with its sequence number.
'use strict';
const smpp = require('smpp');

const args = { mode: process.argv[2], port: 0, user: '', password: '', timeout: 60 };
for (let i = 3; i < process.argv.length; i++) {
  const a = process.argv[i];
  const next = () => process.argv[++i];
  if (a === '--port') args.port = Number(next());
  else if (a === '--user') args.user = next();
  else if (a === '--password') args.password = next();
  else if (a === '--timeout') args.timeout = Number(next());
}

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

setTimeout(() => { emit({ type: 'timeout' }); process.exit(3); }, args.timeout * 1000);

function text(v) {
  if (v === undefined || v === null) return '';
  if (Buffer.isBuffer(v)) return v.toString('latin1');
  if (typeof v === 'object' && v.message !== undefined) return text(v.message);
  return String(v);
}

function runSmsc() {
  let n = 0;
  const server = smpp.createServer((session) => {
    // The session reads each PDU with two reads (its length, then the
    // rest); a 'data' listener sees exactly those bytes without taking them
    // from the session, so the PDU just read is the tail of what came.
    let wire = Buffer.alloc(0);
    let raw = Buffer.alloc(0);
    session.socket.on('data', (d) => { wire = Buffer.concat([wire, d]); });
    session.on('pdu', (pdu) => {
      raw = wire.subarray(Math.max(0, wire.length - pdu.command_length));
      wire = Buffer.alloc(0);
    });
    const bind = (pdu) => {
      emit({ type: 'bind', command: pdu.command, seq: pdu.sequence_number, system_id: text(pdu.system_id),
        password: text(pdu.password) });
      session.send(pdu.response({ system_id: 'NODESMSC' }));
    };
    session.on('bind_transceiver', bind);
    session.on('bind_transmitter', bind);
    session.on('bind_receiver', bind);
    session.on('enquire_link', (pdu) => {
      emit({ type: 'enquire_link', seq: pdu.sequence_number });
      session.send(pdu.response());
    });
    session.on('unbind', (pdu) => {
      emit({ type: 'unbind', seq: pdu.sequence_number });
      session.send(pdu.response());
    });
    session.on('submit_sm', (pdu) => {
      const id = 'C' + (++n);
      emit({ type: 'submit_sm', seq: pdu.sequence_number, id, text: text(pdu.short_message),
        hex: raw.toString('hex') });
      session.send(pdu.response({ message_id: id }));
    });
    session.on('close', () => emit({ type: 'close' }));
    session.on('error', () => {});
  });
  server.listen(0, '127.0.0.1', () => emit({ type: 'listening', port: server.address().port }));
}

function runApp() {
  const session = smpp.connect({ url: 'smpp://127.0.0.1:' + args.port });
  session.on('error', (err) => { emit({ type: 'error', message: String(err) }); process.exit(2); });
  session.on('close', () => { emit({ type: 'close' }); process.exit(0); });
  // Every PDU that arrives, answers included, is reported once.
  session.on('pdu', (pdu) => {
    emit({ type: 'pdu', command: pdu.command, seq: pdu.sequence_number, status: pdu.command_status,
      id: text(pdu.message_id), hex: pdu.toBuffer().toString('hex') });
  });
  session.on('enquire_link', (pdu) => session.send(pdu.response()));
  session.bind_transceiver({ system_id: args.user, password: args.password }, (pdu) => {
    if (pdu.command_status !== 0) {
      session.close();
      return;
    }
    session.enquire_link({}, () => {
      const submit = new smpp.PDU('submit_sm', { source_addr: '12345', destination_addr: '4670123456',
        short_message: 'raw hello' });
      submit.sequence_number = 7;
      session.send(submit, () => {
        session.unbind({}, () => { emit({ type: 'done' }); session.close(); });
      });
    });
  });
}

if (args.mode === 'smsc') runSmsc();
else if (args.mode === 'app') runApp();
else { emit({ type: 'usage' }); process.exit(2); }
