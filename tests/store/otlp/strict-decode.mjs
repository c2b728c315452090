// Decodes OTLP/JSON logs export requests (ExportLogsServiceRequest) strictly,
// refusing what a lenient protobuf JSON reader lets through:
// - 64-bit integers (intValue, timeUnixNano, observedTimeUnixNano, any int64,
//   uint64, fixed64...) only as decimal strings, never as JSON numbers;
//   32-bit integers only as JSON numbers;
// - enums (severityNumber) only as integers, never by name;
// - keys only in lowerCamelCase (timeUnixNano, not time_unix_nano), each at
//   most once in an object; unknown fields refused; null refused;
// - each key of a list of KeyValue (attributes, a kvlistValue) at most once;
// - stringValue a string, boolValue true or false, doubleValue a number or
//   one of "NaN", "Infinity", "-Infinity"; at most one member of a value;
//   arrayValue {"values":[...]}, kvlistValue {"values":[{"key","value"}]};
// - bytes base64, except traceId and spanId: hexadecimal of 16 and 8 bytes;
// - the body valid UTF-8, texts without unpaired surrogate escapes.
// The fields known are those of proto/ (the part of OTLP that a logs export
// uses), compiled with protoc; the message is then read a second time by
// @bufbuild/protobuf's fromJson, which refuses unknown fields and values out
// of range on its own.
//
// Program:
//   node strict-decode.mjs FILE     FILE holds requests, one a line (empty
//                                   lines are skipped)
//   node strict-decode.mjs [-]      one request body on standard input
// Exit 0 and, on standard output, "strict otlp: N requests, M log records
// decoded"; exit 1 and, on standard error, one line per refused request:
// "FILE:LINE: PATH: REASON" (stdin:1 for standard input), PATH naming the
// offending member as $.resourceLogs[0].scopeLogs[0].logRecords[2].timeUnixNano;
// exit 2 on wrong usage or when protoc or the schema cannot be had.
//
// Module:
//   import { decodeRequest, OtlpJsonError, registry } from './strict-decode.mjs';
//   decodeRequest(body)  body: a string or a Uint8Array (bytes are read as
//                        UTF-8, refused when invalid). Returns the request as
//                        an @bufbuild/protobuf message; throws OtlpJsonError
//                        (.path, .reason; message "PATH: REASON") when the
//                        body is not strict OTLP/JSON.
//   registry             the compiled schema, e.g. for a response:
//                        registry.getMessage('opentelemetry.proto.collector.logs.v1.ExportLogsServiceResponse')
// Needs protoc (Debian's protobuf-compiler) on PATH and the packages of
// package.json beside it (npm ci).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { ScalarType, createFileRegistry, fromBinary, fromJson } from '@bufbuild/protobuf';
import { FileDescriptorSetSchema } from '@bufbuild/protobuf/wkt';

const here = dirname(fileURLToPath(import.meta.url));
const requestName = 'opentelemetry.proto.collector.logs.v1.ExportLogsServiceRequest';

export class OtlpJsonError extends Error {
  constructor(path, reason) {
    super(`${path}: ${reason}`);
    this.name = 'OtlpJsonError';
    this.path = path;
    this.reason = reason;
  }
}

const isMain = import.meta.url === pathToFileURL(process.argv[1] ?? '').href;

function compileSchema() {
  const out = mkdtempSync(join(tmpdir(), 'otlp-schema-'));
  try {
    const set = join(out, 'otlp.binpb');
    execFileSync('protoc', ['--proto_path', join(here, 'proto'), '--include_imports', '--descriptor_set_out', set,
      'opentelemetry/proto/collector/logs/v1/logs_service.proto'], { stdio: ['ignore', 'ignore', 'pipe'] });
    return createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(set)));
  } catch (e) {
    const why = `strict-decode: the schema in ${join(here, 'proto')} could not be compiled with protoc ` +
      `(Debian's protobuf-compiler): ${e.stderr?.toString().trim() || e.message}`;
    if (!isMain) throw new Error(why);
    console.error(why);
    process.exit(2);
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}

