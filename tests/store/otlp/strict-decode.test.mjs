// Tests of the strict OTLP/JSON decoder (strict-decode.mjs) on a real export
// of the event store: the export decodes, each planted fault in it is refused
// with the path of the fault, the forms OTLP/JSON allows are decoded to the
// right values, the program's exit status and messages, and the schema in
// proto/ against the OpenTelemetry JavaScript SDK's own encodings.
//   node strict-decode.test.mjs EXPORT.otlp.jsonl
// EXPORT.otlp.jsonl: lumenfold-store export --format otlp-json of the store
// that lumenfold_store_otlp_fixture writes (it holds the event HostEvent).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { ROOT_CONTEXT, trace } from '@opentelemetry/api';
import { equals, fromBinary, fromJson, isFieldSet } from '@bufbuild/protobuf';
import { JsonLogsSerializer, ProtobufLogsSerializer } from '@opentelemetry/otlp-transformer';
import { resourceFromAttributes } from '@opentelemetry/resources';
import { InMemoryLogRecordExporter, LoggerProvider, SimpleLogRecordProcessor } from '@opentelemetry/sdk-logs';
import { OtlpJsonError, decodeRequest, recordCount, registry } from './strict-decode.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const exportPath = process.argv[2];
if (!exportPath) {
  console.error('usage: node strict-decode.test.mjs EXPORT.otlp.jsonl');
  process.exit(2);
}
const exportLines = readFileSync(exportPath, 'utf8').split('\n').filter((l) => l !== '');
const requestSchema = registry.getMessage('opentelemetry.proto.collector.logs.v1.ExportLogsServiceRequest');

// The request that holds HostEvent, where its record is and where each of its
// attributes is, by key.
const hostLine = exportLines.findIndex((l) => l.includes('"eventName":"HostEvent"'));
const hostRequest = () => JSON.parse(exportLines[hostLine]);
const hostAt = (() => {
  const records = hostRequest().resourceLogs[0].scopeLogs[0].logRecords;
  const j = records.findIndex((r) => r.eventName === 'HostEvent');
  const attribute = {};
  records[j].attributes.forEach((a, i) => { attribute[a.key] = i; });
  return { record: `$.resourceLogs[0].scopeLogs[0].logRecords[${j}]`, j, attribute };
})();
const attrPath = (key) => `${hostAt.record}.attributes[${hostAt.attribute[key]}].value`;

// The HostEvent request with its record changed by edit(record), as text.
function withRecord(edit) {
  const request = hostRequest();
  edit(request.resourceLogs[0].scopeLogs[0].logRecords[hostAt.j]);
  return JSON.stringify(request);
}
const attr = (record, key) => record.attributes[hostAt.attribute[key]].value;

test('every request of the store export decodes, with the typed attributes of HostEvent', () => {
  assert.ok(hostLine >= 0, 'the export holds no HostEvent');
  let records = 0;
  for (const line of exportLines) records += recordCount(decodeRequest(line));
  assert.ok(records >= 2, `${records} records`);
  const record = decodeRequest(exportLines[hostLine]).resourceLogs[0].scopeLogs[0].logRecords[hostAt.j];
  const value = (key) => record.attributes.find((a) => a.key === key).value.value;
  assert.deepEqual(value('int64'), { case: 'intValue', value: 9007199254740991n });
  assert.deepEqual(value('int32'), { case: 'intValue', value: -2147483648n });
  assert.deepEqual(value('yes'), { case: 'boolValue', value: true });
  assert.deepEqual(value('double'), { case: 'doubleValue', value: 0.1 });
  assert.equal(record.severityNumber, 9);
  assert.ok(record.timeUnixNano > 0n);
});

