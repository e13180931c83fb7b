// Both ends of a session relayed by quzd's session proxy, played by the
// npm package "smpp". Every event is printed as one JSON line on standard
// output.
//
//   node smpp_proxy_e2e.js centre [--drop | --refuse STATUS] [--timeout S]
//     A message centre on a free loopback port (printed first as
//     {"type":"listening","port":N}). It prints every PDU it receives with
//     its session number, command and sequence number, accepts every bind,
//     answers each submit_sm with the id "C<n>" and each unbind, and prints
//     {"type":"close","session":S} when a session ends. With --drop it
//     closes the session on a submit_sm instead of answering it; with
//     --refuse it answers every submit_sm with that command_status.
//
//   node smpp_proxy_e2e.js app --port N --user U --password P [--seq Q]
//        [--hold MS] [--timeout S]
//     An application: binds as transceiver; when the bind is accepted it
//     submits one message with the sequence number Q (7 by default),
//     waits for its answer, waits MS milliseconds more (0 by default) and
//     unbinds. Every PDU it receives is printed.
'use strict';
const smpp = require('smpp');

const args = { mode: process.argv[2], port: 0, user: '', password: '', seq: 7, hold: 0, drop: false, refuse: 0,
  timeout: 60 };
for (let i = 3; i < process.argv.length; i++) {
  const a = process.argv[i];
  const next = () => process.argv[++i];
  if (a === '--port') args.port = Number(next());
  else if (a === '--user') args.user = next();
  else if (a === '--password') args.password = next();
  else if (a === '--seq') args.seq = Number(next());
  else if (a === '--hold') args.hold = Number(next());
  else if (a === '--drop') args.drop = true;
  else if (a === '--refuse') args.refuse = Number(next());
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

function runCentre() {
  let sessions = 0;
  let ids = 0;
  const server = smpp.createServer((session) => {
    const number = ++sessions;
    session.on('pdu', (pdu) => {
      emit({ type: 'pdu', session: number, command: pdu.command, seq: pdu.sequence_number,
        status: pdu.command_status, system_id: pdu.system_id, text: text(pdu.short_message) });
      if (pdu.isResponse()) return;
      if (pdu.command === 'submit_sm' && args.drop) {
        session.close();
      } else if (pdu.command === 'submit_sm' && args.refuse) {
        session.send(pdu.response({ command_status: args.refuse }));
      } else if (pdu.command === 'submit_sm') {
        session.send(pdu.response({ message_id: 'C' + (++ids) }));
      } else if (pdu.command === 'bind_transceiver' || pdu.command === 'bind_transmitter' ||
                 pdu.command === 'bind_receiver') {
        session.send(pdu.response({ system_id: 'CENTRE' }));
      } else if (pdu.command !== 'generic_nack') {
        session.send(pdu.response());
      }
    });
    session.on('close', () => emit({ type: 'close', session: number }));
    session.on('error', () => {});
  });
  server.listen(0, '127.0.0.1', () => emit({ type: 'listening', port: server.address().port }));
}

function runApp() {
  const session = smpp.connect({ url: 'smpp://127.0.0.1:' + args.port });
  session.on('error', (err) => { emit({ type: 'error', message: String(err) }); process.exit(2); });
  session.on('close', () => { emit({ type: 'closed' }); process.exit(0); });
  session.on('pdu', (pdu) => {
    emit({ type: 'pdu', command: pdu.command, seq: pdu.sequence_number, status: pdu.command_status,
      id: text(pdu.message_id), system_id: text(pdu.system_id) });
    if (!pdu.isResponse() && pdu.command !== 'generic_nack') session.send(pdu.response());
  });
  session.bind_transceiver({ system_id: args.user, password: args.password }, (pdu) => {
    if (pdu.command_status !== 0) {
      session.close();
      return;
    }
    const submit = new smpp.PDU('submit_sm', { sequence_number: args.seq, source_addr: '12345',
      destination_addr: '4670123456', short_message: 'relayed' });
    session.send(submit, () => {
      setTimeout(() => session.unbind(() => { emit({ type: 'done' }); session.close(); }), args.hold);
    });
  });
}

if (args.mode === 'centre') runCentre();
else if (args.mode === 'app') runApp();
else {
  emit({ type: 'error', message: 'mode must be centre or app' });
  process.exit(2);
}
