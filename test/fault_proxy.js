// A proxy in front of a web server on 127.0.0.1 that puts in one kind of
// fault, for the tests of recordings read from a server:
//
//   node fault_proxy.js UPSTREAM_PORT COUNT_FILE MODE [ARGUMENT]
//
//   pass              every request as it is
//   delay MS          every request answered MS milliseconds late
//   reset             the first answer of each range with a body cut off
//                     halfway and its connection reset
//   busy              the first try of each range answered 503
//   busy-after N      every request after the first N answered 503
//   ignore-range      requests passed on without their Range header
//   replace PATH N    after N requests, the path asked for is served from
//                     PATH instead (the object replaced mid-listing)
//
// It prints its port once listening, and writes the number of faults put
// in so far and of requests to COUNT_FILE ("FAULTS REQUESTS"), so that a
// test knows they happened. It ends with
// SIGTERM or when its stdin closes.
'use strict';
const http = require('http');
const fs = require('fs');

const [upstreamPort, countFile, mode, argument, second] = process.argv.slice(2);
let requests = 0;
let faults = 0;
const triedRanges = new Set();
const upstreamAgent = new http.Agent({keepAlive: true});

// Whole or not at all: a test may read it while requests still come.
function count() {
  fs.writeFileSync(countFile + '.new', faults + ' ' + requests);
  fs.renameSync(countFile + '.new', countFile);
}

function fault() {
  faults += 1;
  count();
}

function forward(request, response, change) {
  const headers = Object.assign({}, request.headers);
  let path = request.url;
  if (change) path = change(headers, path);
  const upstream = http.request(
    {host: '127.0.0.1', port: upstreamPort, method: request.method, path, headers,
     agent: upstreamAgent},
    (answer) => {
      if (mode === 'reset' && answer.statusCode === 206 && !triedRanges.has(request.url + headers.range)) {
        triedRanges.add(request.url + headers.range);
        const length = Number(answer.headers['content-length'] || 0);
        if (length > 1) {
          fault();
          response.writeHead(answer.statusCode, answer.headers);
          let sent = 0;
          answer.on('data', (block) => {
            if (sent >= length / 2) return;
            const part = block.subarray(0, Math.max(0, Math.ceil(length / 2) - sent));
            sent += part.length;
            response.write(part);
            if (sent >= length / 2) {
              answer.destroy();
              response.socket.destroy();
            }
          });
          return;
        }
      }
      response.writeHead(answer.statusCode, answer.headers);
      answer.pipe(response);
    });
  upstream.on('error', () => response.destroy());
  request.pipe(upstream);
}

const server = http.createServer((request, response) => {
  requests += 1;
  count();
  const key = request.url + request.headers.range;
  if (mode === 'delay') {
    setTimeout(() => forward(request, response), Number(argument));
  } else if ((mode === 'busy' && !triedRanges.has(key)) ||
             (mode === 'busy-after' && requests > Number(argument))) {
    triedRanges.add(key);
    fault();
    response.writeHead(503, {'Content-Length': '0'});
    response.end();
  } else if (mode === 'ignore-range') {
    forward(request, response, (headers, path) => {
      if (headers.range) fault();
      delete headers.range;
      return path;
    });
  } else if (mode === 'replace' && requests > Number(second)) {
    if (requests === Number(second) + 1) fault();
    forward(request, response, () => argument);
  } else {
    forward(request, response);
  }
});
server.keepAliveTimeout = 60000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(server.address().port + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
process.on('SIGTERM', () => process.exit(0));
