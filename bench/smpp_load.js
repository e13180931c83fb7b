// Load generator and fast message centre for the SMPP throughput benchmark,
// both on loopback, with the npm package "smpp" from tests/support.
//
//   node smpp_load.js sink --count C
//     A message centre on a free loopback port (printed first as
//     {"type":"listening","port":N}); answers every submit_sm at once and,
//     when C have come, prints {"type":"sink_done","count":C,"last":<ms>}
//     with the wall-clock time of the last one.
//
//   node smpp_load.js load --port N --user U --password P --count C
//        --sessions S --window W
//     S sessions submit C messages in all, at most W unanswered per session,
//     and print {"type":"load_done","start":<ms>,"end":<ms>,"ok":K}.
'use strict';
const path = require('path');
const smpp = require(path.join(__dirname, '..', 'tests', 'support', 'node_modules', 'smpp'));

const args = { mode: process.argv[2], port: 0, user: '', password: '', count: 10000, sessions: 1, window: 100 };
for (let i = 3; i < process.argv.length; i++) {
  const a = process.argv[i];
  const next = () => process.argv[++i];
  if (a === '--port') args.port = Number(next());
  else if (a === '--user') args.user = next();
  else if (a === '--password') args.password = next();
  else if (a === '--count') args.count = Number(next());
  else if (a === '--sessions') args.sessions = Number(next());
  else if (a === '--window') args.window = Number(next());
}

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

function runSink() {
  let n = 0;
  const server = smpp.createServer((session) => {
    const bind = (pdu) => session.send(pdu.response());
    session.on('bind_transceiver', bind);
    session.on('bind_transmitter', bind);
    session.on('bind_receiver', bind);
    session.on('enquire_link', (pdu) => session.send(pdu.response()));
    session.on('unbind', (pdu) => session.send(pdu.response()));
    session.on('submit_sm', (pdu) => {
      session.send(pdu.response({ message_id: 'S' + (++n) }));
      if (n === args.count) emit({ type: 'sink_done', count: n, last: Date.now() });
    });
    session.on('error', () => {});
  });
  server.listen(0, '127.0.0.1', () => emit({ type: 'listening', port: server.address().port }));
}

function runLoad() {
  let ok = 0;
  let answered = 0;
  let sent = 0;
  let start = 0;
  let bound = 0;
  const sessions = [];
  const pump = (session, state) => {
    while (sent < args.count && state.open < args.window) {
      sent++;
      state.open++;
      session.submit_sm({ source_addr: '12345', destination_addr: '4670123456', short_message: 'b' + sent }, (r) => {
        state.open--;
        answered++;
        if (r.command_status === 0) ok++;
        if (answered === args.count) {
          emit({ type: 'load_done', start, end: Date.now(), ok });
          process.exit(0);
        }
        pump(session, state);
      });
    }
  };
  for (let s = 0; s < args.sessions; s++) {
    const session = smpp.connect({ url: 'smpp://127.0.0.1:' + args.port });
    session.on('error', (err) => { emit({ type: 'error', message: String(err) }); process.exit(2); });
    session.on('enquire_link', (pdu) => session.send(pdu.response()));
    session.on('deliver_sm', (pdu) => session.send(pdu.response()));
    session.bind_transceiver({ system_id: args.user, password: args.password }, (pdu) => {
      if (pdu.command_status !== 0) { emit({ type: 'bind_resp', status: pdu.command_status }); process.exit(1); }
      sessions.push(session);
      if (++bound === args.sessions) {
        start = Date.now();
        for (const one of sessions) pump(one, { open: 0 });
      }
    });
  }
}

if (args.mode === 'sink') runSink();
else if (args.mode === 'load') runLoad();
else { emit({ type: 'usage' }); process.exit(2); }
