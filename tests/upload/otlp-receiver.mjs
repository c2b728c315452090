// An OTLP/HTTP logs receiver for the uploader's tests, on loopback. Every
// request is decoded strictly (../store/otlp/strict-decode.mjs, copied beside
// this file with its packages) and can be answered with a planned fault.
//
//   node otlp-receiver.mjs --dir=DIR [--faults=LIST] [--discard] [--tls=CERT,KEY]
// Listens on a free loopback port and writes it to DIR/port once ready.
// LIST, comma-separated, plans the answers to the first requests, one each:
//   ok             200 with an empty ExportLogsServiceResponse
//   STATUS         that status (400, 429, 500, 503, ...) with a short text
//   STATUS:ra=N    that status with "Retry-After: N" (seconds)
//   STATUS:date=N  that status with Retry-After as the HTTP date N s ahead
//   drop           the connection closed without an answer
//   slow=MS        200, but only after MS milliseconds
//   partial=N      200 with a partialSuccess rejecting N records
//   echo=STATUS    that status with the request's headers, values included,
//                  as the body (a receiver or proxy that echoes what it got)
// Later requests get ok. With --discard, bodies are not decoded or kept.
// With --tls, it speaks HTTPS with the certificate and key in those files.
// Files in DIR, appended before each answer is written:
//   received      one line "STORE_ID EVENT_ID" per log record of a request
//                 answered 200 (a slow answer only if the client still waits)
//   requests      one line per request: "N FAULT ENCODING BYTES"
//   refused       one line per request that did not decode strictly, its
//                 path and reason (it is answered 400)
//   connections   the number of connections accepted so far
// SIGTERM ends it.
import { appendFileSync, writeFileSync } from 'node:fs';
import { readFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { gunzipSync } from 'node:zlib';

const args = Object.fromEntries(
  process.argv.slice(2).map((a) => {
    const [k, ...v] = a.replace(/^--/, '').split('=');
    return [k, v.length ? v.join('=') : true];
  }),
);
const dir = args.dir;
if (!dir) {
  console.error('usage: otlp-receiver.mjs --dir=DIR [--faults=LIST] [--discard]');
  process.exit(2);
}
const discard = Boolean(args.discard);
const faults = typeof args.faults === 'string' && args.faults !== '' ? args.faults.split(',') : [];
const decodeRequest = discard ? null : (await import('./otlp/strict-decode.mjs')).decodeRequest;

let requestCount = 0;
let connectionCount = 0;

function attributes(record) {
  const out = {};
  for (const kv of record.attributes ?? []) {
    const v = kv.value?.value;
    out[kv.key] = v?.value;
  }
  return out;
}

function answer(res, status, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(body);
}

const tls = typeof args.tls === 'string' ? args.tls.split(',') : null;
const handler = (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const n = ++requestCount;
    const fault = faults[n - 1] ?? 'ok';
    let body = Buffer.concat(chunks);
    const encoding = req.headers['content-encoding'] ?? 'identity';
    appendFileSync(`${dir}/requests`, `${n} ${fault} ${encoding} ${body.length}\n`);
    if (discard) {
      answer(res, 200, '{}');
      return;
    }
    if (fault === 'drop') {
      req.socket.destroy();
      return;
    }
    let request;
    try {
      if (req.method !== 'POST' || req.headers['content-type'] !== 'application/json') {
        throw new Error(`not a POST of application/json: ${req.method} ${req.headers['content-type']}`);
      }
      if (encoding === 'gzip') {
        body = gunzipSync(body);
      } else if (encoding !== 'identity') {
        throw new Error(`unknown content encoding ${encoding}`);
      }
      request = decodeRequest(new Uint8Array(body));
    } catch (e) {
      appendFileSync(`${dir}/refused`, `${n} ${e.message}\n`);
      answer(res, 400, JSON.stringify({ error: e.message }));
      return;
    }
    const [kind, param = ''] = fault.split(':');
    const keep = () => {
      const lines = [];
      for (const rl of request.resourceLogs) {
        for (const sl of rl.scopeLogs) {
          for (const r of sl.logRecords) {
            const a = attributes(r);
            lines.push(`${a['lumenfold.store_id']} ${a['lumenfold.event_id']}`);
          }
        }
      }
      appendFileSync(`${dir}/received`, lines.length ? lines.join('\n') + '\n' : '');
    };
    if (kind === 'ok') {
      keep();
      answer(res, 200, '{}');
    } else if (kind.startsWith('slow=')) {
      setTimeout(() => {
        // A client that gave up has closed the connection: nothing was delivered.
        if (req.socket.destroyed) {
          return;
        }
        keep();
        answer(res, 200, '{}');
      }, Number(kind.slice(5)));
    } else if (kind.startsWith('partial=')) {
      keep();
      const rejected = kind.slice(8);
      answer(res, 200, JSON.stringify({ partialSuccess: { rejectedLogRecords: rejected, errorMessage: 'some records were refused' } }));
    } else if (kind.startsWith('echo=')) {
      answer(res, Number(kind.slice(5)), JSON.stringify({ error: 'refused', headers: req.headers }));
    } else if (/^\d{3}$/.test(kind)) {
      const headers = {};
      if (param.startsWith('ra=')) {
        headers['Retry-After'] = param.slice(3);
      } else if (param.startsWith('date=')) {
        headers['Retry-After'] = new Date(Date.now() + Number(param.slice(5)) * 1000).toUTCString();
      }
      answer(res, Number(kind), JSON.stringify({ error: `planned ${kind}` }), headers);
    } else {
      appendFileSync(`${dir}/refused`, `${n} unknown fault ${fault}\n`);
      answer(res, 500, 'unknown fault');
    }
  });
};
const server = tls
  ? createHttpsServer({ cert: readFileSync(tls[0]), key: readFileSync(tls[1]) }, handler)
  : createHttpServer(handler);
server.keepAliveTimeout = 60000;
server.on(tls ? 'secureConnection' : 'connection', () => {
  writeFileSync(`${dir}/connections`, `${++connectionCount}\n`);
});
server.listen(0, '127.0.0.1', () => {
  writeFileSync(`${dir}/port.tmp`, `${server.address().port}\n`);
  // Written whole, then renamed: a reader never sees half a number.
  import('node:fs').then((fs) => fs.renameSync(`${dir}/port.tmp`, `${dir}/port`));
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
