// A scripted OIS peer, written from the wire layout alone (10-byte
// little-endian header: transaction number, result flag, operation, two
// reserved bytes, body length; then the body). No OIS implementation is
// packaged, so this one brings the bad input the tests need. Every event
// is printed as one JSON line on standard output.
//
//   node ois_peer.js client --port N --user U --password P [--timeout S]
//     Runs a table of cases against an incoming OIS connector, each on a
//     connection of its own, and prints {"type":"case","name":...,
//     "operation":<answered operation>,"result":<RESULT or -1 for none>,
//     "closed":<the server closed the connection afterwards>} for each,
//     then {"type":"done"}. Cases: a SUBMITSM before a LOGIN; a wrong
//     password; after a good LOGIN: a SUBMITSM whose header comes in three
//     pieces 1.5 s apart, address lengths 0 and 1, a DELIVERSM whose
//     SMTEXTSIZEC asks 200 septets of 10 bytes, an unknown operation, and
//     a header that cannot start an operation.
//
//   node ois_peer.js session --port N --user U --password P [--report]
//        [--count K] [--timeout S]
//     One logged-in session of an application: it submits K messages (1 by
//     default) to 4670123456, asking for a status report under --report,
//     and prints each answer as {"type":"submit_resp","result":R}; every
//     DELIVERSM is answered with RESULT 0 and printed as
//     {"type":"deliversm","septets":N,"text_hex":"<packed text>"}. On
//     SIGUSR2 it prints {"type":"done"} and ends.
//
//   node ois_peer.js sink [--port N] [--user U --password P] [--count C]
//        [--timeout S]
//     A message centre on loopback port N (or a free one, printed first as
//     {"type":"listening","port":N}): it answers a LOGIN with RESULT 0 (or
//     1 when U and P are given and do not match), every SUBMITSM and
//     EXTSUBMITSM at once with RESULT 0, a running SMSCREFNO and
//     ACCEPTTIME, and prints {"type":"count","n":<submissions so far>}
//     every 1000 submissions and on SIGUSR2; with --count, once C have
//     come, {"type":"sink_done","count":C,"last":<ms>} with the wall-clock
//     time of the last one. With --burst-close N,M every submission is
//     reported as {"type":"submit","dest":<MSISDN>}, and the answers to
//     the submissions of the first connection that submits are held until
//     N have come; then the answers to the first M of them leave in one
//     write and the connection is closed at once
//     ({"type":"burst_closed","answered":M,"held":N}). Later connections
//     are answered as usual.
'use strict';
const net = require('net');

const args = { mode: process.argv[2], port: 0, user: '', password: '', timeout: 120, count: 0, report: false,
  burst: null };
for (let i = 3; i < process.argv.length; i++) {
  const a = process.argv[i];
  const next = () => process.argv[++i];
  if (a === '--port') args.port = Number(next());
  else if (a === '--user') args.user = next();
  else if (a === '--password') args.password = next();
  else if (a === '--timeout') args.timeout = Number(next());
  else if (a === '--count') args.count = Number(next());
  else if (a === '--report') args.report = true;
  else if (a === '--burst-close') args.burst = next().split(',').map(Number);
}

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

setTimeout(() => { emit({ type: 'timeout' }); process.exit(3); }, args.timeout * 1000);

function le(value, size) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = Math.floor(value / 2 ** (8 * i)) & 0xff;
  return b;
}

function frame(trn, result, operation, body) {
  return Buffer.concat([le(trn, 4), Buffer.from([result, operation, 0, 0]), le(body.length, 2), body]);
}

function address(digits, ton = 1, npi = 1) {
  const d = Buffer.from(digits, 'latin1');
  return Buffer.concat([Buffer.from([d.length + 2, 0x80 | (ton << 4), npi]), d]);
}

function login(user, password) {
  const u = Buffer.from(user, 'latin1');
  const p = Buffer.from((password + '      ').slice(0, 6), 'latin1');
  return Buffer.concat([Buffer.from([u.length]), u, p]);
}

// SUBMITSM: MSISDN, DUPMSGBEHAVIOR, SMEREFNO, PRIORITY, ORIGADDR,
// VPTYPE 0, DCS, STATUSREPORTREQ, PROTOCOLID, SUBMISSIONOPTIONS,
// SMTEXTSIZEC, text length, text, SUBLOGICALSMENUMBER.
function submit(dest, orig, text, destAddr, report = false) {
  const t = Buffer.from(text, 'latin1');
  return Buffer.concat([destAddr || address(dest), Buffer.from([2]), le(1, 4), Buffer.from([1]), address(orig),
    Buffer.from([0, 0, report ? 1 : 0, 0, 0x08, t.length, t.length]), t, le(0, 2)]);
}

