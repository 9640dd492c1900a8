'use strict';
// A stand-in for the search daemon on its Unix-domain socket (its named pipe on Windows), run as a child
// process so that the add-on's blocking calls on the test's own thread can reach it.
//   node scripted_daemon.js <socket path or pipe name> < <replies as JSON>
// The replies map a request line (without its line feed) to the exact bytes to answer; a request without
// an entry gets the daemon's "unknown request" error line. Each connection is answered once the client
// has finished writing (on a named pipe, once a line feed arrives), then closed. Prints "ready" when it listens, then one JSON line per connection
// holding the request bytes it received.
const fs = require('node:fs');
const net = require('node:net');

const [socketPath] = process.argv.slice(2);
const replies = JSON.parse(fs.readFileSync(0, 'utf8'));

const isPipeName = process.platform === 'win32';

if (!isPipeName) fs.rmSync(socketPath, { force: true });
const server = net.createServer({ allowHalfOpen: true }, (connection) => {
  const chunks = [];
  let answered = false;
  const answer = () => {
    if (answered) return;
    answered = true;
    const request = Buffer.concat(chunks).toString('utf8');
    process.stdout.write(`${JSON.stringify(request)}\n`);
    const line = request.replace(/\n$/, '');
    connection.end(Object.hasOwn(replies, line) ? replies[line] : `ERR unknown request: ${line}\n`);
  };
  connection.on('data', (chunk) => {
    chunks.push(chunk);
    // A client of a named pipe cannot close its writing side alone: its request ends with the line.
    if (isPipeName && chunk.includes(0x0a)) answer();
  });
  connection.on('error', () => {});
  connection.on('end', answer);
});
server.listen(socketPath, () => {
  // Reachable by every user, as a squatter would make it; a pipe name has no mode to change.
  if (!isPipeName) fs.chmodSync(socketPath, 0o666);
  process.stdout.write('ready\n');
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
