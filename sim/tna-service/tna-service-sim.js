'use strict';
// Simulator of the remote time-and-attendance service: the REST endpoints
// and the Socket.IO events the gateway uses, on one loopback port, plain or
// TLS. Scripted through JSON lines on stdin (one answer line on stdout per
// command); see README.md.

const fs = require('fs');
const http = require('http');
const https = require('https');
const readline = require('readline');
const { Server } = require('socket.io');

function parseArguments(argv) {
  const options = {
    host: '127.0.0.1',
    port: 0,
    tlsCert: null,
    tlsKey: null,
    pingInterval: 25000,
    pingTimeout: 20000,
    tags: [],
    authorize: 'authorized',
    record: null,
  };
  for (let i = 2; i < argv.length; ++i) {
    const name = argv[i];
    const value = argv[i + 1];
    switch (name) {
      case '--host': options.host = value; ++i; break;
      case '--port': options.port = Number(value); ++i; break;
      case '--tls-cert': options.tlsCert = value; ++i; break;
      case '--tls-key': options.tlsKey = value; ++i; break;
      case '--ping-interval': options.pingInterval = Number(value); ++i; break;
      case '--ping-timeout': options.pingTimeout = Number(value); ++i; break;
      case '--tags': options.tags = value.split(',').filter((tag) => tag.length > 0); ++i; break;
      case '--authorize': options.authorize = value; ++i; break;
      case '--record': options.record = value; ++i; break;
      default:
        process.stderr.write(`tna-service-sim: unknown option ${name}\n`);
        process.exit(2);
    }
  }
  return options;
}

const options = parseArguments(process.argv);

// Answers per REST endpoint: a queue of scripted answers taken one per
// request, then the default answer.
const endpoints = {
  activity: { method: 'POST', path: '/iot/activity', queue: [] },
  scans: { method: 'PUT', path: '/iot/scans', queue: [] },
  tags: { method: 'GET', path: '/iot/tags', queue: [] },
};
let allowedTags = options.tags.slice();
let authorizeAnswer = { answer: options.authorize, code: 1, message: 'Gateway not authorized', uuid: '' };
let tagScanAnswer = { answer: 'processed', direction: 'IN' };
// Raw Socket.IO packets sent on every new connection before its CONNECT
// acknowledgement.
let earlyPackets = [];
const requests = [];
const events = [];

// With --record, every request and event is also appended to a file, one
// JSON line each, written before the answer goes out: the record survives the
// simulator being killed and started again, which a ledger of punches needs.
function keep(kind, entry) {
  if (options.record) {
    fs.appendFileSync(options.record, JSON.stringify(Object.assign({ kind }, entry)) + '\n');
  }
}

function nameForPath(method, path) {
  for (const name of Object.keys(endpoints)) {
    if (endpoints[name].method === method && endpoints[name].path === path) {
      return name;
    }
  }
  return null;
}

function headersOf(request) {
  // rawHeaders keeps the names as the client wrote them.
  const headers = {};
  for (let i = 0; i + 1 < request.rawHeaders.length; i += 2) {
    headers[request.rawHeaders[i]] = request.rawHeaders[i + 1];
  }
  return headers;
}

function defaultTagsAnswer(query) {
  const page = Number(query.get('page') || '0');
  const size = Math.max(1, Number(query.get('size') || '50'));
  const totalPages = Math.max(1, Math.ceil(allowedTags.length / size));
  const content = allowedTags.slice(page * size, (page + 1) * size);
  return {
    status: 200,
    body: JSON.stringify({ content, first: page === 0, last: page >= totalPages - 1, totalPages }),
  };
}

function defaultAnswer(name, query) {
  switch (name) {
    case 'activity': return { status: 201, body: JSON.stringify({ direction: 'IN' }) };
    case 'scans': return { status: 200, body: '' };
    case 'tags': return defaultTagsAnswer(query);
    default: return { status: 404, body: '' };
  }
}

function answerRequest(request, response, body) {
  const url = new URL(request.url, 'http://sim');
  const name = nameForPath(request.method, url.pathname);
  let answer = name === null ? { status: 404, body: '' } : (endpoints[name].queue.shift() || defaultAnswer(name, url.searchParams));
  // What the service did with the request: the status it answered with, or
  // that it dropped the connection without one.
  const entry = {
    method: request.method,
    url: request.url,
    path: url.pathname,
    headers: headersOf(request),
    body,
    status: answer.drop ? 0 : answer.status,
    dropped: answer.drop === true,
    delayMs: answer.delayMs || 0,
  };
  requests.push(entry);
  keep('request', { method: entry.method, path: entry.path, body, status: entry.status, dropped: entry.dropped,
    delayMs: entry.delayMs });
  const send = () => {
    if (answer.drop) {
      request.socket.destroy();
      return;
    }
    const headers = Object.assign({ 'Content-Type': 'application/json' }, answer.headers || {});
    response.writeHead(answer.status, headers);
    response.end(answer.body || '');
  };
  if (answer.delayMs) {
    setTimeout(send, answer.delayMs);
  } else {
    send();
  }
}

