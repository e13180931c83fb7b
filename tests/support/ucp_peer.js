// A UCP/EMI message centre on loopback for the client role of quzd's UCP
// driver, written from the protocol description alone (framing, LEN,
// checksum and the fields of operations 31, 51 and 60), sharing nothing
// with the gateway's own codec. Every event is printed as one JSON line.
//
//   node ucp_peer.js smsc [--port N] [--user U --password P] [--refuse N]
//        [--close-after N] [--unknown-trn] [--timeout S]
//     Listens on port N (or a free one, printed first as
//     {"type":"listening","port":N}). Operation 60 is accepted when its
//     OAdC and password (hexadecimal in PWD) are U and P, else answered
//     with error 07; with --refuse N the first N logins are refused
//     whatever they carry. Operation 31 is acknowledged. Operation 51 is
//     answered "A//ADC:SCTS/" and reported as {"type":"submit", "trn",
//     "adc", "oadc", "otoa", "text"} (an alphanumeric OAdC, OTOA 5039, is
//     unpacked from its GSM 7-bit septets). With --close-after N the
//     connection is closed, unanswered, when the N-th 51 of the whole run
//     arrives. With --unknown-trn a response with TRN 98, which no
//     operation holds, is sent after each accepted login. The submit line
//     also carries "nt", "msghex" (MSG as sent), "xser" and "raw" (the
//     record without STX and ETX).
//     With --report, a 51 asking for a notification (NRQ 1) is followed by
//     a 53 for its time stamp: delivered (DST 0, RSN 000). Operation 56 is
//     reported as {"type":"delete", "trn", "adc", "oadc", "msg"} and
//     answered positively, with --delete-answer nack negatively (error
//     27), with --delete-answer none never.
//     With --deliver ADC,OADC,MSGHEX a 52 with MT 3 and that MSG is sent
//     after the first accepted login.
//     With --burst-close N,M the answers to the 51s of the first session
//     that submits are held until N have come; then the answers to the
//     first M of them leave in one write and the connection is closed at
//     once ({"type":"burst_closed","answered":M,"held":N}). Later sessions
//     are answered as usual.
//
//   node ucp_peer.js app --port N --user U --password P --to ADC
//        [--text T] [--wait-report] [--timeout S]
//     An application of an incoming UCP connector: logs in (60, OAdC U,
//     PWD P in hexadecimal), submits T ("hello there" by default) to ADC
//     (51 with MT 3, asking for notifications: NRQ 1, NT 3) and reports the
//     answers as {"type":"login_resp","ok"} and {"type":"submit_resp","ok",
//     "scts"} ("ec" with an error). With --wait-report it then waits for
//     the notification of its message (53), acknowledges it and reports it
//     as {"type":"notification","oadc","scts","dst","rsn","text"} (DST 0:
//     delivered). It ends
//     with exit status 0 when all went so, 1 on a refusal, 3 on a time-out.
'use strict';
const net = require('net');

const args = { mode: process.argv[2], port: 0, user: '', password: '', refuse: 0, closeAfter: 0,
  unknownTrn: false, timeout: 120, report: false, deleteAnswer: 'ack', deliver: '', to: '', text: 'hello there',
  waitReport: false, burst: null };
for (let i = 3; i < process.argv.length; i++) {
  const a = process.argv[i];
  const next = () => process.argv[++i];
  if (a === '--port') args.port = parseInt(next(), 10);
  else if (a === '--user') args.user = next();
  else if (a === '--password') args.password = next();
  else if (a === '--refuse') args.refuse = parseInt(next(), 10);
  else if (a === '--close-after') args.closeAfter = parseInt(next(), 10);
  else if (a === '--unknown-trn') args.unknownTrn = true;
  else if (a === '--timeout') args.timeout = parseInt(next(), 10);
  else if (a === '--report') args.report = true;
  else if (a === '--delete-answer') args.deleteAnswer = next();
  else if (a === '--deliver') args.deliver = next();
  else if (a === '--to') args.to = next();
  else if (a === '--text') args.text = next();
  else if (a === '--wait-report') args.waitReport = true;
  else if (a === '--burst-close') args.burst = next().split(',').map((v) => parseInt(v, 10));
}

function say(obj) { process.stdout.write(JSON.stringify(obj) + '\n'); }

function pad(n, width) { return String(n).padStart(width, '0'); }

// TRN/LEN/O-R/OT/data checksum, LEN counting TRN through the checksum.
function frame(trn, or, ot, data) {
  const head = pad(trn, 2) + '/' + pad(data.length + 16, 5) + '/' + or + '/' + pad(ot, 2) + '/';
  const body = head + data;
  let sum = 0;
  for (const ch of Buffer.from(body, 'latin1')) sum = (sum + ch) & 0xff;
  return Buffer.concat([Buffer.from([2]), Buffer.from(body + sum.toString(16).toUpperCase().padStart(2, '0'),
    'latin1'), Buffer.from([3])]);
}

