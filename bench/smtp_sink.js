// Fast mail sink for the SMTP throughput benchmark, on the npm package
// "smtp-server" from tests/support: takes every mail at once without
// parsing it.
//
//   node smtp_sink.js --count C
//     Listens on a free loopback port (printed first as
//     {"type":"listening","port":N}); when C mails have come, prints
//     {"type":"sink_done","count":C,"last":<ms>} with the wall-clock time
//     of the last one (and again after each further C).
'use strict';
const path = require('path');
const { SMTPServer } = require(path.join(__dirname, '..', 'tests', 'support', 'node_modules', 'smtp-server'));

let count = 1000;
for (let i = 2; i < process.argv.length; i++)
  if (process.argv[i] === '--count') count = Number(process.argv[++i]);
const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n');

let n = 0;
const server = new SMTPServer({
  logger: false,
  authOptional: true,
  disabledCommands: ['AUTH', 'STARTTLS'],
  maxClients: 1000,
  onData(stream, session, cb) {
    stream.on('data', () => {});
    stream.on('end', () => {
      n++;
      if (n % count === 0) emit({ type: 'sink_done', count: n, last: Date.now() });
      cb(null, 'queued');
    });
  },
});
server.on('error', (e) => emit({ type: 'error', message: String(e) }));
server.listen(0, '127.0.0.1', () => emit({ type: 'listening', port: server.server.address().port }));
process.on('SIGTERM', () => process.exit(0));
