// A stand-in for the service's release files over HTTPS on loopback, scripted over stdin.
//
//   node manifest_server.mjs CERT_DIR
// prints {"port": N, "proxy": P} once both listen: the HTTPS server on N, and on P a plain HTTP
// proxy that tunnels every CONNECT to N, whatever its target. Then, one JSON line per command on
// stdin:
//   {"answer": {"status": 200, "headers": {...}, "body": "...", "stall": false, "chunked": false}}
//       queues the answer for the next request ("stall": send the head, never the body;
//       "chunked": send the body in two pieces without a length);
//   {"log": true}
//       prints the requests received since the last log: [{"method", "path", "headers"}], and
//       the proxy's tunnels as {"method": "CONNECT", "path": target};
// each command is acknowledged by one line on stdout. With no answer queued, a request gets a
// manifest that would be an offer, so that a request that should not have happened shows.
// Ends when stdin closes.
import https from 'node:https';
import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const dir = process.argv[2];
const queue = [];
let requests = [];
const fallback = { status: 200, headers: { 'content-type': 'application/json' }, body: '{"version":"9.9.9","build":99}' };

const server = https.createServer(
  { key: fs.readFileSync(path.join(dir, 'server.key')), cert: fs.readFileSync(path.join(dir, 'server.pem')) },
  (req, res) => {
    requests.push({ method: req.method, path: req.url, headers: req.headers });
    const answer = queue.length > 0 ? queue.shift() : fallback;
    res.writeHead(answer.status, answer.headers ?? {});
    if (answer.stall) {
      res.flushHeaders();
      return; // the client gives up; nothing more is sent
    }
    const body = answer.body ?? '';
    if (answer.chunked) {
      res.write(body.slice(0, 1));
      res.end(body.slice(1));
      return;
    }
    res.end(body);
  },
);

const proxy = http.createServer((req, res) => {
  res.writeHead(405);
  res.end();
});
proxy.on('connect', (req, client, head) => {
  requests.push({ method: 'CONNECT', path: req.url, headers: req.headers });
  const upstream = net.connect(server.address().port, '127.0.0.1', () => {
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  upstream.on('error', () => client.destroy());
  client.on('error', () => upstream.destroy());
});

server.listen(0, '127.0.0.1', () => {
  proxy.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ port: server.address().port, proxy: proxy.address().port }) + '\n');
  });
});

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  const command = JSON.parse(line);
  if (command.answer) {
    queue.push(command.answer);
    process.stdout.write('{"ok":true}\n');
  } else if (command.log) {
    process.stdout.write(JSON.stringify(requests) + '\n');
    requests = [];
  }
});
lines.on('close', () => process.exit(0));