function fromHex(text) { return Buffer.from(text, 'hex').toString('latin1'); }

// GSM 7-bit septets packed into octets; the first two hex digits count
// the semi-octets used.
function unpackAlnum(text) {
  const semi = parseInt(text.substr(0, 2), 16);
  const count = Math.floor(semi * 4 / 7);
  const octets = Buffer.from(text.substr(2), 'hex');
  let out = '';
  for (let i = 0; i < count; i++) {
    const bit = i * 7;
    const byte = bit >> 3;
    const shift = bit & 7;
    let v = (octets[byte] >> shift);
    if (shift > 1 && byte + 1 < octets.length) v |= octets[byte + 1] << (8 - shift);
    out += String.fromCharCode(v & 0x7f);
  }
  return out;
}

function scts(now) {
  const d = new Date(now);
  return pad(d.getDate(), 2) + pad(d.getMonth() + 1, 2) + pad(d.getFullYear() % 100, 2) +
    pad(d.getHours(), 2) + pad(d.getMinutes(), 2) + pad(d.getSeconds(), 2);
}

let logins = 0;
let submits = 0;
let stamp = Date.now();
let ourTrn = 0;
let delivered = false;
// The held answers of the burst session, and the session itself.
let burstHeld = [];
let burstSock = null;
let burstDone = false;

function nextTrn() { ourTrn = (ourTrn + 1) % 100; return ourTrn; }

// The 33 fields of an operation 50 to 59, those given set (position from 1).
function op5x(set) {
  const out = [];
  for (let pos = 1; pos <= 33; pos++) out.push(set[pos] !== undefined ? set[pos] : '');
  return out.join('/') + '/';
}

function serve(sock) {
  say({ type: 'session' });
  let buf = Buffer.alloc(0);
  sock.on('data', (chunk) => {
    if (burstDone && sock === burstSock) return;
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      const stx = buf.indexOf(2);
      if (stx < 0) { buf = Buffer.alloc(0); return; }
      const etx = buf.indexOf(3, stx);
      if (etx < 0) { buf = buf.subarray(stx); return; }
      const rec = buf.subarray(stx + 1, etx).toString('latin1');
      buf = buf.subarray(etx + 1);
      handle(sock, rec);
      // A burst session reads nothing after its burst.
      if (sock.destroyed || (burstDone && sock === burstSock)) return;
    }
  });
  sock.on('close', () => say({ type: 'close' }));
  sock.on('error', () => {});
}

function handle(sock, rec) {
  const parts = rec.split('/');
  const trn = parseInt(parts[0], 10);
  const len = parseInt(parts[1], 10);
  const or = parts[2];
  const ot = parseInt(parts[3], 10);
  const fields = parts.slice(4, parts.length - 1);
  let sum = 0;
  for (const ch of Buffer.from(rec.substr(0, rec.length - 2), 'latin1')) sum = (sum + ch) & 0xff;
  const checksumOk = sum === parseInt(rec.substr(rec.length - 2), 16);
  say({ type: 'record', trn, or, ot, lenOk: len === rec.length, checksumOk });
  if (or !== 'O') return;
  if (ot === 60) {
    const user = fields[0];
    const password = fromHex(fields[4] || '');
    logins++;
    const ok = logins > args.refuse && user === args.user && password === args.password;
    say({ type: 'login', user, styp: fields[3], ok });
    sock.write(frame(trn, 'R', 60, ok ? 'A//' : 'N/07//'));
    if (ok && args.unknownTrn) sock.write(frame(98, 'R', 51, 'A//000:000000000000/'));
    if (ok && args.deliver !== '' && !delivered) {
      delivered = true;
      const [adc, oadc, msg] = args.deliver.split(',');
      sock.write(frame(nextTrn(), 'O', 52, op5x({ 1: adc, 2: oadc, 15: scts(Date.now()), 19: '3', 21: msg })));
      say({ type: 'delivered', adc });
    }
    return;
  }
  if (ot === 31) {
    say({ type: 'alert', adc: fields[0], pid: fields[1] });
    sock.write(frame(trn, 'R', 31, 'A//'));
    return;
  }
  if (ot === 51) {
    submits++;
    const otoa = fields[28] || '';
    const oadc = otoa === '5039' ? unpackAlnum(fields[1]) : fields[1];
    const mt = fields[18];
    const text = mt === '2' ? fields[20] : fromHex(fields[20] || '');
    say({ type: 'submit', trn, adc: fields[0], oadc, otoa, mt, text, nrq: fields[3], nt: fields[5],
      msghex: fields[20] || '', xser: fields[30] || '', raw: rec });
    if (args.closeAfter > 0 && submits === args.closeAfter) {
      say({ type: 'closing' });
      sock.destroy();
      return;
    }
    stamp = Math.max(stamp + 1000, Date.now());
    const given = scts(stamp);
    if (args.burst !== null && !burstDone && (burstSock === null || burstSock === sock)) {
      burstSock = sock;
      burstHeld.push(frame(trn, 'R', 51, 'A//' + fields[0] + ':' + given + '/'));
      if (burstHeld.length < args.burst[0]) return;
      burstDone = true;
      const answered = args.burst[1];
      sock.write(Buffer.concat(burstHeld.slice(0, answered)), () => sock.destroy());
      say({ type: 'burst_closed', answered, held: burstHeld.length });
      return;
    }
    sock.write(frame(trn, 'R', 51, 'A//' + fields[0] + ':' + given + '/'));
    if (args.report && fields[3] === '1') {
      const done = Buffer.from('delivered', 'latin1').toString('hex').toUpperCase();
      sock.write(frame(nextTrn(), 'O', 53, op5x({ 1: fields[0], 2: fields[1], 15: given, 16: '0', 17: '000',
        18: scts(Date.now()), 19: '3', 21: done, 29: otoa })));
      say({ type: 'report', adc: fields[0], scts: given });
    }
    return;
  }
  if (ot === 56) {
    say({ type: 'delete', trn, adc: fields[0], oadc: fields[1], msg: fromHex(fields[20] || '') });
    if (args.deleteAnswer === 'none') return;
    sock.write(frame(trn, 'R', 56, args.deleteAnswer === 'nack' ? 'N/27//' : 'A///'));
    return;
  }
  sock.write(frame(trn, 'R', ot, 'N/03//'));
}

