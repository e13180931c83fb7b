// A CIMD2 message centre on loopback for the client role of quzd's CIMD2
// driver, written from the protocol description alone (both framings, the
// checksum, the parameters of the operations it serves and the character
// form of user data), sharing nothing with the gateway's own codec. Every
// event is printed as one JSON line.
//
//   node cimd2_peer.js smsc [--port N] [--user U --password P] [--smsci]
//        [--report CODE] [--mo-from A --mo-to B --mo-text T] [--timeout S]
//     Listens on port N (or a free one, printed first as
//     {"type":"listening","port":N}). With --smsci it speaks the text
//     framing: a ">" prompt on connect, "<op:trn<TAB>...<CR><LF>" frames
//     without checksum. Every frame read is reported as {"type":"frame",
//     "op","trn","checksumOk"}. LOGIN (1) is accepted when USERIDENTITY and
//     PASSWORD are U and P (or when no --user is given), else answered with
//     ERRORCODE 100. SUBMIT_MESSAGE (3) is answered with DESTADDR and a time
//     stamp (SCTS, one second later for each submission) and reported as
//     {"type":"submit","trn","dest","orig","text","srr","scts"} (the text
//     decoded from the CIMD2 character form into UTF-8). With --report
//     CODE a submission asking for a report (STATUSREPORTREQ above 0) is
//     followed by DELIVER_STATUS_REPORT (23) with STATUSCODE CODE for its
//     time stamp ({"type":"report_sent"}); that status is remembered for
//     the message, and ENQUIRE_MESSAGE_STATUS (4) is answered with it (1
//     for a message not reported, ERRORCODE 7 for an unknown one) and
//     reported as {"type":"enquiry","dest","scts"}. With --mo-* every
//     accepted login is followed by a DELIVER_MESSAGE (20) from A to B with
//     the text T ({"type":"mo_sent","scts"}). Other requests are answered
//     without parameters; responses of the gateway are reported as
//     {"type":"response","op","trn","error"}. With --burst-close N,M the
//     answers to the SUBMIT_MESSAGEs of the first session that submits are
//     held until N have come; then the answers to the first M of them
//     leave in one write and the connection is closed at once
//     ({"type":"burst_closed","answered":M,"held":N}). Later sessions are
//     answered as usual.
//
//   node cimd2_peer.js app --port N --user U --password P --to DEST
//        [--text T] [--wait-report] [--timeout S]
//     An application of an incoming CIMD2 connector: logs in (LOGIN with
//     USERIDENTITY U and PASSWORD P), submits T ("hello there" by default)
//     to DEST asking for the final status reports (STATUSREPORTREQ 62) and
//     reports the answers as {"type":"login_resp","error"} and
//     {"type":"submit_resp","error","scts"} (error null when accepted).
//     With --wait-report it then waits for the DELIVER_STATUS_REPORT of its
//     message, answers it and reports {"type":"status_report","dest",
//     "scts","status"} (4 delivered). It logs out at the end; exit status
//     0 when all went so, 1 on a refusal, 3 on a time-out.
'use strict';
const net = require('net');

const args = { mode: process.argv[2], port: 0, user: null, password: null, smsci: false, report: null,
  moFrom: null, moTo: null, moText: null, timeout: 120, to: '', text: 'hello there', waitReport: false,
  burst: null };
for (let i = 3; i < process.argv.length; i++) {
  const a = process.argv[i];
  const next = () => process.argv[++i];
  if (a === '--port') args.port = parseInt(next(), 10);
  else if (a === '--user') args.user = next();
  else if (a === '--password') args.password = next();
  else if (a === '--smsci') args.smsci = true;
  else if (a === '--report') args.report = parseInt(next(), 10);
  else if (a === '--mo-from') args.moFrom = next();
  else if (a === '--mo-to') args.moTo = next();
  else if (a === '--mo-text') args.moText = next();
  else if (a === '--timeout') args.timeout = parseInt(next(), 10);
  else if (a === '--to') args.to = next();
  else if (a === '--text') args.text = next();
  else if (a === '--wait-report') args.waitReport = true;
  else if (a === '--burst-close') args.burst = next().split(',').map((v) => parseInt(v, 10));
}

