// An SMPP client (the npm package "smpp") that drives quzsink for the
// whole-process tests: binds as transceiver, submits messages, answers the
// sink's data_sm, and prints every event as one JSON line on standard
// output, in the order they arrived. It ends once the expected events have
// come (or after --timeout seconds), unbinding when asked; "--exit" sends
// the word that stops quzsink instead of unbinding.
//
//   node smpp_client.js --port N [--submit N] [--rd 0|1] [--service-type T]
//        [--expect-resp N] [--expect-data N] [--unbind] [--exit] [--timeout S]
'use strict';
const net = require('net');
const smpp = require('smpp');

const args = { port: 0, submit: 0, rd: 0, serviceType: '', expectResp: 0, expectData: 0,
  unbind: false, exit: false, timeout: 20 };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  const next = () => process.argv[++i];
  if (a === '--port') args.port = Number(next());
  else if (a === '--submit') args.submit = Number(next());
  else if (a === '--rd') args.rd = Number(next());
  else if (a === '--service-type') args.serviceType = next();
  else if (a === '--expect-resp') args.expectResp = Number(next());
  else if (a === '--expect-data') args.expectData = Number(next());
  else if (a === '--unbind') args.unbind = true;
  else if (a === '--exit') args.exit = true;
  else if (a === '--timeout') args.timeout = Number(next());
}

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

function text(value) {
  if (value === undefined || value === null) return undefined;
  if (Buffer.isBuffer(value)) return value.toString('latin1');
  if (typeof value === 'object' && value.message !== undefined) return text(value.message);
  return String(value);
}

let resps = 0;
let datas = 0;
let finished = false;
const session = smpp.connect({ url: 'smpp://127.0.0.1:' + args.port });
session.on('error', (err) => { emit({ type: 'error', message: String(err) }); process.exit(2); });

function finish(reason) {
  if (finished) return;
  finished = true;
  emit({ type: 'done', reason });
  if (args.exit) {
    // "exit" in the place of a PDU header, padded to the 16 bytes read.
    const sock = net.connect(args.port, '127.0.0.1', () => {
      sock.end(Buffer.from('exit\0\0\0\0\0\0\0\0\0\0\0\0', 'latin1'));
    });
    sock.on('close', () => { session.close(); process.exit(0); });
    sock.on('error', () => process.exit(3));
  } else if (args.unbind) {
    session.unbind((pdu) => {
      emit({ type: 'unbind_resp', status: pdu.command_status });
      session.close();
      process.exit(0);
    });
  } else {
    session.close();
    process.exit(0);
  }
}

function check() {
  if (resps >= args.expectResp && datas >= args.expectData) finish('expected');
}

setTimeout(() => finish('timeout'), args.timeout * 1000);

session.on('pdu', (pdu) => {
  if (pdu.command === 'data_sm' || pdu.command === 'deliver_sm') {
    datas++;
    emit({
      type: pdu.command, seq: pdu.sequence_number, service_type: pdu.service_type,
      source_addr: pdu.source_addr, destination_addr: pdu.destination_addr,
      esm_class: pdu.esm_class, payload: text(pdu.message_payload),
    });
    session.send(pdu.response());
    check();
  }
});

session.bind_transceiver({ system_id: 'quztest', password: 'secret' }, (pdu) => {
  emit({ type: 'bind_resp', status: pdu.command_status });
  if (pdu.command_status !== 0) return finish('bind failed');
  for (let i = 0; i < args.submit; i++) {
    session.submit_sm({
      service_type: args.serviceType, source_addr: '4711', destination_addr: '4917' + i,
      short_message: 'hello ' + i, registered_delivery: args.rd,
    }, (resp) => {
      resps++;
      emit({ type: 'submit_sm_resp', status: resp.command_status, message_id: resp.message_id });
      check();
    });
  }
  check();
});
