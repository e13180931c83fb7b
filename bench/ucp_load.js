// Load generator for the UCP/EMI throughput benchmark: applications on
// loopback speaking UCP with Node's net module; quzsink plays the centre.
//
//   node ucp_load.js load --port N --user U --password P --count C
//        --sessions S --window W
//     S sessions log in (60) and submit C messages (51) in all, at most W
//     unanswered per session (W at most 99: UCP's transaction numbers have
//     two digits), answer any operation the gateway sends them, and print
//     {"type":"load_done","start":<ms>,"end":<ms>,"ok":K}.
'use strict';
const net = require('net');

const args = { mode: process.argv[2], port: 0, user: '', password: '', count: 10000, sessions: 1, window: 99 };
for (let i = 3; i < process.argv.length; i++) {
  const a = process.argv[i];
  const next = () => process.argv[++i];
  if (a === '--port') args.port = Number(next());
  else if (a === '--user') args.user = next();
  else if (a === '--password') args.password = next();
  else if (a === '--count') args.count = Number(next());
  else if (a === '--sessions') args.sessions = Number(next());
  else if (a === '--window') args.window = Math.min(99, Number(next()));
}

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

function pad(n, width) { return String(n).padStart(width, '0'); }

// STX, TRN/LEN/O-R/OT/data, checksum, ETX; LEN counts TRN through the checksum.
function frame(trn, or, ot, data) {
  const body = pad(trn, 2) + '/' + pad(data.length + 16, 5) + '/' + or + '/' + pad(ot, 2) + '/' + data;
  let sum = 0;
  for (let i = 0; i < body.length; i++) sum = (sum + body.charCodeAt(i)) & 0xff;
  return Buffer.from('\x02' + body + sum.toString(16).toUpperCase().padStart(2, '0') + '\x03', 'latin1');
}

// The 33 fields of an operation 50 to 59, those given set (position from 1).
function op5x(set) {
  const out = [];
  for (let pos = 1; pos <= 33; pos++) out.push(set[pos] !== undefined ? set[pos] : '');
  return out.join('/') + '/';
}

function hex(text) { return Buffer.from(text, 'latin1').toString('hex').toUpperCase(); }

// Calls fn(trn, or, ot, fields) for every whole record that arrives.
function reader(socket, fn) {
  let buf = '';
  socket.on('data', (chunk) => {
    buf += chunk.toString('latin1');
    let end;
    while ((end = buf.indexOf('\x03')) >= 0) {
      const rec = buf.slice(buf.indexOf('\x02') + 1, end);
      buf = buf.slice(end + 1);
      const parts = rec.split('/');
      fn(Number(parts[0]), parts[2], Number(parts[3]), parts.slice(4));
    }
  });
}

function runLoad() {
  let ok = 0, answered = 0, sent = 0, start = 0, bound = 0;
  const sessions = [];
  const pump = (s) => {
    while (sent < args.count && s.open.size < args.window) {
      sent++;
      let trn = s.trn;
      while (s.open.has(trn)) trn = trn % 99 + 1;
      s.trn = trn % 99 + 1;
      s.open.add(trn);
      s.socket.write(frame(trn, 'O', 51, op5x({ 1: '467' + String(sent).padStart(7, '0'), 2: '12345', 19: '3', 21: hex('b' + sent) })));
    }
  };
  for (let i = 0; i < args.sessions; i++) {
    const s = { socket: net.connect(args.port, '127.0.0.1'), open: new Set(), trn: 2 };
    s.socket.on('error', (err) => { emit({ type: 'error', message: String(err) }); process.exit(2); });
    reader(s.socket, (trn, or, ot, fields) => {
      if (or === 'O') {
        s.socket.write(frame(trn, 'R', ot, 'A///'));
        return;
      }
      if (ot === 60) {
        if (fields[0] !== 'A') { emit({ type: 'login_resp', fields }); process.exit(1); }
        sessions.push(s);
        if (++bound === args.sessions) {
          start = Date.now();
          for (const one of sessions) pump(one);
        }
      } else if (ot === 51 && s.open.delete(trn)) {
        answered++;
        if (fields[0] === 'A') ok++;
        if (answered === args.count) {
          emit({ type: 'load_done', start, end: Date.now(), ok });
          process.exit(0);
        }
        pump(s);
      }
    });
    s.socket.write(frame(1, 'O', 60, [args.user, '6', '5', '1', hex(args.password), '', '0100', '', '', '', '', ''].join('/') + '/'));
  }
}

if (args.mode === 'load') runLoad();
else { emit({ type: 'usage' }); process.exit(2); }
