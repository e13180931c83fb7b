// Clients of quzd's incoming SMPP connector for the session tests, on the
// npm package "smpp". Every event is printed as one JSON line.
//
//   node smpp_sessions_e2e.js silent --port N --count K [--timeout S]
//     Opens K connections that never send anything; prints
//     {"type":"open","count":K} once all are connected and
//     {"type":"closed","open":O} each time the server closes one (O still
//     open). Runs until it is stopped (or for S seconds); its connections
//     close with it.
//
//   node smpp_sessions_e2e.js bind --port N --user U --password P
//        [--until-bound] [--drop] [--hold] [--timeout S]
//     Binds as transceiver and prints {"type":"bind_resp","status":S}
//     (status "closed" when the connection ended unanswered). With
//     --until-bound a refused bind is tried again on a new connection until
//     one is accepted; {"type":"bound","attempts":A} follows. Then it
//     unbinds and ends, or with --drop closes its socket without unbinding,
//     or with --hold stays bound until it is stopped.
'use strict';
const net = require('net');
const smpp = require('smpp');

const args = { mode: process.argv[2], port: 0, count: 1, user: '', password: '', untilBound: false, drop: false,
  hold: false, timeout: 60 };
for (let i = 3; i < process.argv.length; i++) {
  const a = process.argv[i];
  const next = () => process.argv[++i];
  if (a === '--port') args.port = Number(next());
  else if (a === '--count') args.count = Number(next());
  else if (a === '--user') args.user = next();
  else if (a === '--password') args.password = next();
  else if (a === '--until-bound') args.untilBound = true;
  else if (a === '--drop') args.drop = true;
  else if (a === '--hold') args.hold = true;
  else if (a === '--timeout') args.timeout = Number(next());
}

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

setTimeout(() => { emit({ type: 'timeout' }); process.exit(3); }, args.timeout * 1000);

function runSilent() {
  let connected = 0;
  let open = 0;
  const sockets = [];
  for (let k = 0; k < args.count; k++) {
    let counted = false;
    const s = net.connect(args.port, '127.0.0.1', () => {
      counted = true;
      open++;
      if (++connected === args.count) emit({ type: 'open', count: connected });
    });
    s.on('error', () => {});
    s.on('close', () => {
      if (!counted) return;
      open--;
      emit({ type: 'closed', open });
    });
    sockets.push(s);
  }
}

function runBind() {
  let attempts = 0;
  const attempt = () => {
    attempts++;
    const session = smpp.connect({ url: 'smpp://127.0.0.1:' + args.port });
    let answered = false;
    const again = () => {
      session.destroy();
      setImmediate(attempt);
    };
    session.on('error', () => {});
    session.on('close', () => {
      if (answered) return;
      answered = true;
      emit({ type: 'bind_resp', status: 'closed' });
      if (args.untilBound) again();
      else process.exit(1);
    });
    session.bind_transceiver({ system_id: args.user, password: args.password }, (pdu) => {
      answered = true;
      emit({ type: 'bind_resp', status: pdu.command_status });
      if (pdu.command_status !== 0) {
        if (args.untilBound) again();
        else process.exit(1);
        return;
      }
      emit({ type: 'bound', attempts });
      if (args.hold) return;
      if (args.drop) {
        session.destroy();
        process.exit(0);
      }
      session.unbind(() => {
        session.destroy();
        emit({ type: 'unbound' });
        process.exit(0);
      });
    });
  };
  attempt();
}

if (args.mode === 'silent') runSilent();
else if (args.mode === 'bind') runBind();
else { emit({ type: 'usage' }); process.exit(2); }
