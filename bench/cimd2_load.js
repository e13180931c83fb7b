// Load generator and fast message centre for the CIMD2 throughput
// benchmark, both on loopback, speaking CIMD2 with Node's net module.
//
//   node cimd2_load.js sink --count C
//     A message centre on a free loopback port (printed first as
//     {"type":"listening","port":N}); answers LOGIN, ALIVE, LOGOUT and
//     every SUBMIT_MESSAGE at once and, when C have come, prints
//     {"type":"sink_done","count":C,"last":<ms>}.
//
//   node cimd2_load.js load --port N --user U --password P --count C
//        --sessions S --window W
//     S sessions submit C messages in all, at most W unanswered per session,
//     and print {"type":"load_done","start":<ms>,"end":<ms>,"ok":K}. Each
//     message goes to a destination of its own (4670000001, 4670000002, ...):
//     the sample keeps every message's ids per address pair for the
//     application's later enquiries, and one pair for every message would
//     time the growth of that one record instead of the gateway.
'use strict';
const net = require('net');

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

// A frame: STX, code, ":", packet number, TAB, parameters, checksum, ETX.
function frame(code, trn, params) {
  let s = '\x02' + String(code).padStart(2, '0') + ':' + String(trn).padStart(3, '0') + '\t';
  for (const [no, value] of params) s += String(no).padStart(3, '0') + ':' + value + '\t';
  let sum = 0;
  for (let i = 0; i < s.length; i++) sum += s.charCodeAt(i);
  return Buffer.from(s + (sum % 256).toString(16).toUpperCase().padStart(2, '0') + '\x03', 'latin1');
}

// Calls fn(code, trn, text) for every whole frame that arrives.
function reader(socket, fn) {
  let buf = '';
  socket.on('data', (chunk) => {
    buf += chunk.toString('latin1');
    let end;
    while ((end = buf.indexOf('\x03')) >= 0) {
      const f = buf.slice(buf.indexOf('\x02') + 1, end);
      buf = buf.slice(end + 1);
      fn(Number(f.slice(0, 2)), Number(f.slice(3, 6)), f);
    }
  });
}

function runSink() {
  let n = 0;
  const server = net.createServer((socket) => {
    socket.on('error', () => {});
    reader(socket, (code, trn) => {
      if (code === 3) {
        socket.write(frame(53, trn, [[60, '261214120000']]));
        if (++n === args.count) emit({ type: 'sink_done', count: n, last: Date.now() });
      } else if (code < 50) {
        socket.write(frame(code + 50, trn, []));
      }
    });
  });
  server.listen(0, '127.0.0.1', () => emit({ type: 'listening', port: server.address().port }));
}

function runLoad() {
  let ok = 0, answered = 0, sent = 0, start = 0, bound = 0;
  const sessions = [];
  const pump = (s) => {
    while (sent < args.count && s.open < args.window) {
      sent++;
      s.open++;
      s.trn = (s.trn + 2) % 256;
      const dest = '4670' + String(sent % 1000000).padStart(6, '0');
      s.socket.write(frame(3, s.trn, [[21, dest], [23, '12345'], [33, 'b' + sent]]));
    }
  };
  for (let i = 0; i < args.sessions; i++) {
    const s = { socket: net.connect(args.port, '127.0.0.1'), open: 0, trn: 1 };
    s.socket.on('error', (err) => { emit({ type: 'error', message: String(err) }); process.exit(2); });
    reader(s.socket, (code, trn, text) => {
      if (code === 51) {
        if (text.includes('\t900:')) { emit({ type: 'login_resp', text }); process.exit(1); }
        sessions.push(s);
        if (++bound === args.sessions) {
          start = Date.now();
          for (const one of sessions) pump(one);
        }
      } else if (code === 53) {
        s.open--;
        answered++;
        if (!text.includes('\t900:')) ok++;
        if (answered === args.count) {
          emit({ type: 'load_done', start, end: Date.now(), ok });
          process.exit(0);
        }
        pump(s);
      } else if (code < 50) {
        s.socket.write(frame(code + 50, trn, []));
      }
    });
    s.socket.write(frame(1, 1, [[10, args.user], [11, args.password]]));
  }
}

if (args.mode === 'sink') runSink();
else if (args.mode === 'load') runLoad();
else { emit({ type: 'usage' }); process.exit(2); }
