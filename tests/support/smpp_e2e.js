// Both ends of a message through quzd, played by the npm package "smpp".
// Every event is printed as one JSON line on standard output.
//
//   node smpp_e2e.js smsc [--port N] [--tlv] [--refuse N] [--timeout S]
//     A message centre on loopback port N, or a free one (printed first
//     as {"type":"listening","port":N}). It accepts every bind, answers each
//     submit_sm with the id "C<n>", reports it, and then sends a delivery
//     receipt for it as a deliver_sm with the receipt text, or with --tlv
//     with an empty text and the receipted_message_id and message_state
//     TLVs; the answer to each receipt is reported as
//     {"type":"receipt_answered","id":<its id>,"status":<command_status>}.
//     With --receipt-first each receipt goes at once, ahead of the
//     submit_sm_resp it belongs to (a report that overtakes its answer).
//     With --keep-receipts it keeps each receipt, as a centre does, until
//     it is answered: one whose session has ended or is unbinding goes on
//     the next session that binds, and so does one still unanswered when
//     its session ends.
//     With --refuse N it refuses its first N binds (ESME_RBINDFAIL,
//     reported as {"type":"bind_refused"}) and closes those connections.
//     Every connection is reported when it opens ({"type":"session"}) and
//     when it has closed ({"type":"close"}). With --mo TEXT it also answers
//     every submit_sm with a mobile-originated deliver_sm from its
//     destination to its source ({"type":"mo_sent"}). Receipts and MOs are
//     reported with the moment they were sent ("t", ms since the epoch).
//     With --hold-after N it answers the first N submit_sm at once and
//     keeps the answers to later ones ({"type":"held","count":<held so
//     far>}) until it gets SIGUSR2; it then sends them, on the sessions
//     still open (each reported as a submit_sm with "late":true, then
//     {"type":"released","count":<sent>}), and holds no more.
//     With --answer-delay MS each submit_sm is answered MS ms after it
//     came (reported when it came, and when answered as
//     {"type":"submit_answered","id":<its id>,"t":<ms>}); receipts'
//     answers carry the moment they came too ("t").
//     Binds, unbinds and answered submissions name their session ("s").
//     With --burst-close N,M the answers to the submit_sm of the first
//     session that submits are held until N have come (each reported as a
//     submit_sm with "held":true); then the answers to the first M of them
//     leave in one write and the connection is closed at once
//     ({"type":"burst_closed","answered":M,"held":N}). Later sessions are
//     answered as usual.
//
//   node smpp_e2e.js app --port N --user U --password P [--submit 0|1]
//        [--query ID] [--cancel ID] [--wait-receipt] [--wait-mo] [--timeout S]
//     An application: binds as transceiver, submits one message asking
//     for a receipt (unless --submit 0), queries and cancels the ids given,
//     with --wait-receipt waits for the receipt of its message (with
//     --registered-delivery N its submit_sm asks for receipts by N, 1 by
//     default: 0x11 adds intermediate ones) and with
//     --wait-mo for a deliver_sm that is not a receipt. Each deliver_sm is
//     reported with the moment it arrived ("t"). With --payload N the
//     text is N times "x" in a message_payload TLV instead.
//
//   node smpp_e2e.js bulk --port N --user U --password P --count C
//        [--window W] [--prefix P] [--timeout S]
//     An application that submits C messages without receipts, the texts
//     "m0001", "m0002", ... (P instead of "m"), with at most W unanswered
//     at a time, and
//     prints one line when every answer is in:
//     {"type":"bulk_done","answered":C,"ok":<answers with status 0>,
//      "ms":<from the bind's answer to the last answer>}.
//
//   node smpp_e2e.js burst --port N --user U --password P --count C
//        --sessions S [--window W] [--prefix P] [--timeout S]
//     An application with S sessions that submit the C texts "m0001", ...
//     between them, at most W unanswered per session, once all are bound
//     ({"type":"burst_bound"}). Every answer with status 0 is reported as
//     {"type":"acked","text":T} the moment it is read; when every session
//     has closed or every answer is in it prints {"type":"burst_end",
//     "acked":K} and ends. With --receipts each message asks for a
//     receipt (registered_delivery 1), "acked" names the id given
//     ("id"), every receipt is reported as {"type":"receipt","id":<the
//     id it names>} once answered, and it ends only when every session
//     has closed.
//
//   node smpp_e2e.js receipts --port N --user U --password P [--timeout S]
//     An application that only takes deliveries: binds as transceiver,
//     answers every deliver_sm and reports each receipt as above, until
//     its time is up.
'use strict';
const smpp = require('smpp');