export const registry = compileSchema();
const requestSchema = registry.getMessage(requestName);

// A JSON reader that, unlike JSON.parse, refuses a key given twice in one
// object (JSON.parse keeps the last one silently) and a string holding an
// unpaired surrogate (no UTF-8 text can carry one). Objects have no
// prototype, so "__proto__" is a key like any other.
const literal = /true|false|null|-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/y;
const unpaired = /[\uD800-\uDFFF]/u;

function parseJson(text) {
  let at = 0;
  const fail = (path, reason) => { throw new OtlpJsonError(path, `${reason} (at character ${at})`); };
  const space = () => { while (at < text.length && ' \t\n\r'.includes(text[at])) ++at; };
  const expect = (c, path) => {
    space();
    if (text[at] !== c) fail(path, `expected '${c}'`);
    ++at;
  };
  const stringAt = (path) => {
    space();
    if (text[at] !== '"') fail(path, 'expected a string');
    const start = at;
    ++at;
    while (at < text.length && text[at] !== '"') {
      if (text[at] === '\\') ++at;
      else if (text.charCodeAt(at) < 0x20) fail(path, 'control character in a string');
      ++at;
    }
    if (at >= text.length) fail(path, 'unterminated string');
    ++at;
    let s;
    try {
      s = JSON.parse(text.slice(start, at));
    } catch (e) {
      fail(path, `bad string: ${e.message}`);
    }
    if (unpaired.test(s)) fail(path, 'string with an unpaired surrogate');
    return s;
  };
  const value = (path) => {
    space();
    const c = text[at];
    if (c === '{') {
      ++at;
      const object = Object.create(null);
      space();
      if (text[at] === '}') {
        ++at;
        return object;
      }
      for (;;) {
        const key = stringAt(path);
        if (Object.hasOwn(object, key)) fail(`${path}.${key}`, 'key given twice');
        expect(':', path);
        object[key] = value(`${path}.${key}`);
        space();
        if (text[at] === ',') {
          ++at;
          continue;
        }
        expect('}', path);
        return object;
      }
    }
    if (c === '[') {
      ++at;
      const array = [];
      space();
      if (text[at] === ']') {
        ++at;
        return array;
      }
      for (;;) {
        array.push(value(`${path}[${array.length}]`));
        space();
        if (text[at] === ',') {
          ++at;
          continue;
        }
        expect(']', path);
        return array;
      }
    }
    if (c === '"') return stringAt(path);
    literal.lastIndex = at;
    const m = literal.exec(text);
    if (!m) fail(path, 'not a JSON value');
    at += m[0].length;
    return JSON.parse(m[0]);
  };
  const result = value('$');
  space();
  if (at !== text.length) fail('$', 'text after the request');
  return result;
}

const describe = (v) => (v === null ? 'null' : Array.isArray(v) ? 'an array' : typeof v === 'object' ? 'an object' : `${typeof v} ${JSON.stringify(v)}`);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

const int64Types = new Set([ScalarType.INT64, ScalarType.SINT64, ScalarType.SFIXED64]);
const uint64Types = new Set([ScalarType.UINT64, ScalarType.FIXED64]);
const int32Types = new Set([ScalarType.INT32, ScalarType.SINT32, ScalarType.SFIXED32]);
const uint32Types = new Set([ScalarType.UINT32, ScalarType.FIXED32]);
const hexBytes = new Map([['opentelemetry.proto.logs.v1.LogRecord.trace_id', 16], ['opentelemetry.proto.logs.v1.LogRecord.span_id', 8]]);

