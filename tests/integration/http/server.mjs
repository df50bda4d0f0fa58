// Loopback HTTP and HTTPS server for the HTTP client's tests.
//
//   node server.mjs CERT_DIR
//
// Listens on 127.0.0.1 on three free ports (plain HTTP/1.1, TLS HTTP/1.1 and TLS HTTP/2, the TLS
// ones with CERT_DIR/server.pem), prints {"http":PORT,"https":PORT,"h2":PORT} as one line, and exits when its standard input closes, so it
// never outlives the test that started it. Each path is one scripted answer:
//   /echo              200, JSON: method, url, httpVersion, rawHeaders, body (as received); a
//                      request in absolute form (through a proxy) has "proxied": true
//   /status/N          status N, empty body
//   /redirect/N        status N with Location: /echo
//   /cookies           three Set-Cookie fields in order, and a second field X-Many
//   /bytes/N           200 with a body of N bytes "a"
//   /chunked/N         the same without Content-Length, in chunks of at most 1000 bytes
//   /fields/N          (not over HTTP/2) 200 with N extra fields of 100 bytes each, empty body
//   /interim/N         (not over HTTP/2) N interim "100 Continue" replies, then 200, empty body
//   /hang              reads the request and never answers
//   /stall             200 head and 5 body bytes of a promised 100, then nothing
//   /raw?b64=...       (not over HTTP/2) writes the decoded bytes to the socket as the whole reply and closes;
//                      with &hold=1 it keeps the connection open after them instead
import http from 'node:http';
import https from 'node:https';
import http2 from 'node:http2';
import fs from 'node:fs';
import path from 'node:path';

const certDir = process.argv[2];
const held = new Set();

function handle(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => answer(req, res, Buffer.concat(chunks)));
}

function answer(req, res, body) {
  const proxied = /^[a-z]+:\/\//i.test(req.url);
  const url = new URL(req.url, 'http://placeholder');
  const p = url.pathname;
  let m;
  if (p === '/echo') {
    const text = JSON.stringify({
      method: req.method, url: req.url, httpVersion: req.httpVersion, proxied, rawHeaders: req.rawHeaders,
      body: body.toString('utf8'),
    });
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(text);
  } else if ((m = p.match(/^\/status\/(\d+)$/))) {
    res.writeHead(Number(m[1]));
    res.end();
  } else if ((m = p.match(/^\/redirect\/(\d+)$/))) {
    res.writeHead(Number(m[1]), { Location: '/echo' });
    res.end('moved');
  } else if (p === '/cookies') {
    res.setHeader('Set-Cookie', [
      'first=1; Path=/; Secure; HttpOnly',
      'tbrq_session=abc; Path=/; Secure; HttpOnly',
      'last=3; Domain=example.test',
    ]);
    res.setHeader('X-Many', ['one', 'two']);
    res.writeHead(200);
    res.end('{}');
  } else if ((m = p.match(/^\/bytes\/(\d+)$/))) {
    const n = Number(m[1]);
    res.writeHead(200, { 'Content-Length': String(n) });
    res.end(Buffer.alloc(n, 'a'));
  } else if ((m = p.match(/^\/chunked\/(\d+)$/))) {
    // No Content-Length: the client learns the size only while reading.
    let left = Number(m[1]);
    res.writeHead(200);
    while (left > 0) {
      const n = Math.min(left, 1000);
      res.write(Buffer.alloc(n, 'b'));
      left -= n;
    }
    res.end();
  } else if ((m = p.match(/^\/fields\/(\d+)$/))) {
    let head = 'HTTP/1.1 200 OK\r\nContent-Length: 0\r\n';
    for (let i = 0; i < Number(m[1]); i++) head += `X-Field-${String(i).padStart(8, '0')}: ${'v'.repeat(80)}\r\n`;
    req.socket.end(head + '\r\n');
  } else if ((m = p.match(/^\/interim\/(\d+)$/))) {
    req.socket.end('HTTP/1.1 100 Continue\r\n\r\n'.repeat(Number(m[1])) + 'HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n');
  } else if (p === '/hang') {
    held.add(res);
  } else if (p === '/stall') {
    res.writeHead(200, { 'Content-Length': '100' });
    res.write('12345');
    held.add(res);
  } else if (p === '/raw') {
    const bytes = Buffer.from(url.searchParams.get('b64') ?? '', 'base64');
    if (url.searchParams.get('hold') === '1') {
      req.socket.write(bytes);
      held.add(res);
    } else {
      req.socket.end(bytes);
    }
  } else {
    res.writeHead(404);
    res.end();
  }
}

const plain = http.createServer(handle);
const credentials = {
  cert: fs.readFileSync(path.join(certDir, 'server.pem')),
  key: fs.readFileSync(path.join(certDir, 'server.key')),
};
const tls = https.createServer(credentials, handle);
// HTTP/2 only: a client that cannot speak it fails instead of falling back to HTTP/1.1.
const h2 = http2.createSecureServer(credentials, handle);

const listen = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
const [httpPort, httpsPort, h2Port] = await Promise.all([listen(plain), listen(tls), listen(h2)]);
process.stdout.write(JSON.stringify({ http: httpPort, https: httpsPort, h2: h2Port }) + '\n');

process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