const args = { mode: process.argv[2], port: 0, user: '', password: '', submit: 1, query: null,
  cancel: null, waitReceipt: false, waitMo: false, tlv: false, timeout: 60, count: 0, window: 50, refuse: 0,
  mo: null, holdAfter: -1, prefix: 'm', registeredDelivery: 1, payload: 0, burst: null, answerDelay: 0,
  receipts: false, keepReceipts: false, receiptFirst: false };
for (let i = 3; i < process.argv.length; i++) {
  const a = process.argv[i];
  const next = () => process.argv[++i];
  if (a === '--port') args.port = Number(next());
  else if (a === '--user') args.user = next();
  else if (a === '--password') args.password = next();
  else if (a === '--submit') args.submit = Number(next());
  else if (a === '--query') args.query = next();
  else if (a === '--cancel') args.cancel = next();
  else if (a === '--wait-receipt') args.waitReceipt = true;
  else if (a === '--wait-mo') args.waitMo = true;
  else if (a === '--mo') args.mo = next();
  else if (a === '--hold-after') args.holdAfter = Number(next());
  else if (a === '--answer-delay') args.answerDelay = Number(next());
  else if (a === '--prefix') args.prefix = next();
  else if (a === '--tlv') args.tlv = true;
  else if (a === '--receipts') args.receipts = true;
  else if (a === '--keep-receipts') args.keepReceipts = true;
  else if (a === '--receipt-first') args.receiptFirst = true;
  else if (a === '--registered-delivery') args.registeredDelivery = Number(next());
  else if (a === '--payload') args.payload = Number(next());
  else if (a === '--timeout') args.timeout = Number(next());
  else if (a === '--count') args.count = Number(next());
  else if (a === '--window') args.window = Number(next());
  else if (a === '--refuse') args.refuse = Number(next());
  else if (a === '--sessions') args.sessions = Number(next());
  else if (a === '--burst-close') args.burst = next().split(',').map(Number);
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

function runSmsc() {
  let n = 0;
  let refused = 0;
  let sessions = 0;
  let held = [];
  let holding = args.holdAfter >= 0;
  let burstHeld = [];
  let burstSession = null;
  let burstDone = false;
  process.on('SIGUSR2', () => {
    holding = false;
    let sent = 0;
    for (const h of held) {
      if (h.session.send(h.response) === false) continue;
      emit(Object.assign(h.event, { late: true }));
      sent++;
    }
    held = [];
    emit({ type: 'released', count: sent });
  });
  // --keep-receipts: the bound sessions that take receipts, and the
  // receipts waiting for one.
  const usable = new Set();
  let waiting = [];
  const sendReceipt = (session, s, id, receipt) => {
    const unanswered = session.unanswered;
    let done = false;
    const sent = session.send(new smpp.PDU('deliver_sm', receipt), (r) => {
      done = true;
      if (unanswered) unanswered.delete(id);
      emit({ type: 'receipt_answered', id, status: r.command_status, t: Date.now() });
    });
    if (sent === false) return false;
    if (unanswered && !done) unanswered.set(id, receipt);
    emit({ type: 'receipt_sent', id, s, t: Date.now() });
    return true;
  };
  const flushWaiting = () => {
    const first = usable.values().next().value;
    if (first === undefined) return;
    const now = waiting;
    waiting = [];
    for (const w of now)
      if (!sendReceipt(first.session, first.s, w.id, w.receipt)) waiting.push(w);
  };
  const server = smpp.createServer((session) => {
    const s = ++sessions;
    const own = { session, s };
    if (args.keepReceipts) {
      session.unanswered = new Map();
      const gone = () => {
        if (!usable.delete(own) && session.unanswered.size === 0) return;
        for (const [id, receipt] of session.unanswered) waiting.push({ id, receipt });
        session.unanswered.clear();
        flushWaiting();
      };
      session.on('unbind', () => usable.delete(own));
      session.on('close', gone);
    }
    const bind = (pdu) => {
      if (refused < args.refuse) {
        refused++;
        emit({ type: 'bind_refused', system_id: pdu.system_id });
        session.send(pdu.response({ command_status: 0x0D }), () => session.close());
        return;
      }
      session.send(pdu.response());
      emit({ type: 'bind', system_id: pdu.system_id, s });
      if (args.keepReceipts) {
        usable.add(own);
        flushWaiting();
      }
    };
    session.on('bind_transceiver', bind);
    session.on('bind_transmitter', bind);
    session.on('bind_receiver', bind);
    session.on('enquire_link', (pdu) => session.send(pdu.response()));
    session.on('unbind', (pdu) => {
      emit({ type: 'unbind', s });
      session.send(pdu.response());
    });
    session.on('deliver_sm_resp', () => {});
    session.on('submit_sm', (pdu) => {
      const id = 'C' + (++n);
      const event = { type: 'submit_sm', id, source: pdu.source_addr, dest: pdu.destination_addr,
        text: text(pdu.short_message), registered_delivery: pdu.registered_delivery, s };
      if (burstDone && session === burstSession) return;
      if (args.burst !== null && !burstDone && (burstSession === null || burstSession === session)) {
        burstSession = session;
        burstHeld.push(pdu.response({ message_id: id }).toBuffer());
        emit(Object.assign(event, { held: true }));
        if (burstHeld.length < args.burst[0]) return;
        burstDone = true;
        const answered = args.burst[1];
        const sock = session.socket;
        sock.write(Buffer.concat(burstHeld.slice(0, answered)), () => sock.destroy());
        emit({ type: 'burst_closed', answered, held: burstHeld.length });
        return;
      }
      if (holding && n > args.holdAfter) {
        held.push({ session, response: pdu.response({ message_id: id }), event });
        emit({ type: 'held', count: held.length, text: event.text });
        return;
      }
      const receipt = () => {
        const r = { source_addr: pdu.destination_addr, destination_addr: pdu.source_addr, esm_class: 0x04 };
        if (args.tlv) {
          r.short_message = '';
          r.receipted_message_id = id;
          r.message_state = 2;
        } else {
          r.short_message = 'id:' + id + ' sub:001 dlvrd:001 submit date:2612011230 done date:2612011231 stat:DELIVRD err:000 text:';
        }
        if (!args.keepReceipts) {
          sendReceipt(session, s, id, r);
        } else if (!usable.has(own) || !sendReceipt(session, s, id, r)) {
          waiting.push({ id, receipt: r });
          flushWaiting();
        }
      };
      const wanted = (pdu.registered_delivery & 0x03) !== 0;
      if (wanted && args.receiptFirst) receipt();
      if (args.answerDelay > 0) {
        const response = pdu.response({ message_id: id });
        setTimeout(() => {
          session.send(response);
          emit({ type: 'submit_answered', id, t: Date.now() });
        }, args.answerDelay);
      } else {
        session.send(pdu.response({ message_id: id }));
      }
      emit(event);
      if (args.mo !== null) {
        session.send(new smpp.PDU('deliver_sm', { source_addr: pdu.destination_addr,
          destination_addr: pdu.source_addr, short_message: args.mo }));
        emit({ type: 'mo_sent', source: pdu.destination_addr, dest: pdu.source_addr, t: Date.now() });
      }
      if (wanted && !args.receiptFirst) setTimeout(receipt, 200);
    });
    session.on('error', () => {});
    session.on('close', () => emit({ type: 'close', s }));
  });
  server.on('session', () => emit({ type: 'session' }));
  server.listen(args.port, '127.0.0.1', () => emit({ type: 'listening', port: server.address().port }));
}

function runApp() {
  const session = smpp.connect({ url: 'smpp://127.0.0.1:' + args.port });
  session.on('error', (err) => { emit({ type: 'error', message: String(err) }); process.exit(2); });
  let pending = 0;
  let receiptWanted = args.waitReceipt;
  let moWanted = args.waitMo;
  let done = false;
  const finish = () => {
    if (done || pending > 0 || receiptWanted || moWanted) return;
    done = true;
    session.unbind(() => { session.close(); emit({ type: 'done' }); process.exit(0); });
  };
  session.on('deliver_sm', (pdu) => {
    session.send(pdu.response());
    emit({ type: 'deliver_sm', esm_class: pdu.esm_class, text: text(pdu.short_message),
      receipted_message_id: text(pdu.receipted_message_id), message_state: pdu.message_state,
      source: pdu.source_addr, dest: pdu.destination_addr, t: Date.now() });
    if ((pdu.esm_class & 0x04) !== 0)
      receiptWanted = false;
    else
      moWanted = false;
    finish();
  });
  session.on('enquire_link', (pdu) => session.send(pdu.response()));
  session.bind_transceiver({ system_id: args.user, password: args.password }, (pdu) => {
    emit({ type: 'bind_resp', status: pdu.command_status });
    if (pdu.command_status !== 0) process.exit(1);
    if (args.submit) {
      pending++;
      const submit = { source_addr: '12345', destination_addr: '4670123456', short_message: 'hello there',
        registered_delivery: args.registeredDelivery };
      if (args.payload > 0) {
        submit.short_message = '';
        submit.message_payload = 'x'.repeat(args.payload);
      }
      session.submit_sm(submit, (r) => {
        emit({ type: 'submit_sm_resp', status: r.command_status, id: r.message_id });
        pending--;
        finish();
      });
    }
    if (args.query !== null) {
      pending++;
      session.query_sm({ message_id: args.query, source_addr: '12345' }, (r) => {
        emit({ type: 'query_sm_resp', status: r.command_status, id: r.message_id, state: r.message_state });
        pending--;
        finish();
      });
    }
    if (args.cancel !== null) {
      pending++;
      session.cancel_sm({ message_id: args.cancel, source_addr: '12345', destination_addr: '4670123456' }, (r) => {
        emit({ type: 'cancel_sm_resp', status: r.command_status });
        pending--;
        finish();
      });
    }
    finish();
  });
}

function runBulk() {
  const session = smpp.connect({ url: 'smpp://127.0.0.1:' + args.port });
  session.on('error', (err) => { emit({ type: 'error', message: String(err) }); process.exit(2); });
  session.on('enquire_link', (pdu) => session.send(pdu.response()));
  session.on('deliver_sm', (pdu) => session.send(pdu.response()));
  let sent = 0;
  let answered = 0;
  let ok = 0;
  let start = 0;
  const width = String(args.count).length < 4 ? 4 : String(args.count).length;
  const next = () => {
    while (sent < args.count && sent - answered < args.window) {
      const textOut = args.prefix + String(++sent).padStart(width, '0');
      session.submit_sm({ source_addr: '12345', destination_addr: '4670123456', short_message: textOut },
        (r) => {
          answered++;
          if (r.command_status === 0) ok++;
          else emit({ type: 'submit_sm_resp', status: r.command_status, text: textOut });
          if (answered === args.count) {
            // Printed before anything else happens: the caller may kill the
            // server the moment it reads this line.
            emit({ type: 'bulk_done', answered, ok, ms: Date.now() - start });
            process.exit(0);
          }
          next();
        });
    }
  };
  session.bind_transceiver({ system_id: args.user, password: args.password }, (pdu) => {
    emit({ type: 'bind_resp', status: pdu.command_status });
    if (pdu.command_status !== 0) process.exit(1);
    start = Date.now();
    next();
  });
}

// The id a receipt names: its receipted_message_id, else the "id:" of its
// text.
function receiptId(pdu) {
  const tlv = text(pdu.receipted_message_id);
  if (tlv !== '') return tlv;
  const m = /(?:^|\s)id:(\S+)/.exec(text(pdu.short_message));
  return m ? m[1] : '';
}

// Answers written and not yet reported: a receipt is reported once its
// answer is written, and the process does not end before that. A session
// closed by a killed server would otherwise end it first, and a receipt
// the server took the answer for would go unreported.
let answersInFlight = 0;
let whenAnswered = null;

function takeDeliveries(session) {
  session.on('deliver_sm', (pdu) => {
    answersInFlight++;
    const written = session.send(pdu.response(), () => {
      answersInFlight--;
      if ((pdu.esm_class & 0x04) !== 0) emit({ type: 'receipt', id: receiptId(pdu) });
      if (answersInFlight === 0 && whenAnswered) whenAnswered();
    });
    if (written === false) answersInFlight--;
  });
}

// Runs `then` once every answer written has been reported.
function afterAnswers(then) {
  if (answersInFlight === 0) then();
  else whenAnswered = then;
}

function runReceipts() {
  const session = smpp.connect({ url: 'smpp://127.0.0.1:' + args.port });
  session.on('error', (err) => { emit({ type: 'error', message: String(err) }); process.exit(2); });
  session.on('close', () => afterAnswers(() => { emit({ type: 'close' }); process.exit(2); }));
  session.on('enquire_link', (pdu) => session.send(pdu.response()));
  takeDeliveries(session);
  session.bind_transceiver({ system_id: args.user, password: args.password }, (pdu) => {
    emit({ type: 'bind_resp', status: pdu.command_status });
    if (pdu.command_status !== 0) process.exit(1);
  });
}

function runBurst() {
  const sessions = args.sessions || 1;
  const width = String(args.count).length < 4 ? 4 : String(args.count).length;
  let sent = 0;
  let answered = 0;
  let acked = 0;
  let bound = 0;
  let open = sessions;
  let over = false;
  const end = () => {
    if (over) return;
    over = true;
    afterAnswers(() => {
      emit({ type: 'burst_end', acked });
      process.exit(0);
    });
  };
  const all = [];
  const pump = (session, state) => {
    while (!state.gone && sent < args.count && state.open < args.window) {
      const textOut = args.prefix + String(++sent).padStart(width, '0');
      state.open++;
      const submit = { source_addr: '12345', destination_addr: '4670123456', short_message: textOut };
      if (args.receipts) submit.registered_delivery = 1;
      session.submit_sm(submit,
        (r) => {
          state.open--;
          answered++;
          if (r.command_status === 0) {
            acked++;
            if (args.receipts) emit({ type: 'acked', text: textOut, id: r.message_id });
            else emit({ type: 'acked', text: textOut });
          }
          if (answered === args.count && !args.receipts) end();
          pump(session, state);
        });
    }
  };
  for (let i = 0; i < sessions; i++) {
    const state = { open: 0, gone: false };
    const session = smpp.connect({ url: 'smpp://127.0.0.1:' + args.port });
    const gone = () => {
      if (state.gone) return;
      state.gone = true;
      if (--open === 0) end();
    };
    session.on('error', gone);
    session.on('close', gone);
    session.on('enquire_link', (pdu) => session.send(pdu.response()));
    if (args.receipts) takeDeliveries(session);
    else session.on('deliver_sm', (pdu) => session.send(pdu.response()));
    session.bind_transceiver({ system_id: args.user, password: args.password }, (pdu) => {
      if (pdu.command_status !== 0) { emit({ type: 'bind_resp', status: pdu.command_status }); process.exit(1); }
      all.push([session, state]);
      if (++bound === sessions) {
        emit({ type: 'burst_bound' });
        for (const [one, st] of all) pump(one, st);
      }
    });
  }
}

if (args.mode === 'smsc') runSmsc();
else if (args.mode === 'app') runApp();
else if (args.mode === 'bulk') runBulk();
else if (args.mode === 'burst') runBurst();
else if (args.mode === 'receipts') runReceipts();
else { emit({ type: 'usage' }); process.exit(2); }
