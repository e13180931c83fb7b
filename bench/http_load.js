// Load generator and trivial responder for the HTTP throughput benchmark,
// with node's own http module, on loopback.
//
//   node http_load.js load --port N --count C --clients K --mode get|json
//        [--user U --password P]
//     K clients, each with one kept-alive connection, submit C messages in
//     all to /bin/send (GET with a query, or a JSON POST), one request at a
//     time per client, and print
//     {"type":"load_done","start":<ms>,"end":<ms>,"ok":<answers with result 0>}.
//
//   node http_load.js sink --count C
//     A provider for outgoing HTTP connectors on a free loopback port
//     (printed first as {"type":"listening","port":N}): every request is
//     answered "ok" at once on its kept-alive connection; a request counts
//     one message, or one per SMS2HTTP_MSG element of a batch. At C
//     messages it prints {"type":"sink_done","last":<ms>,"requests":R}.
//     --answer T: the body of every answer ("ok" by default).
//
//   --prefix P (load): destinations begin with P instead of 4670.
//   --path P (load, GET): the path requested instead of /bin/send (a URL
//     handler); an answer "result=0 ..." counts as accepted too.
//
//   node http_load.js responder
//     A server on a free loopback port (printed first as
//     {"type":"listening","port":N}) that answers every request at once
//     with one text result line: the load's own ceiling on this machine.
'use strict';
const http = require('http');

const args = { mode: process.argv[2], port: 0, count: 20000, clients: 1, kind: 'get', user: 'app1', password: 'secret1',
  prefix: '4670', path: '/bin/send', answer: 'ok' };
for (let i = 3; i < process.argv.length; i++) {
  const a = process.argv[i];
  const next = () => process.argv[++i];
  if (a === '--port') args.port = Number(next());
  else if (a === '--count') args.count = Number(next());
  else if (a === '--clients') args.clients = Number(next());
  else if (a === '--mode') args.kind = next();
  else if (a === '--user') args.user = next();
  else if (a === '--password') args.password = next();
  else if (a === '--prefix') args.prefix = next();
  else if (a === '--path') args.path = next();
  else if (a === '--answer') args.answer = next();
}

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

function runResponder() {
  let n = 0;
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      n++;
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end(n + '\n0\nOK\r\n');
    });
  });
  server.keepAliveTimeout = 60000;
  server.listen(0, '127.0.0.1', () => emit({ type: 'listening', port: server.address().port }));
}

function runLoad() {
  const agent = new http.Agent({ keepAlive: true, maxSockets: args.clients });
  let sent = 0;
  let done = 0;
  let ok = 0;
  let running = args.clients;
  const start = Date.now();
  const finish = () => {
    emit({ type: 'load_done', start, end: Date.now(), ok });
    agent.destroy();
  };
  const one = (k) => {
    if (sent >= args.count) {
      if (--running === 0) finish();
      return;
    }
    const i = sent++;
    const text = 'm' + String(i).padStart(6, '0');
    let options;
    let body = null;
    if (args.kind === 'json') {
      body = JSON.stringify({ username: args.user, password: args.password, destaddr: args.prefix + (i % 1000), message: text });
      options = { host: '127.0.0.1', port: args.port, path: '/bin/send', method: 'POST', agent,
        headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } };
    } else {
      options = { host: '127.0.0.1', port: args.port, agent, method: 'GET',
        path: args.path + '?USERNAME=' + args.user + '&PASSWORD=' + args.password + '&DESTADDR=' + args.prefix + (i % 1000) +
          '&MESSAGE=' + text };
    }
    const req = http.request(options, (res) => {
      let data = '';
      res.setEncoding('latin1');
      res.on('data', (c) => { data += c; });
      res.on('end', () => {
        if (/\n0\n/.test(data) || /^result=0 /.test(data)) ok++;
        done++;
        one(k);
      });
    });
    req.on('error', () => { done++; one(k); });
    if (body !== null) req.write(body);
    req.end();
  };
  for (let k = 0; k < args.clients; k++) one(k);
}

function runSink() {
  let messages = 0;
  let requests = 0;
  let reported = false;
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('latin1');
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      requests++;
      const batch = body.match(/SMS2HTTP_MSG%3E/g);
      messages += batch ? batch.length / 2 : 1;
      res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(args.answer) });
      res.end(args.answer);
      if (!reported && messages >= args.count) {
        reported = true;
        emit({ type: 'sink_done', last: Date.now(), requests });
      }
    });
  });
  server.keepAliveTimeout = 60000;
  server.listen(0, '127.0.0.1', () => emit({ type: 'listening', port: server.address().port }));
}

if (args.mode === 'responder') runResponder();
else if (args.mode === 'sink') runSink();
else if (args.mode === 'load') runLoad();
else { process.stderr.write('unknown mode\n'); process.exit(2); }