// Each planted fault is one change to the real HostEvent request; the
// decoder must refuse it and name the member at fault.
const faults = [
  ['a bare-number intValue', () => withRecord((r) => { attr(r, 'int64').intValue = 9007199254740991; }),
    () => `${attrPath('int64')}.intValue`, /bare number/],
  ['a bare-number timeUnixNano', () => withRecord((r) => { r.timeUnixNano = Number(r.timeUnixNano); }),
    () => `${hostAt.record}.timeUnixNano`, /bare number/],
  ['a bare-number observedTimeUnixNano', () => withRecord((r) => { r.observedTimeUnixNano = 0; }),
    () => `${hostAt.record}.observedTimeUnixNano`, /bare number/],
  ['an enum given as its name', () => withRecord((r) => { r.severityNumber = 'SEVERITY_NUMBER_INFO'; }),
    () => `${hostAt.record}.severityNumber`, /given as the name/],
  ['a snake_case key', () => withRecord((r) => { r.time_unix_nano = r.timeUnixNano; delete r.timeUnixNano; }),
    () => `${hostAt.record}.time_unix_nano`, /lowerCamelCase: OTLP\/JSON wants "timeUnixNano"/],
  ['an unknown field', () => withRecord((r) => { r.bogus = 'x'; }), () => `${hostAt.record}.bogus`, /no field "bogus"/],
  ['a string boolValue', () => withRecord((r) => { attr(r, 'yes').boolValue = 'true'; }),
    () => `${attrPath('yes')}.boolValue`, /not true or false/],
  ['a doubleValue as a numeric string', () => withRecord((r) => { attr(r, 'double').doubleValue = '0.1'; }),
    () => `${attrPath('double')}.doubleValue`, /not a number/],
  ['a stringValue as a number', () => withRecord((r) => { attr(r, 'plain').stringValue = 5; }),
    () => `${attrPath('plain')}.stringValue`, /not a string/],
  ['an intValue with a fraction', () => withRecord((r) => { attr(r, 'int64').intValue = '1.5'; }),
    () => `${attrPath('int64')}.intValue`, /not a decimal/],
  ['an intValue past 64 bits', () => withRecord((r) => { attr(r, 'int64').intValue = '9223372036854775808'; }),
    () => `${attrPath('int64')}.intValue`, /out of range/],
  ['a negative timeUnixNano', () => withRecord((r) => { r.timeUnixNano = '-1'; }),
    () => `${hostAt.record}.timeUnixNano`, /unsigned/],
  ['droppedAttributesCount as a string', () => withRecord((r) => { r.droppedAttributesCount = '1'; }),
    () => `${hostAt.record}.droppedAttributesCount`, /32-bit integer number/],
  ['two members of one value', () => withRecord((r) => { attr(r, 'plain').boolValue = true; }),
    () => `${attrPath('plain')}.boolValue`, /one member/],
  ['a null member', () => withRecord((r) => { r.eventName = null; }), () => `${hostAt.record}.eventName`, /null/],
  ['an arrayValue that is a bare array', () => withRecord((r) => { attr(r, 'plain').arrayValue = [{ stringValue: 'a' }]; delete attr(r, 'plain').stringValue; }),
    () => `${attrPath('plain')}.arrayValue`, /message ArrayValue/],
  ['a kvlistValue that is a plain object', () => withRecord((r) => { attr(r, 'plain').kvlistValue = { a: 1 }; delete attr(r, 'plain').stringValue; }),
    () => `${attrPath('plain')}.kvlistValue.a`, /no field "a"/],
  ['a bytesValue that is not base64', () => withRecord((r) => { r.body = { bytesValue: 'not base64!' }; }),
    () => `${hostAt.record}.body.bytesValue`, /not base64/],
  ['a traceId in base64', () => withRecord((r) => { r.traceId = 'AAECAwQFBgcICQoLDA0ODw=='; }),
    () => `${hostAt.record}.traceId`, /16 bytes in hexadecimal/],
  ['a key given twice', () => withRecord((r) => { r.eventName = 'HostEvent'; }).replace('"eventName":"HostEvent"', '"eventName":"HostEvent","eventName":"Other"'),
    () => `${hostAt.record}.eventName`, /given twice/],
  ['an unpaired surrogate escape', () => exportLines[hostLine].replace('"openDocument"', '"open\\ud800Document"'),
    () => `${attrPath('plain')}.stringValue`, /unpaired surrogate/],
  ['an attribute key given twice', () => withRecord((r) => { r.attributes.push({ ...r.attributes[hostAt.attribute.plain] }); }),
    () => `${hostAt.record}.attributes[${Object.keys(hostAt.attribute).length}].key`, /given twice in one list/],
  ['a request that is an array', () => `[${exportLines[hostLine]}]`, () => '$', /message ExportLogsServiceRequest/],
];

test('planted faults in the store export are refused, naming the member at fault', async (t) => {
  assert.doesNotThrow(() => decodeRequest(exportLines[hostLine]));
  for (const [name, body, path, reason] of faults) {
    await t.test(name, () => {
      assert.throws(() => decodeRequest(body()), (e) => {
        assert.ok(e instanceof OtlpJsonError, e.stack);
        assert.equal(e.path, path());
        assert.match(e.reason, reason);
        return true;
      });
    });
  }
});

