// Builds, with the OpenTelemetry JavaScript SDK, the log records of an event
// store's JSON Lines export with ids (lumenfold-store export --format jsonl
// --with-ids: each line's store_id and id become the records'
// lumenfold.store_id and lumenfold.event_id attributes, first) and the
// rows' logged times (microseconds, one a line, as the store holds them), has
// the SDK's OTLP JSON serializer encode them, and compares the result
// structurally with lumenfold-store's own OTLP JSON export of the same rows.
//   node compare.mjs EXPORT-WITH-IDS.jsonl TIMES EXPORT.otlp.jsonl VERSION
// Exits 0 when every request matches, 1 with the first difference otherwise.
import { readFileSync } from 'node:fs';
import { LoggerProvider, SimpleLogRecordProcessor, InMemoryLogRecordExporter } from '@opentelemetry/sdk-logs';
import { JsonLogsSerializer } from '@opentelemetry/otlp-transformer';
import { resourceFromAttributes } from '@opentelemetry/resources';

const [jsonlPath, timesPath, otlpPath, version] = process.argv.slice(2);
if (!version) {
  console.error('usage: node compare.mjs EXPORT-WITH-IDS.jsonl TIMES EXPORT.otlp.jsonl VERSION');
  process.exit(2);
}
const lines = (path) => readFileSync(path, 'utf8').split('\n').filter((l) => l !== '');
const events = lines(jsonlPath).map((l) => JSON.parse(l));
const times = lines(timesPath).map((l) => BigInt(l));
const ours = lines(otlpPath).map((l) => JSON.parse(l));
if (times.length !== events.length) throw new Error(`${times.length} times for ${events.length} events`);

// Microseconds since the epoch as an HrTime [seconds, nanoseconds].
const hrTime = (micros) => [Number(micros / 1000000n), Number(micros % 1000000n) * 1000];

// The store and event ids, then the typed JSON Lines fields, as SDK
// attributes (in insertion order). A JavaScript number that is a whole number
// becomes an intValue in the SDK, so the fixture holds no whole-valued
// double; and an object would reorder integer-like keys.
function attributes(event) {
  const { store_id: storeId, id, fields } = event;
  if (!/^[0-9a-f]{32}$/.test(storeId ?? '')) throw new Error(`line of id ${id}: store_id ${JSON.stringify(storeId)}`);
  if (!Number.isSafeInteger(id) || id < 1) throw new Error(`a line's id ${JSON.stringify(id)}`);
  const out = { 'lumenfold.store_id': storeId, 'lumenfold.event_id': id };
  for (const [key, value] of Object.entries(fields)) {
    if (/^(0|[1-9][0-9]*)$/.test(key)) throw new Error(`integer-like key ${key} would be reordered`);
    if (key in out) throw new Error(`field ${key} would replace an id attribute`);
    if (value === null) throw new Error(`field ${key}: a double that is not finite`);
    out[key] = value;
  }
  return out;
}

const exporter = new InMemoryLogRecordExporter();
// The mapping of schema/README.md: the resource and the scope name the
// library, every record is INFO and has no body.
const provider = new LoggerProvider({
  resource: resourceFromAttributes({
    'telemetry.sdk.name': 'lumenfold',
    'telemetry.sdk.language': 'cpp',
    'telemetry.sdk.version': version,
  }),
  processors: [new SimpleLogRecordProcessor({ exporter })],
});
const logger = provider.getLogger('lumenfold', version);
for (const [i, event] of events.entries()) {
  const time = hrTime(times[i]);
  logger.emit({
    eventName: event.type,
    timestamp: time,
    observedTimestamp: time,
    severityNumber: 9,
    attributes: attributes(event),
  });
}
await provider.forceFlush();
const records = exporter.getFinishedLogRecords();
if (records.length !== events.length) throw new Error(`the SDK kept ${records.length} of ${events.length} records`);

// Proto3 JSON leaves default values out and reads an int64 as a number or a
// text: both sides are brought to one form before they are compared.
const defaults = { droppedAttributesCount: 0, severityNumber: 0, severityText: '', flags: 0, traceId: '', spanId: '', schemaUrl: '' };
function normal(value, key) {
  if (Array.isArray(value)) return value.map((v) => normal(v));
  if (value !== null && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) {
      if (v === undefined || (k in defaults && v === defaults[k])) continue;
      if (k === 'body' && v && typeof v === 'object' && Object.keys(v).length === 0) continue;
      out[k] = normal(v, k);
    }
    return out;
  }
  if (['intValue', 'timeUnixNano', 'observedTimeUnixNano'].includes(key)) return String(BigInt(value));
  if (key === 'doubleValue' && typeof value === 'string') return value;  // NaN, Infinity
  if (key === 'doubleValue') return Number(value);
  return value;
}

// The first path where a and b differ (object members in any order), or null.
function difference(a, b, path = '$') {
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b)) return `${path}: array against ${JSON.stringify(b)}`;
    if (a.length !== b.length) return `${path}: ${a.length} elements against ${b.length}`;
    for (let i = 0; i < a.length; ++i) {
      const d = difference(a[i], b[i], `${path}[${i}]`);
      if (d) return d;
    }
    return null;
  }
  if (a !== null && b !== null && typeof a === 'object' && typeof b === 'object') {
    const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
    for (const k of keys) {
      if (!(k in a)) return `${path}.${k}: only in the SDK's request (${JSON.stringify(b[k])})`;
      if (!(k in b)) return `${path}.${k}: only in lumenfold-store's (${JSON.stringify(a[k])})`;
      const d = difference(a[k], b[k], `${path}.${k}`);
      if (d) return d;
    }
    return null;
  }
  return Object.is(a, b) ? null : `${path}: ${JSON.stringify(a)} against ${JSON.stringify(b)}`;
}

// Each of our lines is one batch: the SDK encodes the same slice of records.
let at = 0;
let failed = false;
for (const [i, request] of ours.entries()) {
  const count = request.resourceLogs[0].scopeLogs[0].logRecords.length;
  const theirs = JSON.parse(new TextDecoder().decode(JsonLogsSerializer.serializeRequest(records.slice(at, at + count))));
  // The one known difference: the SDK drops an attribute with the empty key
  // (OTLP allows none) without counting it; lumenfold-store counts it in
  // droppedAttributesCount. Checked here, then left out of the comparison.
  const mine = normal(request);
  for (const [j, record] of mine.resourceLogs[0].scopeLogs[0].logRecords.entries()) {
    const empty = Object.keys(events[at + j].fields).filter((k) => k === '').length;
    if ((record.droppedAttributesCount ?? 0) !== empty) {
      console.error(`request ${i + 1}, record ${j + 1}: droppedAttributesCount ${record.droppedAttributesCount}, ${empty} empty keys`);
      failed = true;
    }
    delete record.droppedAttributesCount;
  }
  at += count;
  const d = difference(mine, normal(theirs));
  if (d) {
    console.error(`request ${i + 1}: ${d}`);
    failed = true;
  }
}
if (at !== records.length) {
  console.error(`lumenfold-store's requests hold ${at} records, the export ${records.length}`);
  failed = true;
}
if (failed) process.exit(1);
console.log(`otlp check: ${records.length} records in ${ours.length} requests match the OpenTelemetry SDK's encoding`);
