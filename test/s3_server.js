// An S3 server on 127.0.0.1 for the tests of recordings on S3: s3rver
// (buckets, keys, ranges, ETags), behind a proxy that checks each signed
// request's Signature Version 4 with the AWS SDK's own signer, which
// s3rver does not, and answers 403 SignatureDoesNotMatch where it differs.
// Requests without a signature pass, as a public bucket takes them.
//
//   node s3_server.js DATA_DIR ACCESS_KEY SECRET_KEY BUCKET KEY=FILE...
//
// It puts each FILE in BUCKET under KEY, prints the proxy's port, and ends
// with SIGTERM or when its stdin closes.
'use strict';
const http = require('http');
const fs = require('fs');
const S3rver = require('s3rver');
const {SignatureV4} = require('@smithy/signature-v4');
const {Hash} = require('@smithy/hash-node');

const [directory, accessKey, secretKey, bucket, ...objects] = process.argv.slice(2);

function answer(response, status, code) {
  const body = `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code></Error>`;
  response.writeHead(status, {'Content-Type': 'application/xml', 'Content-Length': body.length});
  response.end(body);
}

// Whether the request's Authorization is the one the SDK's signer makes of
// the headers it names, with the test's secret key.
async function signedRight(request) {
  const match = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/
      .exec(request.headers.authorization);
  if (!match || match[1] !== accessKey) return 'InvalidAccessKeyId';
  const [, , , region, signedHeaders, signature] = match;
  const headers = {};
  for (const name of signedHeaders.split(';')) headers[name] = request.headers[name] || '';
  const amzDate = request.headers['x-amz-date'] || '';
  const date = new Date(amzDate.replace(/^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/,
                                        '$1-$2-$3T$4:$5:$6Z'));
  const [path, query] = request.url.split('?');
  const signer = new SignatureV4({
    credentials: {accessKeyId: accessKey, secretAccessKey: secretKey,
                  sessionToken: request.headers['x-amz-security-token']},
    region, service: 's3', sha256: Hash.bind(null, 'sha256'), uriEscapePath: false,
    applyChecksum: false,
  });
  const signed = await signer.sign(
      {method: request.method, protocol: 'http:', hostname: request.headers.host,
       path: decodeURIComponent(path), query: Object.fromEntries(new URLSearchParams(query || '')),
       headers},
      {signingDate: date, unsignableHeaders: new Set(), signableHeaders: new Set(Object.keys(headers))});
  const ours = /Signature=([0-9a-f]{64})/.exec(signed.headers.authorization);
  return ours && ours[1] === signature ? '' : 'SignatureDoesNotMatch';
}

async function main() {
  const s3rver = new S3rver({address: '127.0.0.1', port: 0, silent: true, directory,
                             configureBuckets: [{name: bucket}], allowMismatchedSignatures: true});
  const {port} = await s3rver.run();
  for (const object of objects) {
    const at = object.indexOf('=');
    const body = fs.readFileSync(object.slice(at + 1));
    await new Promise((resolve, reject) => {
      const put = http.request({host: '127.0.0.1', port, method: 'PUT',
                                path: `/${bucket}/${object.slice(0, at)}`,
                                headers: {'Content-Length': body.length}}, (reply) => {
        reply.resume();
        reply.on('end', resolve);
      });
      put.on('error', reject);
      put.end(body);
    });
  }
  const agent = new http.Agent({keepAlive: true});
  const proxy = http.createServer(async (request, response) => {
    if (request.headers.authorization) {
      const refusal = await signedRight(request);
      if (refusal) return answer(response, 403, refusal);
    }
    const headers = Object.assign({}, request.headers);
    delete headers.authorization;
    const upstream = http.request(
        {host: '127.0.0.1', port, method: request.method, path: request.url, headers, agent},
        (reply) => {
          response.writeHead(reply.statusCode, reply.headers);
          reply.pipe(response);
        });
    upstream.on('error', () => response.destroy());
    request.pipe(upstream);
  });
  proxy.keepAliveTimeout = 60000;
  proxy.listen(0, '127.0.0.1', () => process.stdout.write(proxy.address().port + '\n'));
}

main().catch((error) => {
  process.stderr.write(String(error.stack || error) + '\n');
  process.exit(1);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
process.on('SIGTERM', () => process.exit(0));