function onRequest(request, response) {
  // Socket.IO's own requests are answered by its engine.
  if (request.url.startsWith('/socket.io/')) {
    return;
  }
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => answerRequest(request, response, Buffer.concat(chunks).toString('utf8')));
}

const server = options.tlsCert
  ? https.createServer({ cert: fs.readFileSync(options.tlsCert), key: fs.readFileSync(options.tlsKey) }, onRequest)
  : http.createServer(onRequest);

const io = new Server(server, {
  pingInterval: options.pingInterval,
  pingTimeout: options.pingTimeout,
  transports: ['websocket', 'polling'],
});

io.engine.on('connection', (rawSocket) => {
  for (const packet of earlyPackets) {
    rawSocket.send(packet);
  }
});

io.on('connection', (socket) => {
  events.push({ event: 'connect', args: [socket.handshake.auth], query: socket.handshake.query });
  keep('event', { event: 'connect' });
  socket.onAny((event, ...args) => {
    let ack = null;
    if (args.length > 0 && typeof args[args.length - 1] === 'function') {
      ack = args.pop();
    }
    // For a tag scan, how the service answered it.
    const answered = event === 'tag.scan' ? tagScanAnswer.answer : undefined;
    events.push({ event, args, ack: ack !== null, answered });
    keep('event', { event, args, answered });
    if (event === 'authorize') {
      if (authorizeAnswer.answer === 'authorized') {
        socket.emit('authorized', {});
      } else if (authorizeAnswer.answer === 'exception') {
        socket.emit('exception', { code: authorizeAnswer.code, message: authorizeAnswer.message, uuid: authorizeAnswer.uuid });
      }
    } else if (event === 'tag.scan') {
      if (tagScanAnswer.answer === 'processed') {
        socket.emit('tag.scan.processed', JSON.stringify({ direction: tagScanAnswer.direction }));
      } else if (tagScanAnswer.answer === 'error') {
        socket.emit('tag.scan.error', {});
      }
    }
    if (ack !== null) {
      ack(...args);
    }
  });
  socket.on('disconnect', (reason) => {
    events.push({ event: 'disconnect', args: [reason] });
    keep('event', { event: 'disconnect', args: [reason] });
  });
});

function runCommand(command) {
  switch (command.cmd) {
    case 'answer':
      if (!endpoints[command.endpoint]) {
        throw new Error(`unknown endpoint ${command.endpoint}`);
      }
      if (command.replace) {
        endpoints[command.endpoint].queue.length = 0;
      }
      endpoints[command.endpoint].queue.push(...command.answers);
      return {};
    case 'tags':
      allowedTags = command.tags.slice();
      return {};
    case 'authorize':
      authorizeAnswer = Object.assign({ code: 1, message: '', uuid: '' }, command);
      return {};
    case 'tag-scan':
      tagScanAnswer = Object.assign({ direction: 'IN' }, command);
      return {};
    case 'emit':
      if (command.ack) {
        // The client's answer is recorded as an event named "ack".
        for (const socket of io.of('/').sockets.values()) {
          socket.timeout(5000).emit(command.event, ...(command.args || []), (error, ...answers) => {
            events.push({ event: 'ack', args: error ? [String(error.message || error)] : answers });
          });
        }
      } else {
        io.emit(command.event, ...(command.args || []));
      }
      return { sockets: io.of('/').sockets.size };
    case 'raw':
      for (const socket of io.of('/').sockets.values()) {
        socket.conn.send(command.packet);
      }
      return { sockets: io.of('/').sockets.size };
    case 'early':
      earlyPackets = command.packets.slice();
      return {};
    case 'kill-sockets':
      // Closes the transports without a Socket.IO goodbye, as a crash would.
      for (const socket of io.of('/').sockets.values()) {
        socket.conn.close();
      }
      return {};
    case 'disconnect-sockets':
      io.disconnectSockets(true);
      return {};
    case 'sockets':
      return { sockets: io.of('/').sockets.size };
    case 'requests':
      return { requests };
    case 'events':
      return { events };
    case 'clear':
      requests.length = 0;
      events.length = 0;
      return {};
    default:
      throw new Error(`unknown command ${command.cmd}`);
  }
}

server.listen(options.port, options.host, () => {
  process.stdout.write(JSON.stringify({ listening: server.address().port }) + '\n');
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    if (line.trim().length === 0) {
      return;
    }
    let reply;
    try {
      reply = Object.assign({ ok: true }, runCommand(JSON.parse(line)));
    } catch (error) {
      reply = { ok: false, error: String(error.message || error) };
    }
    process.stdout.write(JSON.stringify(reply) + '\n');
  });
  // Without a controller (the demo) the simulator runs until it is killed.
  lines.on('close', () => {});
});