function say(obj) { process.stdout.write(JSON.stringify(obj) + '\n'); }

function pad(n, width) { return String(n).padStart(width, '0'); }

// The characters of the default alphabet that are no printable ASCII of
// their own, and the ASCII ones the form escapes, as their two-letter
// combinations after "_"; "_XX" marks the extension table.
const COMBINATIONS = {
  '@': 'Oa', '_': '--', '"': 'qq', '£': 'L-', '¥': 'Y-', 'è': 'e`', 'é': "e'", 'ù': 'u`', 'ì': 'i`',
  'ò': 'o`', 'Ç': 'C,', 'Ø': 'O/', 'ø': 'o/', 'Å': 'A*', 'å': 'a*', 'Δ': 'gd', 'Φ': 'gf', 'Γ': 'gg',
  'Λ': 'gl', 'Ω': 'go', 'Π': 'gp', 'Ψ': 'gi', 'Σ': 'gs', 'Θ': 'gt', 'Ξ': 'gx', 'Æ': 'AE', 'æ': 'ae',
  'ß': 'ss', 'É': "E'", '¤': 'ox', '¡': '!!', 'Ä': 'A"', 'Ö': 'O"', 'Ñ': 'N~', 'Ü': 'U"', '§': 'so',
  '¿': '??', 'ä': 'a"', 'ö': 'o"', 'ñ': 'n~', 'ü': 'u"', 'à': 'a`',
};
// Extension-table characters: "_XX" and the form of the character with
// the same code in the default table.
const EXTENSION = { '€': '_XXe', '^': '_XX_gl', '{': '_XX(', '}': '_XX)', '\\': '_XX/', '[': '_XX<',
  '~': '_XX=', ']': '_XX>', '|': '_XX_!!' };
const FROM_COMBINATION = {};
for (const [ch, comb] of Object.entries(COMBINATIONS)) FROM_COMBINATION[comb] = ch;
const FROM_EXTENSION = {};
for (const [ch, form] of Object.entries(EXTENSION)) FROM_EXTENSION[form.substr(3)] = ch;

function toForm(text) {
  let out = '';
  for (const ch of text) {
    if (COMBINATIONS[ch] !== undefined) out += '_' + COMBINATIONS[ch];
    else if (EXTENSION[ch] !== undefined) out += EXTENSION[ch];
    else out += ch;
  }
  return out;
}

function fromForm(form) {
  let out = '';
  for (let i = 0; i < form.length;) {
    if (form[i] !== '_') { out += form[i++]; continue; }
    if (form.substr(i + 1, 2) === 'XX') {
      // The extension's character: one plain or a combination.
      const rest = form[i + 3] === '_' ? form.substr(i + 3, 3) : form.substr(i + 3, 1);
      out += FROM_EXTENSION[rest] !== undefined ? FROM_EXTENSION[rest] : '?';
      i += 3 + rest.length;
      continue;
    }
    const comb = form.substr(i + 1, 2);
    out += FROM_COMBINATION[comb] !== undefined ? FROM_COMBINATION[comb] : '?';
    i += 3;
  }
  return out;
}

function frame(op, trn, params) {
  const body = params.map(([no, value]) => no + ':' + value + '\t').join('');
  if (args.smsci) return Buffer.from('<' + op + ':' + trn + '\t' + body + '\r\n', 'latin1');
  const text = pad(op, 2) + ':' + pad(trn, 3) + '\t' + body;
  let sum = 2;
  for (const ch of Buffer.from(text, 'latin1')) sum = (sum + ch) & 0xff;
  return Buffer.concat([Buffer.from([2]), Buffer.from(text + sum.toString(16).toUpperCase().padStart(2, '0'),
    'latin1'), Buffer.from([3])]);
}

