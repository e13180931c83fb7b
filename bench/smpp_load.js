// Load generator and fast message centre for the SMPP throughput benchmark,
// both on loopback, with the npm package "smpp" from tests/support.
//
//   node smpp_load.js sink --count C [--port N]
//     A message centre on loopback port N or a free one (printed first as
//     {"type":"listening","port":N}); answers every submit_sm at once,
//     prints {"type":"sink_first","first":<ms>} at the first and, when C
//     have come, {"type":"sink_done","count":C,"last":<ms>} (and again
//     after each further C) with the wall-clock time of the last one; on
//     SIGTERM {"type":"sink_total","count":K}, all it received.
//
//   node smpp_load.js load --port N --user U --password P --count C
//        --sessions S --window W
//     S sessions submit C messages in all, at most W unanswered per session,
//     and print {"type":"load_done","start":<ms>,"end":<ms>,"ok":K}.
//
//   node smpp_load.js churn --port N --user U --password P --clients K
//        --seconds S [--silent M]
//     K clients, each in a loop: connect, bind_transceiver, unbind, close.
//     After S seconds prints {"type":"churn_done","cycles":C,"refused":R,
//     "seconds":S,"bind_median_ms":M,"bind_max_ms":X,"silent_open":O}: C
//     completed cycles, R binds answered with an error status (the client
//     then starts over). With --silent, M connections that never send
//     anything are opened first and opened again when the server closes
//     one (O of them were open at the end).
//
//   node smpp_load.js silent --port N --user U --password P --silent M
//     Opens M connections that never send anything, then binds once more
//     as a well-behaved client and prints {"type":"silent_done","open":O,
//     "status":S,"bind_ms":T}: O of the M still open when the answer came,
//     S the bind's status, T the time from connect to the answer.
'use strict';
const path = require('path');
const smpp = require(path.join(__dirname, '..', 'tests', 'support', 'node_modules', 'smpp'));

const net = require('net');

const args = { mode: process.argv[2], port: 0, user: '', password: '', count: 10000, sessions: 1, window: 100,
  clients: 1, seconds: 10, silent: 0 };
for (let i = 3; i < process.argv.length; i++) {
  const a = process.argv[i];
  const next = () => process.argv[++i];
  if (a === '--port') args.port = Number(next());
  else if (a === '--user') args.user = next();
  else if (a === '--password') args.password = next();
  else if (a === '--count') args.count = Number(next());
  else if (a === '--sessions') args.sessions = Number(next());
  else if (a === '--window') args.window = Number(next());
  else if (a === '--clients') args.clients = Number(next());
  else if (a === '--seconds') args.seconds = Number(next());
  else if (a === '--silent') args.silent = Number(next());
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
      if (n === 1) emit({ type: 'sink_first', first: Date.now() });
      // Once per C messages, so that several loads can share one sink.
      if (n % args.count === 0) emit({ type: 'sink_done', count: n, last: Date.now() });
    });
    session.on('error', () => {});
  });
  process.on('SIGTERM', () => { emit({ type: 'sink_total', count: n }); process.exit(0); });
  server.listen(args.port, '127.0.0.1', () => emit({ type: 'listening', port: server.address().port }));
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

function median(values) {
  if (values.length === 0) return 0;
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function runChurn() {
  let cycles = 0;
  let refused = 0;
  let running = true;
  const binds = [];
  let start = Date.now();
  const cycle = () => {
    if (!running) return;
    const t0 = Date.now();
    const session = smpp.connect({ url: 'smpp://127.0.0.1:' + args.port });
    let over = false;
    const again = () => {
      if (over) return;
      over = true;
      session.destroy();
      setImmediate(cycle);
    };
    session.on('error', again);
    session.on('close', again);
    session.bind_transceiver({ system_id: args.user, password: args.password }, (pdu) => {
      binds.push(Date.now() - t0);
      if (pdu.command_status !== 0) {
        refused++;
        again();
        return;
      }
      session.unbind(() => {
        cycles++;
        again();
      });
    });
  };
  // With --silent, that many connections that never send anything are
  // kept open beside the clients: one the server closes is opened again.
  let silentOpen = 0;
  const silentOne = (first) => {
    let counted = false;
    const s = net.connect(args.port, '127.0.0.1', () => {
      counted = true;
      silentOpen++;
      if (first && silentOpen === args.silent) startClients();
    });
    s.on('error', () => {});
    s.on('close', () => {
      if (counted) silentOpen--;
      if (running) setTimeout(() => silentOne(first && !counted), 10);
    });
  };
  let started = false;
  const startClients = () => {
    if (started) return;
    started = true;
    start = Date.now();
    for (let k = 0; k < args.clients; k++) cycle();
    setTimeout(done, args.seconds * 1000);
  };
  const done = () => {
    running = false;
    emit({ type: 'churn_done', cycles, refused, seconds: (Date.now() - start) / 1000, bind_median_ms: median(binds),
      bind_max_ms: binds.length ? Math.max(...binds) : 0, silent_open: silentOpen });
    process.exit(0);
  };
  if (args.silent > 0) for (let k = 0; k < args.silent; k++) silentOne(true);
  else startClients();
}

function runSilent() {
  const sockets = [];
  let open = 0;
  let connected = 0;
  const client = () => {
    const t0 = Date.now();
    const session = smpp.connect({ url: 'smpp://127.0.0.1:' + args.port });
    session.on('error', (err) => { emit({ type: 'error', message: String(err) }); process.exit(2); });
    session.bind_transceiver({ system_id: args.user, password: args.password }, (pdu) => {
      emit({ type: 'silent_done', open, status: pdu.command_status, bind_ms: Date.now() - t0 });
      process.exit(0);
    });
  };
  for (let k = 0; k < args.silent; k++) {
    let counted = false;
    const s = net.connect(args.port, '127.0.0.1', () => {
      counted = true;
      open++;
      if (++connected === args.silent) client();
    });
    s.on('error', () => {});
    s.on('close', () => { if (counted) open--; });
    sockets.push(s);
  }
  if (args.silent === 0) client();
}

if (args.mode === 'sink') runSink();
else if (args.mode === 'load') runLoad();
else if (args.mode === 'churn') runChurn();
else if (args.mode === 'silent') runSilent();
else { emit({ type: 'usage' }); process.exit(2); }
