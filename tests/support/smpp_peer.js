// SMPP peers (the npm package "smpp") for the SMPP driver's tests. Every
// event is printed as one JSON line on standard output.
//
//   node smpp_peer.js smsc [--timeout S]
//     A message centre on a free loopback port (printed first as
//     {"type":"listening","port":N}). It accepts every bind, answers
//     enquire_link and unbind, and reports what the gateway sent.
//
//   node smpp_peer.js app --port N [--timeout S]
//     An application against the gateway's incoming connector: a fixed
//     list of scenarios, each on its own connection, each reporting the
//     statuses it got.
'use strict';
const net = require('net');
const smpp = require('smpp');

const args = { mode: process.argv[2], port: 0, timeout: 30 };
for (let i = 3; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (a === '--port') args.port = Number(process.argv[++i]);
  else if (a === '--timeout') args.timeout = Number(process.argv[++i]);
}

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

setTimeout(() => { emit({ type: 'timeout' }); process.exit(3); }, args.timeout * 1000);

function text(v) {
  if (v === undefined || v === null) return '';
  if (Buffer.isBuffer(v)) return v.toString('latin1');
  return String(v);
}

// ---- the message centre -------------------------------------------------

function runSmsc() {
  let sessions = 0;
  const server = smpp.createServer((session) => {
    const id = ++sessions;
    const bind = (pdu) => {
      emit({ type: 'bind', session: id, command: pdu.command, system_id: text(pdu.system_id),
        password: text(pdu.password), interface_version: pdu.interface_version });
      session.send(pdu.response({ system_id: 'NODESMSC' }));
    };
    session.on('bind_transmitter', bind);
    session.on('bind_receiver', bind);
    session.on('bind_transceiver', bind);
    session.on('enquire_link', (pdu) => {
      emit({ type: 'enquire_link', session: id, seq: pdu.sequence_number });
      session.send(pdu.response());
    });
    session.on('unbind', (pdu) => {
      emit({ type: 'unbind', session: id, seq: pdu.sequence_number });
      session.send(pdu.response(), () => session.close());
    });
    session.on('close', () => emit({ type: 'close', session: id }));
    session.on('error', (e) => emit({ type: 'error', session: id, message: String(e) }));
  });
  server.listen(0, '127.0.0.1', () => emit({ type: 'listening', port: server.address().port }));
}

// ---- the application ----------------------------------------------------

function header(length, command, status, seq) {
  const b = Buffer.alloc(16);
  b.writeUInt32BE(length >>> 0, 0);
  b.writeUInt32BE(command >>> 0, 4);
  b.writeUInt32BE(status >>> 0, 8);
  b.writeUInt32BE(seq >>> 0, 12);
  return b;
}

// A session of the package; resolves with it once connected.
function open() {
  return new Promise((resolve, reject) => {
    const s = smpp.connect({ host: '127.0.0.1', port: args.port });
    s.on('connect', () => resolve(s));
    s.on('error', reject);
  });
}

function request(session, command, options) {
  return new Promise((resolve) => {
    session[command](options || {}, (pdu) => resolve(pdu));
  });
}

function closed(session) {
  return new Promise((resolve) => {
    if (session.socket.destroyed) resolve();
    else session.socket.once('close', resolve);
  });
}

// The next PDU of any kind the session receives.
function nextPdu(session) {
  return new Promise((resolve) => session.once('pdu', resolve));
}

// A raw connection: the bytes it gets until the gateway closes it.
function raw(bytes, endWrite) {
  return new Promise((resolve) => {
    const sock = net.connect(args.port, '127.0.0.1', () => {
      sock.write(bytes);
      if (endWrite) sock.end();
    });
    const got = [];
    sock.on('data', (d) => got.push(d));
    sock.on('close', () => resolve(Buffer.concat(got)));
    sock.on('error', () => {});
  });
}

function describe(buf) {
  if (buf.length < 16) return { bytes: buf.length };
  return { bytes: buf.length, length: buf.readUInt32BE(0), command: buf.readUInt32BE(4),
    status: buf.readUInt32BE(8), seq: buf.readUInt32BE(12) };
}

const bindOptions = (password, version) => ({
  system_id: 'quz', password, system_type: '', interface_version: version, addr_ton: 0, addr_npi: 0,
  address_range: ''
});

async function runApp() {
  // Nothing but binds, enquire_link, unbind and generic_nack before a bind.
  {
    const s = await open();
    const sub = await request(s, 'submit_sm', { source_addr: '1', destination_addr: '2', short_message: 'x' });
    emit({ type: 'unbound_submit', status: sub.command_status });
    const q = await request(s, 'query_sm', { message_id: '42' });
    emit({ type: 'unbound_query', status: q.command_status });
    const e = await request(s, 'enquire_link');
    emit({ type: 'unbound_enquire_link', status: e.command_status });
    s.close();
    await closed(s);
  }
  // Right password, then keep-alive, an unknown command and unbind.
  {
    const s = await open();
    const b = await request(s, 'bind_transceiver', bindOptions('secret', 0x34));
    emit({ type: 'bind_right', status: b.command_status, command: b.command, system_id: text(b.system_id),
      sc_interface_version: b.sc_interface_version });
    const e = await request(s, 'enquire_link');
    emit({ type: 'enquire_link', status: e.command_status });
    const nack = nextPdu(s);
    s.socket.write(header(16, 0x00000077, 0, 4242));
    const n = await nack;
    emit({ type: 'unknown_command', command: n.command, status: n.command_status, seq: n.sequence_number });
    const again = await request(s, 'bind_transmitter', bindOptions('secret', 0x34));
    emit({ type: 'bind_again', status: again.command_status });
    const u = await request(s, 'unbind');
    emit({ type: 'unbind', status: u.command_status });
    await closed(s);
    emit({ type: 'unbind_closed' });
  }
  for (const [name, password, version] of [['bind_wrong_password', 'wrong', 0x34],
    ['bind_version_50', 'secret', 0x50], ['bind_version_33', 'secret', 0x33]]) {
    const s = await open();
    const b = await request(s, 'bind_transceiver', bindOptions(password, version));
    emit({ type: name, status: b.command_status });
    s.close();
    await closed(s);
  }
  // A command_length of 100,017 bytes: generic_nack, then the close.
  {
    const got = await raw(header(100017, 0x00000004, 0, 7), false);
    emit(Object.assign({ type: 'too_long' }, describe(got)));
  }
  // A PDU cut short by the end of the stream: no answer, the close.
  {
    const cut = Buffer.concat([header(60, 0x00000015, 0, 8), Buffer.from('abc')]);
    const got = await raw(cut, true);
    emit(Object.assign({ type: 'truncated' }, describe(got)));
  }
  emit({ type: 'done' });
  process.exit(0);
}

if (args.mode === 'smsc') runSmsc();
else if (args.mode === 'app') runApp().catch((e) => { emit({ type: 'error', message: String(e) }); process.exit(2); });
else { emit({ type: 'error', message: 'mode smsc or app' }); process.exit(2); }