function checkScalar(field, type, v, path) {
  if (int64Types.has(type) || uint64Types.has(type)) {
    if (typeof v === 'number') throw new OtlpJsonError(path, `a 64-bit integer as the bare number ${JSON.stringify(v)}: OTLP/JSON wants a decimal string`);
    const signed = int64Types.has(type);
    if (typeof v !== 'string' || !(signed ? /^-?(0|[1-9][0-9]*)$/ : /^(0|[1-9][0-9]*)$/).test(v) || v === '-0')
      throw new OtlpJsonError(path, `${describe(v)} is not a decimal ${signed ? '' : 'unsigned '}64-bit integer`);
    const n = BigInt(v);
    if (signed ? n < -(2n ** 63n) || n >= 2n ** 63n : n >= 2n ** 64n) throw new OtlpJsonError(path, `${v} is out of range`);
    return v;
  }
  if (int32Types.has(type) || uint32Types.has(type)) {
    const signed = int32Types.has(type);
    if (typeof v !== 'number' || !Number.isInteger(v)) throw new OtlpJsonError(path, `${describe(v)} is not a 32-bit integer number`);
    if (signed ? v < -(2 ** 31) || v >= 2 ** 31 : v < 0 || v >= 2 ** 32) throw new OtlpJsonError(path, `${v} is out of range`);
    return v;
  }
  switch (type) {
    case ScalarType.DOUBLE:
    case ScalarType.FLOAT:
      if (typeof v === 'number' && Number.isFinite(v)) return v;
      if (v === 'NaN' || v === 'Infinity' || v === '-Infinity') return v;
      throw new OtlpJsonError(path, `${describe(v)} is not a number nor "NaN", "Infinity", "-Infinity"`);
    case ScalarType.BOOL:
      if (typeof v !== 'boolean') throw new OtlpJsonError(path, `${describe(v)} is not true or false`);
      return v;
    case ScalarType.STRING:
      if (typeof v !== 'string') throw new OtlpJsonError(path, `${describe(v)} is not a string`);
      return v;
    case ScalarType.BYTES: {
      if (typeof v !== 'string') throw new OtlpJsonError(path, `${describe(v)} is not a string of bytes`);
      const hexLength = hexBytes.get(field.parent.typeName + '.' + field.name);
      if (hexLength !== undefined) {
        if (v !== '' && !new RegExp(`^[0-9a-fA-F]{${2 * hexLength}}$`).test(v))
          throw new OtlpJsonError(path, `${JSON.stringify(v)} is not ${hexLength} bytes in hexadecimal`);
        // The second reader knows only the proto3 JSON form of bytes: base64.
        return Buffer.from(v, 'hex').toString('base64');
      }
      if (!/^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}(?:==)?|[A-Za-z0-9+/]{3}=?)?$/.test(v) &&
          !/^(?:[A-Za-z0-9_-]{4})*(?:[A-Za-z0-9_-]{2}(?:==)?|[A-Za-z0-9_-]{3}=?)?$/.test(v))
        throw new OtlpJsonError(path, `${JSON.stringify(v)} is not base64`);
      return v;
    }
    default:
      throw new OtlpJsonError(path, `scalar type ${type} is not known to the decoder`);
  }
}

function checkEnum(desc, v, path) {
  if (typeof v === 'string') throw new OtlpJsonError(path, `the enum ${desc.name} given as the name ${JSON.stringify(v)}: OTLP/JSON wants its integer`);
  if (typeof v !== 'number' || !Number.isInteger(v) || v < -(2 ** 31) || v >= 2 ** 31)
    throw new OtlpJsonError(path, `${describe(v)} is not an integer of the enum ${desc.name}`);
  return v;
}