function toHex(text) { return Buffer.from(text, 'latin1').toString('hex').toUpperCase(); }

// The application: one login, one submission, and its notification when
// asked for. Records are read as they come; the gateway's own operations
// (53, 31) are acknowledged.
function app() {
  const sock = net.connect(args.port, '127.0.0.1');
  let buf = Buffer.alloc(0);
  let submitted = '';
  const finish = (code) => { sock.end(); process.exit(code); };
  sock.on('connect', () => {
    sock.write(frame(nextTrn(), 'O', 60, [args.user, '6', '5', '1', toHex(args.password), '', '0100', '', '', '', '',
      ''].join('/') + '/'));
  });
  sock.on('data', (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      const stx = buf.indexOf(2);
      const etx = stx < 0 ? -1 : buf.indexOf(3, stx);
      if (etx < 0) return;
      const rec = buf.subarray(stx + 1, etx).toString('latin1');
      buf = buf.subarray(etx + 1);
      const parts = rec.split('/');
      const trn = parseInt(parts[0], 10);
      const or = parts[2];
      const ot = parseInt(parts[3], 10);
      const fields = parts.slice(4, parts.length - 1);
      if (or === 'R' && ot === 60) {
        const ok = fields[0] === 'A';
        say(ok ? { type: 'login_resp', ok } : { type: 'login_resp', ok, ec: fields[1] });
        if (!ok) finish(1);
        sock.write(frame(nextTrn(), 'O', 51, op5x({ 1: args.to, 2: args.user, 4: '1', 6: '3', 19: '3',
          21: toHex(args.text) })));
      } else if (or === 'R' && ot === 51) {
        const ok = fields[0] === 'A';
        if (!ok) { say({ type: 'submit_resp', ok, ec: fields[1] }); finish(1); }
        submitted = (fields[2] || '').split(':')[1] || '';
        say({ type: 'submit_resp', ok, scts: submitted });
        if (!args.waitReport) finish(0);
      } else if (or === 'O' && (ot === 53 || ot === 52)) {
        sock.write(frame(trn, 'R', ot, 'A//'));
        if (ot === 53) {
          // A notification's OAdC is the recipient of the message it
          // reports on.
          say({ type: 'notification', oadc: fields[1], scts: fields[14], dst: fields[15], rsn: fields[16],
            text: fromHex(fields[20] || '') });
          if (fields[14] === submitted) finish(0);
        }
      } else if (or === 'O') {
        sock.write(frame(trn, 'R', ot, 'A//'));
      }
    }
  });
  sock.on('error', (err) => { say({ type: 'error', message: String(err) }); process.exit(2); });
  setTimeout(() => { say({ type: 'timeout' }); process.exit(3); }, args.timeout * 1000).unref();
}

if (args.mode === 'app') {
  app();
} else if (args.mode === 'smsc') {
  const server = net.createServer(serve);
  server.listen(args.port, '127.0.0.1', () => say({ type: 'listening', port: server.address().port }));
  setTimeout(() => process.exit(0), args.timeout * 1000).unref();
} else {
  process.stderr.write('usage: node ucp_peer.js smsc|app [options]\n');
  process.exit(2);
}