function stampText(ms) {
  const d = new Date(ms);
  return pad(d.getFullYear() % 100, 2) + pad(d.getMonth() + 1, 2) + pad(d.getDate(), 2) + pad(d.getHours(), 2) +
    pad(d.getMinutes(), 2) + pad(d.getSeconds(), 2);
}

let stamp = Date.now();
function nextStamp() {
  stamp = Math.max(stamp + 1000, Date.now());
  return stampText(stamp);
}

// Reported status of each message by destination and time stamp.
const messages = new Map();

// The held answers of the burst session, and the session itself.
let burstHeld = [];
let burstSock = null;
let burstDone = false;

function serve(sock) {
  say({ type: 'session' });
  let buf = Buffer.alloc(0);
  let trn = 0;
  // Requests of the centre take even packet numbers; the application's
  // are odd.
  const nextTrn = () => { trn = (trn + 2) % (args.smsci ? 256 : 254); return trn; };
  const start = args.smsci ? 0x3c : 2;
  const end = args.smsci ? 0x0a : 3;
  if (args.smsci) sock.write('>');
  sock.on('data', (chunk) => {
    if (burstDone && sock === burstSock) return;
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      const s = buf.indexOf(start);
      if (s < 0) { buf = Buffer.alloc(0); return; }
      const e = buf.indexOf(end, s);
      if (e < 0) { buf = buf.subarray(s); return; }
      const rec = buf.subarray(s + 1, e).toString('latin1');
      buf = buf.subarray(e + 1);
      handle(sock, rec, nextTrn);
      // A burst session reads nothing after its burst.
      if (sock.destroyed || (burstDone && sock === burstSock)) return;
    }
  });
  sock.on('close', () => say({ type: 'close' }));
  sock.on('error', () => {});
}

function handle(sock, rec, nextTrn) {
  let body = rec;
  let checksumOk = true;
  if (args.smsci) {
    body = body.replace(/\r$/, '');
  } else {
    // The checksum covers STX and everything up to the last TAB.
    const last = body.lastIndexOf('\t');
    const given = body.substr(last + 1);
    body = body.substr(0, last + 1);
    let sum = 2;
    for (const ch of Buffer.from(body, 'latin1')) sum = (sum + ch) & 0xff;
    checksumOk = given === sum.toString(16).toUpperCase().padStart(2, '0');
  }
  const items = body.split('\t');
  const [opText, trnText] = items[0].split(':');
  const op = parseInt(opText, 10);
  const trn = parseInt(trnText, 10);
  const p = {};
  for (const item of items.slice(1)) {
    const colon = item.indexOf(':');
    if (colon > 0) p[item.substr(0, colon)] = item.substr(colon + 1);
  }
  say({ type: 'frame', op, trn, checksumOk });
  const answer = (params) => sock.write(frame(op + 50, trn, params));
  if (op >= 50) {
    say({ type: 'response', op, trn, error: p['900'] === undefined ? null : p['900'] });
    return;
  }
  if (op === 1) {
    const ok = args.user === null || (p['010'] === args.user && p['011'] === args.password);
    say({ type: 'login', user: p['010'] || '', ok });
    if (!ok) { answer([['900', '100'], ['901', 'Invalid login']]); return; }
    answer([]);
    if (args.moText !== null) {
      const scts = nextStamp();
      sock.write(frame(20, nextTrn(), [['021', args.moTo], ['023', args.moFrom], ['060', scts],
        ['033', toForm(args.moText)]]));
      say({ type: 'mo_sent', scts });
    }
    return;
  }
  if (op === 2) {
    answer([]);
    sock.end();
    return;
  }
  if (op === 3) {
    const scts = nextStamp();
    const srr = parseInt(p['056'] || '0', 10);
    const text = p['033'] !== undefined ? fromForm(p['033']) : null;
    say({ type: 'submit', trn, dest: p['021'] || '', orig: p['023'] || p['027'] || '', text,
      binary: p['034'] || null, srr, scts });
    messages.set(p['021'] + '/' + scts, 1);
    if (args.burst !== null && !burstDone && (burstSock === null || burstSock === sock)) {
      burstSock = sock;
      burstHeld.push(frame(op + 50, trn, [['021', p['021'] || ''], ['060', scts]]));
      if (burstHeld.length < args.burst[0]) return;
      burstDone = true;
      const answered = args.burst[1];
      sock.write(Buffer.concat(burstHeld.slice(0, answered)), () => sock.destroy());
      say({ type: 'burst_closed', answered, held: burstHeld.length });
      return;
    }
    answer([['021', p['021'] || ''], ['060', scts]]);
    if (args.report !== null && srr > 0) {
      messages.set(p['021'] + '/' + scts, args.report);
      sock.write(frame(23, nextTrn(), [['021', p['021'] || ''], ['060', scts], ['061', String(args.report)],
        ['062', args.report === 4 ? '0' : '20'], ['063', stampText(stamp)]]));
      say({ type: 'report_sent', scts, status: args.report });
    }
    return;
  }
  if (op === 4) {
    const key = p['021'] + '/' + p['060'];
    say({ type: 'enquiry', dest: p['021'] || '', scts: p['060'] || '' });
    if (!messages.has(key)) { answer([['900', '7'], ['901', 'Message not found']]); return; }
    answer([['021', p['021']], ['060', p['060']], ['061', String(messages.get(key))],
      ['063', stampText(Date.now())]]);
    return;
  }
  answer([]);
}