// Checks one message's JSON object against its descriptor and returns the
// form the second reader takes (a plain object, hexadecimal ids as base64).
function checkMessage(desc, object, path) {
  if (!isObject(object)) throw new OtlpJsonError(path, `${describe(object)} where the message ${desc.name} is wanted`);
  const out = {};
  const oneofs = new Map();
  for (const [key, v] of Object.entries(object)) {
    const at = `${path}.${key}`;
    const field = desc.fields.find((f) => f.jsonName === key);
    if (!field) {
      const named = desc.fields.find((f) => f.name === key);
      if (named) throw new OtlpJsonError(at, `the key is not lowerCamelCase: OTLP/JSON wants "${named.jsonName}"`);
      throw new OtlpJsonError(at, `no field ${JSON.stringify(key)} in ${desc.name}`);
    }
    if (v === null) throw new OtlpJsonError(at, 'null: OTLP/JSON leaves a field out instead');
    if (field.oneof) {
      const other = oneofs.get(field.oneof);
      if (other) throw new OtlpJsonError(at, `${other} is given already: one member of ${field.oneof.name} at most`);
      oneofs.set(field.oneof, key);
    }
    switch (field.fieldKind) {
      case 'scalar':
        out[key] = checkScalar(field, field.scalar, v, at);
        break;
      case 'enum':
        out[key] = checkEnum(field.enum, v, at);
        break;
      case 'message':
        out[key] = checkMessage(field.message, v, at);
        break;
      case 'list':
        if (!Array.isArray(v)) throw new OtlpJsonError(at, `${describe(v)} where an array is wanted`);
        if (field.listKind === 'message' && field.message.name === 'KeyValue') {
          const keys = new Set();
          v.forEach((e, i) => {
            if (!isObject(e) || typeof e.key !== 'string') return;  // refused below
            if (keys.has(e.key)) throw new OtlpJsonError(`${at}[${i}].key`, `the key ${JSON.stringify(e.key)} is given twice in one list`);
            keys.add(e.key);
          });
        }
        out[key] = v.map((e, i) => {
          const ai = `${at}[${i}]`;
          if (e === null) throw new OtlpJsonError(ai, 'null in an array');
          if (field.listKind === 'message') return checkMessage(field.message, e, ai);
          if (field.listKind === 'enum') return checkEnum(field.enum, e, ai);
          return checkScalar(field, field.scalar, e, ai);
        });
        break;
      default:
        throw new OtlpJsonError(at, `a ${field.fieldKind} field is not known to the decoder`);
    }
  }
  return out;
}

export function decodeRequest(body) {
  let text = body;
  if (typeof body !== 'string') {
    try {
      text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(body);
    } catch {
      throw new OtlpJsonError('$', 'the body is not valid UTF-8');
    }
  }
  const checked = checkMessage(requestSchema, parseJson(text), '$');
  try {
    return fromJson(requestSchema, checked, { ignoreUnknownFields: false });
  } catch (e) {
    throw new OtlpJsonError('$', `@bufbuild/protobuf refused it: ${e.message}`);
  }
}

// Log records of a decoded request.
export const recordCount = (request) =>
  request.resourceLogs.reduce((n, r) => n + r.scopeLogs.reduce((m, s) => m + s.logRecords.length, 0), 0);

function main(args) {
  if (args.length > 1 || (args[0] ?? '').startsWith('--')) {
    console.error('usage: node strict-decode.mjs [FILE | -]   (FILE: requests one a line; no FILE: one body on stdin)');
    return 2;
  }
  const name = args.length === 1 && args[0] !== '-' ? args[0] : 'stdin';
  const data = readFileSync(name === 'stdin' ? 0 : name);
  let bodies;
  if (name === 'stdin') {
    bodies = [[1, data]];
  } else {
    bodies = [];
    let start = 0;
    for (let line = 1; start < data.length; ++line) {
      let end = data.indexOf(0x0a, start);
      if (end < 0) end = data.length;
      if (end > start) bodies.push([line, data.subarray(start, end)]);
      start = end + 1;
    }
  }
  let refused = 0;
  let records = 0;
  for (const [line, body] of bodies) {
    try {
      records += recordCount(decodeRequest(body));
    } catch (e) {
      if (!(e instanceof OtlpJsonError)) throw e;
      console.error(`${name}:${line}: ${e.message}`);
      ++refused;
    }
  }
  if (bodies.length === 0) {
    console.error(`${name}: no request`);
    return 1;
  }
  if (refused) {
    console.error(`strict otlp: ${refused} of ${bodies.length} requests refused`);
    return 1;
  }
  console.log(`strict otlp: ${bodies.length} requests, ${records} log records decoded`);
  return 0;
}

if (isMain) {
  try {
    process.exitCode = main(process.argv.slice(2));
  } catch (e) {
    console.error(`strict-decode: ${e.message}`);
    process.exitCode = 2;
  }
}