// HostileKeys: keys that differ only in a unit that has no character (a lone
// surrogate, a value above U+10FFFF) or in U+FFFD itself. Each such unit is
// written as U+FFFD and its value in braces, so the keys stay distinct.
test('keys that differ only in units without a character stay distinct and decode', () => {
  const line = exportLines.find((l) => l.includes('"eventName":"HostileKeys"'));
  assert.ok(line, 'the export holds no HostileKeys');
  const request = decodeRequest(line);
  const record = request.resourceLogs[0].scopeLogs[0].logRecords.find((r) => r.eventName === 'HostileKeys');
  const keys = record.attributes.map((a) => a.key).filter((k) => k.startsWith('k'));
  assert.deepEqual(keys, ['k', 'k\ufffd{d800}', 'k\ufffd{dc00}', 'k\ufffd{fffd}', 'k\ufffd{110000}', 'k\ufffd{dbff}\ufffd{fffd}']);
});

test('invalid UTF-8 in a body of bytes is refused', () => {
  const bytes = Buffer.from(exportLines[hostLine].replace('"openDocument"', '"open__Document"'));
  const at = bytes.indexOf('__');
  bytes[at] = 0xc3;  // a lead byte followed by '_', no continuation
  assert.throws(() => decodeRequest(bytes), /not valid UTF-8/);
  assert.equal(recordCount(decodeRequest(Buffer.from(exportLines[hostLine]))), recordCount(decodeRequest(exportLines[hostLine])));
});

// Forms that OTLP/JSON allows and the export may not write today: decoded,
// and to the values they stand for.
const accepted = [
  ['doubleValue NaN', (r) => { attr(r, 'double').doubleValue = 'NaN'; }, (m) => Number.isNaN(m.attributes[hostAt.attribute.double].value.value.value)],
  ['doubleValue -Infinity', (r) => { attr(r, 'double').doubleValue = '-Infinity'; }, (m) => m.attributes[hostAt.attribute.double].value.value.value === -Infinity],
  ['an empty value', (r) => { r.attributes[hostAt.attribute.double].value = {}; }, (m) => m.attributes[hostAt.attribute.double].value.value.case === undefined],
  ['the largest fixed64', (r) => { r.timeUnixNano = '18446744073709551615'; }, (m) => m.timeUnixNano === 2n ** 64n - 1n],
  ['the smallest int64', (r) => { attr(r, 'int64').intValue = '-9223372036854775808'; }, (m) => m.attributes[hostAt.attribute.int64].value.value.value === -(2n ** 63n)],
  ['hexadecimal ids and flags', (r) => { r.traceId = '000102030405060708090a0b0c0d0e0f'; r.spanId = 'F0E1D2C3B4A59687'; r.flags = 1; },
    (m) => Buffer.from(m.traceId).toString('hex') === '000102030405060708090a0b0c0d0e0f' && Buffer.from(m.spanId).toString('hex') === 'f0e1d2c3b4a59687' && m.flags === 1],
  ['a body with nested arrays, lists and bytes', (r) => {
    r.body = { kvlistValue: { values: [{ key: 'a', value: { arrayValue: { values: [{ intValue: '-1' }, { bytesValue: 'AQL/' }, {}] } } }] } };
    r.severityText = 'INFO';
  }, (m) => {
    const a = m.body.value.value.values[0].value.value.value.values;
    return a[0].value.value === -1n && Buffer.from(a[1].value.value).equals(Buffer.from([1, 2, 255])) && a[2].value.case === undefined && m.severityText === 'INFO';
  }],
];

test('forms OTLP/JSON allows are decoded to their values', async (t) => {
  for (const [name, edit, check] of accepted) {
    await t.test(name, () => {
      const request = decodeRequest(withRecord(edit));
      assert.ok(check(request.resourceLogs[0].scopeLogs[0].logRecords[hostAt.j]));
    });
  }
});

