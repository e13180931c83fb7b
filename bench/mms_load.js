// Load generator and MM7 sink for the MMS throughput benchmark, with node's
// own http module, on loopback.
//
//   node mms_load.js load --port N --count C --clients K
//     K clients, each with one kept-alive connection, post C M-Send.req of
//     about 2 KB in all to "/", one request at a time per client, and print
//     {"type":"load_done","start":<ms>,"end":<ms>,"ok":<M-Send.conf with Response-Status 0x80 or 2xx>}.
//
//   node mms_load.js sink --count C
//     A server on a free loopback port (printed first as
//     {"type":"listening","port":N}) that answers every POST at once with
//     an MM7 SubmitRsp of StatusCode 1000 and prints
//     {"type":"sink_done","last":<ms>} after the C-th.
'use strict';
const http = require('http');

const args = { mode: process.argv[2], port: 0, count: 5000, clients: 1 };
for (let i = 3; i < process.argv.length; i++) {
  const a = process.argv[i];
  const next = () => process.argv[++i];
  if (a === '--port') args.port = Number(next());
  else if (a === '--count') args.count = Number(next());
  else if (a === '--clients') args.clients = Number(next());
}

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

function uintvar(n) {
  const out = [n & 0x7f];
  for (n >>= 7; n > 0; n >>= 7) out.unshift(0x80 | (n & 0x7f));
  return Buffer.from(out);
}

// An M-Send.req with one text part of about 2 KB.
function sendReq(i) {
  const text = Buffer.from(('m' + String(i).padStart(6, '0') + ' ').padEnd(2000, 'x'));
  const z = Buffer.from([0]);
  return Buffer.concat([
    Buffer.from([0x8c, 0x80, 0x98]), Buffer.from('T' + i), z, Buffer.from([0x8d, 0x90]),
    Buffer.from([0x97]), Buffer.from('+4670' + String(i % 1000).padStart(6, '0') + '/TYPE=PLMN'), z,
    Buffer.from([0x84, 0xa3, 0x01, 0x01]), uintvar(text.length), Buffer.from([0x83]), text,
  ]);
}

const submitRsp = '<?xml version="1.0"?><env:Envelope xmlns:env="http://schemas.xmlsoap.org/soap/envelope/">' +
  '<env:Body><SubmitRsp xmlns="http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2">' +
  '<MM7Version>5.6.0</MM7Version><Status><StatusCode>1000</StatusCode><StatusText>Success</StatusText></Status>' +
  '<MessageID>sink</MessageID></SubmitRsp></env:Body></env:Envelope>';

function runSink() {
  let n = 0;
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      n++;
      res.writeHead(200, { 'Content-Type': 'text/xml', 'Content-Length': Buffer.byteLength(submitRsp) });
      res.end(submitRsp);
      if (n === args.count) emit({ type: 'sink_done', last: Date.now() });
    });
  });
  server.keepAliveTimeout = 60000;
  server.listen(0, '127.0.0.1', () => emit({ type: 'listening', port: server.address().port }));
}

function runLoad() {
  const agent = new http.Agent({ keepAlive: true, maxSockets: args.clients });
  let sent = 0;
  let ok = 0;
  let running = args.clients;
  const start = Date.now();
  const one = () => {
    if (sent >= args.count) {
      if (--running === 0) {
        emit({ type: 'load_done', start, end: Date.now(), ok });
        agent.destroy();
      }
      return;
    }
    const body = sendReq(sent++);
    const req = http.request({ host: '127.0.0.1', port: args.port, path: '/', method: 'POST', agent,
      headers: { 'Content-Type': 'application/vnd.wap.mms-message', 'Content-Length': body.length } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const data = Buffer.concat(chunks);
        if (res.statusCode === 200 && (data.includes(Buffer.from([0x92, 0x80])) || data.includes('1000'))) ok++;
        one();
      });
    });
    req.on('error', () => one());
    req.end(body);
  };
  for (let k = 0; k < args.clients; k++) one();
}

if (args.mode === 'sink') runSink();
else if (args.mode === 'load') runLoad();
else { process.stderr.write('unknown mode\n'); process.exit(2); }
