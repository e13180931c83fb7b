// A mail server for the tests of the outgoing SMTP connector, built on the
// npm "smtp-server" package; every mail it takes is read back by
// "mailparser". One JSON object per line on standard output:
//   {"event":"listening","port":N}
//   {"event":"auth","method":"PLAIN","username":"u","ok":true,"secure":false}
//   {"event":"mail","from":...,"mailArgs":{...},"to":[...],"rcptArgs":[...],
//    "secure":bool,"subject":...,"text":...,"headers":{...},"raw":base64,
//    "attachments":[{contentType,filename,size,checksum}],"mailsInSession":n}
//   {"event":"close","mails":n} when a client's connection ends
// Options:
//   --port N --host H         where to listen (default 127.0.0.1)
//   --key F --cert F          offer STARTTLS with this key and certificate
//   --no-starttls             offer no STARTTLS
//   --auth M1,M2              offer AUTH with these mechanisms (user quz,
//                             password changeme); AUTH is required
//   --size N                  announce and enforce SIZE
//   --dsn                     announce DSN
//   --no-smtputf8             do not announce SMTPUTF8
//   --rcpt-code N             answer every RCPT with code N
'use strict';
const fs = require('fs');
const { SMTPServer } = require('smtp-server');
const { simpleParser } = require('mailparser');

const args = process.argv.slice(2);
function opt(name, def) {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : def;
}
const has = (name) => args.includes(name);
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

const mechs = opt('--auth', '') ? opt('--auth').split(',') : [];
const options = {
  logger: false,
  secure: false,
  banner: 'test sink',
  authMethods: mechs.length ? mechs : ['PLAIN', 'LOGIN'],
  authOptional: mechs.length === 0,
  allowInsecureAuth: true,
  hideDSN: !has('--dsn'),
  hideSMTPUTF8: has('--no-smtputf8'),
  disabledCommands: [],
};
if (mechs.length === 0) options.disabledCommands.push('AUTH');
if (opt('--key') && !has('--no-starttls')) {
  options.key = fs.readFileSync(opt('--key'));
  options.cert = fs.readFileSync(opt('--cert'));
} else {
  options.disabledCommands.push('STARTTLS');
}
if (opt('--size')) options.size = parseInt(opt('--size'), 10);
const rcptCode = opt('--rcpt-code') ? parseInt(opt('--rcpt-code'), 10) : 0;

options.onAuth = (auth, session, cb) => {
  let ok;
  if (auth.method === 'CRAM-MD5') ok = auth.username === 'quz' && auth.validatePassword('changeme');
  else ok = auth.username === 'quz' && auth.password === 'changeme';
  out({ event: 'auth', method: auth.method, username: auth.username, ok, secure: !!session.secure });
  if (!ok) return cb(new Error('Invalid username or password'));
  cb(null, { user: auth.username });
};
options.onRcptTo = (address, session, cb) => {
  if (rcptCode) {
    const err = new Error('refused by the test');
    err.responseCode = rcptCode;
    return cb(err);
  }
  cb();
};
options.onData = (stream, session, cb) => {
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  stream.on('end', async () => {
    if (stream.sizeExceeded) {
      const err = new Error('message too big');
      err.responseCode = 552;
      return cb(err);
    }
    const raw = Buffer.concat(chunks);
    session.mails = (session.mails || 0) + 1;
    let parsed = {};
    try {
      parsed = await simpleParser(raw);
    } catch (e) {
      parsed = { error: String(e) };
    }
    const headers = {};
    if (parsed.headerLines)
      for (const h of parsed.headerLines) headers[h.key] = (headers[h.key] ? headers[h.key] + '\n' : '') + h.line;
    out({
      event: 'mail',
      from: session.envelope.mailFrom ? session.envelope.mailFrom.address : null,
      mailArgs: session.envelope.mailFrom ? session.envelope.mailFrom.args : null,
      to: session.envelope.rcptTo.map((r) => r.address),
      rcptArgs: session.envelope.rcptTo.map((r) => r.args),
      dsn: session.envelope.dsn || null,
      secure: !!session.secure,
      user: session.user || null,
      subject: parsed.subject === undefined ? null : parsed.subject,
      text: parsed.text === undefined ? null : parsed.text,
      headers,
      raw: raw.toString('base64'),
      attachments: (parsed.attachments || []).map((a) => ({
        contentType: a.contentType,
        filename: a.filename || null,
        size: a.size,
        checksum: a.checksum,
      })),
      mailsInSession: session.mails,
    });
    cb(null, 'queued');
  });
};
options.onClose = (session) => out({ event: 'close', mails: session.mails || 0 });

const server = new SMTPServer(options);
server.on('error', (e) => out({ event: 'error', message: String(e) }));
const port = parseInt(opt('--port', '0'), 10);
server.listen(port, opt('--host', '127.0.0.1'), () => {
  out({ event: 'listening', port: server.server.address().port });
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
