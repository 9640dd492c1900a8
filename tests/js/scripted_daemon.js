'use strict';
// A stand-in for the search daemon on its Unix-domain socket, run as a child process so that the add-on's
// blocking calls on the test's own thread can reach it.
//   node scripted_daemon.js <socket path> <replies as JSON>
// The replies map a request line (without its line feed) to the exact bytes to answer; a request without
// an entry gets the daemon's "unknown request" error line. Each connection is answered once the client
// has finished writing, then closed. Prints "ready" when it listens, then one JSON line per connection
// holding the request bytes it received.
const fs = require('node:fs');
const net = require('node:net');

const [socketPath, repliesJson] = process.argv.slice(2);
const replies = JSON.parse(repliesJson);

fs.rmSync(socketPath, { force: true });
const server = net.createServer({ allowHalfOpen: true }, (connection) => {
  const chunks = [];
  connection.on('data', (chunk) => chunks.push(chunk));
  connection.on('error', () => {});
  connection.on('end', () => {
    const request = Buffer.concat(chunks).toString('utf8');
    process.stdout.write(`${JSON.stringify(request)}\n`);
    const line = request.replace(/\n$/, '');
    connection.end(Object.hasOwn(replies, line) ? replies[line] : `ERR unknown request: ${line}\n`);
  });
});
server.listen(socketPath, () => {
  // Reachable by every user, as a squatter would make it.
  fs.chmodSync(socketPath, 0o666);
  process.stdout.write('ready\n');
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