// The application: login, one submission, its status report when asked
// for, logout. Requests of the application take odd packet numbers; the
// gateway's requests are answered and otherwise ignored.
function app() {
  const sock = net.connect(args.port, '127.0.0.1');
  let buf = Buffer.alloc(0);
  let trn = -1;
  const nextTrn = () => { trn = (trn + 2) % 256; return trn; };
  let submitted = null;
  let exitCode = 0;
  const logout = (code) => { exitCode = code; sock.write(frame(2, nextTrn(), [])); };
  sock.on('connect', () => sock.write(frame(1, nextTrn(), [['010', args.user], ['011', args.password]])));
  sock.on('data', (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      const s = buf.indexOf(2);
      const e = s < 0 ? -1 : buf.indexOf(3, s);
      if (e < 0) return;
      const rec = buf.subarray(s + 1, e).toString('latin1');
      buf = buf.subarray(e + 1);
      const items = rec.substr(0, rec.lastIndexOf('\t') + 1).split('\t');
      const [opText, trnText] = items[0].split(':');
      const op = parseInt(opText, 10);
      const p = {};
      for (const item of items.slice(1)) {
        const colon = item.indexOf(':');
        if (colon > 0) p[item.substr(0, colon)] = item.substr(colon + 1);
      }
      const error = p['900'] === undefined ? null : p['900'];
      if (op === 51) {
        say({ type: 'login_resp', error });
        if (error !== null) { logout(1); continue; }
        sock.write(frame(3, nextTrn(), [['021', args.to], ['033', toForm(args.text)], ['056', '62']]));
      } else if (op === 53) {
        submitted = p['060'] || '';
        say({ type: 'submit_resp', error, scts: submitted });
        if (error !== null) logout(1);
        else if (!args.waitReport) logout(0);
      } else if (op === 52) {
        sock.end();
        process.exit(exitCode);
      } else if (op < 50) {
        sock.write(frame(op + 50, parseInt(trnText, 10), []));
        if (op === 23) {
          say({ type: 'status_report', dest: p['021'] || '', scts: p['060'] || '', status: parseInt(p['061'], 10) });
          if (p['060'] === submitted) logout(0);
        }
      }
    }
  });
  sock.on('close', () => process.exit(exitCode === 0 ? 2 : exitCode));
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
  process.stderr.write('usage: node cimd2_peer.js smsc|app [options]\n');
  process.exit(2);
}