// DELIVERSM: MSISDN, SMSCREFNO, ORIGADDR, DCS, PROTOCOLID,
// ADDITIONALINFO, SMTEXTSIZEC, text length, packed text, two time stamps.
function deliver(dest, orig, septets, packed) {
  return Buffer.concat([address(dest), le(5, 4), address(orig), Buffer.from([0, 0, 1, septets, packed.length]),
    packed, Buffer.from('0'.repeat(28), 'latin1')]);
}

/* A connection that collects whole frames. */
class Conn {
  constructor(port) {
    this.buf = Buffer.alloc(0);
    this.frames = [];
    this.waiters = [];
    this.closed = false;
    this.sock = net.connect(port, '127.0.0.1');
    this.ready = new Promise((resolve, reject) => {
      this.sock.once('connect', resolve);
      this.sock.once('error', reject);
    });
    this.sock.on('error', () => {});
    this.sock.on('data', (d) => {
      this.buf = Buffer.concat([this.buf, d]);
      while (this.buf.length >= 10) {
        const len = this.buf.readUInt16LE(8);
        if (this.buf.length < 10 + len) break;
        this.frames.push(this.buf.subarray(0, 10 + len));
        this.buf = this.buf.subarray(10 + len);
      }
      this.wake();
    });
    this.sock.on('close', () => { this.closed = true; this.wake(); });
  }
  wake() {
    const w = this.waiters;
    this.waiters = [];
    for (const f of w) f();
  }
  /* The next frame, or null when the connection closed or after ms. */
  next(ms = 20000) {
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve(null), ms);
      const look = () => {
        if (this.frames.length > 0) { clearTimeout(timer); resolve(this.frames.shift()); return; }
        if (this.closed) { clearTimeout(timer); resolve(null); return; }
        this.waiters.push(look);
      };
      look();
    });
  }
  /* Resolves true once the server has closed the connection (within ms). */
  waitClosed(ms = 20000) {
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), ms);
      const look = () => {
        if (this.closed) { clearTimeout(timer); resolve(true); return; }
        this.waiters.push(look);
      };
      look();
    });
  }
  write(b) { this.sock.write(b); }
  end() { this.sock.destroy(); }
}