test('the program reads a file of requests or one body on standard input', () => {
  const dir = mkdtempSync(join(tmpdir(), 'strict-decode-'));
  try {
    const program = join(here, 'strict-decode.mjs');
    const run = (args, input) => spawnSync(process.execPath, [program, ...args], { input, encoding: 'utf8' });
    const file = join(dir, 'requests.jsonl');
    writeFileSync(file, `${exportLines.join('\n')}\n`);
    const good = run([file]);
    assert.equal(good.status, 0, good.stderr);
    assert.match(good.stdout, new RegExp(`^strict otlp: ${exportLines.length} requests`));

    const bad = faults[0][1]();
    writeFileSync(file, `${exportLines[0]}\n\n${bad}\n`);
    const refused = run([file]);
    assert.equal(refused.status, 1);
    assert.match(refused.stderr, new RegExp(`^${file.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}:3: \\$\\.resourceLogs\\[0\\]\\.scopeLogs\\[0\\]\\.logRecords\\[${hostAt.j}\\]\\.attributes\\[\\d+\\]\\.value\\.intValue: a 64-bit integer`));
    assert.match(refused.stderr, /1 of 2 requests refused/);

    const pretty = JSON.stringify(JSON.parse(exportLines[hostLine]), null, 2);
    assert.equal(run([], pretty).status, 0);
    const stdinBad = run(['-'], bad);
    assert.equal(stdinBad.status, 1);
    assert.match(stdinBad.stderr, /^stdin:1: \$\.resourceLogs/);
    assert.equal(run(['--lines']).status, 2);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// The SDK's protobuf encoding, read with the schema of proto/, must hold no
// field the schema lacks and set every field it declares that the SDK can
// write; and it must read as the same message as the SDK's JSON encoding,
// which a wrong field type (sint64 for int64, uint64 for fixed64) would not.
test('the schema agrees with the OpenTelemetry SDK encodings of a record with every field', async () => {
  const exporter = new InMemoryLogRecordExporter();
  const provider = new LoggerProvider({
    resource: resourceFromAttributes({ 'service.name': 'check' }),
    logRecordLimits: { attributeCountLimit: 6 },
    processors: [new SimpleLogRecordProcessor({ exporter })],
  });
  const context = trace.setSpanContext(ROOT_CONTEXT, { traceId: '000102030405060708090a0b0c0d0e0f', spanId: '0001020304050607', traceFlags: 1 });
  provider.getLogger('scope', '2.0', { schemaUrl: 'https://example.org/scope' }).emit({
    eventName: 'Everything',
    timestamp: [1700000000, 5],
    observedTimestamp: [1700000001, 6],
    severityNumber: 17,
    severityText: 'ERROR',
    context,
    body: { list: [-1, 'x', true, 1.5, new Uint8Array([1, 2, 255])], map: { nested: 'y' } },
    attributes: { i: -5, d: 2.5, s: 's', b: false, a: [1, 2], bytes: new Uint8Array([7]), dropped: 'over the limit' },
  });
  await provider.forceFlush();
  const records = exporter.getFinishedLogRecords();
  const fromSdkBinary = fromBinary(requestSchema, ProtobufLogsSerializer.serializeRequest(records));

  const seen = new Set();
  const unknown = [];
  (function walk(desc, message, path) {
    if (message.$unknown?.length) unknown.push(path);
    for (const field of desc.fields) {
      if (!isFieldSet(message, field)) continue;
      seen.add(`${desc.name}.${field.jsonName}`);
      const v = field.oneof ? message[field.oneof.localName].value : message[field.localName];
      if (field.fieldKind === 'message') walk(field.message, v, `${path}.${field.jsonName}`);
      if (field.fieldKind === 'list' && field.listKind === 'message') v.forEach((e, i) => walk(field.message, e, `${path}.${field.jsonName}[${i}]`));
    }
  })(requestSchema, fromSdkBinary, '$');
  assert.deepEqual(unknown, []);
  // Declared but never written by this SDK: a resource's schema URL and
  // dropped count, a scope's attributes and dropped count.
  const unwritten = ['ResourceLogs.schemaUrl', 'Resource.droppedAttributesCount', 'InstrumentationScope.attributes', 'InstrumentationScope.droppedAttributesCount'];
  const declared = [];
  (function collect(desc, done = new Set()) {
    if (done.has(desc)) return;
    done.add(desc);
    for (const field of desc.fields) {
      declared.push(`${desc.name}.${field.jsonName}`);
      if (field.message) collect(field.message, done);
    }
  })(requestSchema);
  assert.deepEqual([...seen].sort(), declared.filter((f) => !unwritten.includes(f)).sort());

  // The SDK's JSON is proto3 JSON, not strict OTLP/JSON (it writes intValue
  // as a bare number), so it is read leniently here, its hexadecimal ids
  // turned to the base64 of proto3 JSON first.
  const sdkJson = JSON.parse(new TextDecoder().decode(JsonLogsSerializer.serializeRequest(records)));
  const record = sdkJson.resourceLogs[0].scopeLogs[0].logRecords[0];
  record.traceId = Buffer.from(record.traceId, 'hex').toString('base64');
  record.spanId = Buffer.from(record.spanId, 'hex').toString('base64');
  assert.ok(equals(requestSchema, fromSdkBinary, fromJson(requestSchema, sdkJson)), 'the SDK binary and JSON encodings read differently');
  assert.throws(() => decodeRequest(new TextDecoder().decode(JsonLogsSerializer.serializeRequest(records))), /intValue: a 64-bit integer as the bare number/);
});