function describe(f) {
  if (f === null) return { operation: -1, result: -1 };
  return { operation: f[5] + 100 * f[4], trn: f.readUInt32LE(0), result: f.length > 10 ? f[10] : -1,
    smscrefno: f.length >= 15 ? f.readUInt32LE(11) : null };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function runClient() {
  const good = login(args.user, args.password);
  const loggedIn = async () => {
    const c = new Conn(args.port);
    await c.ready;
    c.write(frame(1, 0, 13, good));
    const a = describe(await c.next());
    if (a.result !== 0) { emit({ type: 'error', message: 'login refused', answer: a }); process.exit(2); }
    return c;
  };
  const report = (name, answer, closed, extra) => emit(Object.assign({ type: 'case', name }, answer,
    { closed }, extra || {}));

  // Before a LOGIN.
  {
    const c = new Conn(args.port);
    await c.ready;
    c.write(frame(2, 0, 0, submit('4670123456', '12345', 'early')));
    report('submit before login', describe(await c.next()), false);
    c.end();
  }
  // A wrong password: refused, and the session ends.
  {
    const c = new Conn(args.port);
    await c.ready;
    c.write(frame(3, 0, 13, login(args.user, 'wrong!')));
    const a = describe(await c.next());
    report('wrong password', a, await c.waitClosed());
    c.end();
  }
  // After a good LOGIN, each on one session.
  const c = await loggedIn();
  {
    const whole = frame(4, 0, 0, submit('4670123456', '12345', 'in pieces'));
    c.write(whole.subarray(0, 3));
    await sleep(1500);
    c.write(whole.subarray(3, 7));
    await sleep(1500);
    c.write(whole.subarray(7));
    report('header in three pieces', describe(await c.next()), false);
  }
  const rest = Buffer.concat([Buffer.from([2]), le(1, 4), Buffer.from([1]), address('1'), Buffer.alloc(7)]);
  c.write(frame(5, 0, 0, Buffer.concat([Buffer.from([0]), rest])));
  report('address length 0', describe(await c.next()), false);
  c.write(frame(6, 0, 0, Buffer.concat([Buffer.from([1, 0x91]), rest])));
  report('address length 1', describe(await c.next()), false);
  c.write(frame(7, 0, 9, deliver('4670123456', '12345', 200, Buffer.alloc(10, 0x41))));
  report('SMTEXTSIZEC 200 over 10 bytes', describe(await c.next()), false);
  c.write(frame(8, 0, 42, Buffer.from('??')));
  report('unknown operation', describe(await c.next()), false);
  c.write(frame(9, 0, 0, submit('4670123456', '12345', 'still here')));
  report('submit after the refusals', describe(await c.next()), false);
  c.write(frame(10, 7, 0, Buffer.alloc(0)));
  const garbage = await c.next(20000);
  report('header that starts no operation', describe(garbage), await c.waitClosed());
  c.end();
  emit({ type: 'done' });
  process.exit(0);
}

async function runSession() {
  const c = new Conn(args.port);
  await c.ready;
  process.on('SIGUSR2', () => { emit({ type: 'done' }); c.end(); process.exit(0); });
  c.write(frame(1, 0, 13, login(args.user, args.password)));
  const a = describe(await c.next());
  if (a.result !== 0) { emit({ type: 'error', message: 'login refused', answer: a }); process.exit(2); }
  const count = args.count > 0 ? args.count : 1;
  for (let i = 0; i < count; i++)
    c.write(frame(2 + i, 0, 0, submit('4670123456', '12345', 'message ' + (i + 1), null, args.report)));
  for (;;) {
    const f = await c.next(3600 * 1000);
    if (f === null) { emit({ type: 'closed' }); process.exit(0); }
    const result = f[4];
    const op = f[5];
    if (result === 1 && op === 0) {
      emit({ type: 'submit_resp', result: f.length > 10 ? f[10] : -1 });
    } else if (result === 0 && op === 9) {
      // Behind MSISDN, SMSCREFNO, ORIGADDR, DCS, PROTOCOLID and
      // ADDITIONALINFO: SMTEXTSIZEC, the text length and the text.
      let at = 10;
      at += 1 + f[at];
      at += 4;
      at += 1 + f[at];
      at += 3;
      const septets = f[at];
      const len = f[at + 1];
      emit({ type: 'deliversm', septets, text_hex: f.subarray(at + 2, at + 2 + len).toString('hex') });
      c.write(frame(f.readUInt32LE(0), 1, 9, Buffer.from([0])));
    }
  }
}

function runSink() {
  let n = 0;
  let burstHeld = [];
  let burstSock = null;
  let burstDone = false;
  process.on('SIGUSR2', () => emit({ type: 'count', n }));
  const server = net.createServer((sock) => {
    let buf = Buffer.alloc(0);
    sock.on('error', () => {});
    sock.on('data', (d) => {
      // A burst connection reads nothing after its burst.
      if (burstDone && sock === burstSock) return;
      buf = buf.length === 0 ? d : Buffer.concat([buf, d]);
      const out = [];
      while (buf.length >= 10) {
        const len = buf.readUInt16LE(8);
        if (buf.length < 10 + len) break;
        const trn = buf.readUInt32LE(0);
        const isResult = buf[4];
        const op = buf[5];
        const body = buf.subarray(10, 10 + len);
        buf = buf.subarray(10 + len);
        if (isResult) continue;
        if (op === 13) {
          let ok = true;
          if (args.user !== '') {
            const ulen = body[0];
            const user = body.subarray(1, 1 + ulen).toString('latin1');
            const pass = body.subarray(1 + ulen, 7 + ulen).toString('latin1').trimEnd();
            ok = user === args.user && pass === args.password.slice(0, 6);
          }
          out.push(frame(trn, 1, 13, Buffer.from([ok ? 0 : 1])));
        } else if (op === 0 || op === 15) {
          n++;
          const answer = frame(trn, 1, op, Buffer.concat([Buffer.from([0]), le(n, 4), Buffer.from('0'.repeat(14))]));
          if (args.burst !== null) {
            // MSISDN: length (digits + 2), TON, NPI, digits.
            emit({ type: 'submit', dest: body.subarray(3, 1 + body[0]).toString('latin1') });
            if (!burstDone && (burstSock === null || burstSock === sock)) {
              burstSock = sock;
              burstHeld.push(answer);
              if (burstHeld.length < args.burst[0]) continue;
              burstDone = true;
              const answered = args.burst[1];
              // Answers of this chunk not yet written go with the burst.
              sock.write(Buffer.concat(out.concat(burstHeld.slice(0, answered))), () => sock.destroy());
              emit({ type: 'burst_closed', answered, held: burstHeld.length });
              return;
            }
          }
          out.push(answer);
          if (n % 1000 === 0) emit({ type: 'count', n });
          if (n === args.count) emit({ type: 'sink_done', count: n, last: Date.now() });
        } else {
          out.push(frame(trn, 1, op, Buffer.from([1])));
        }
      }
      if (out.length > 0) sock.write(out.length === 1 ? out[0] : Buffer.concat(out));
    });
  });
  server.listen(args.port, '127.0.0.1', () => emit({ type: 'listening', port: server.address().port }));
}

if (args.mode === 'client') runClient().catch((e) => { emit({ type: 'error', message: String(e) }); process.exit(2); });
else if (args.mode === 'session') runSession().catch((e) => { emit({ type: 'error', message: String(e) }); process.exit(2); });
else if (args.mode === 'sink') runSink();
else { emit({ type: 'usage' }); process.exit(2); }
