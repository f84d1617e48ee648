import { ProtocolError } from './errors.js';

// The members each known event must carry, with their kinds. Other members are kept as they
// are, under camelCase names, so that a newer supervisor's additions reach the app.
const known = {
  started: { pid: 'pid' },
  spawn_failed: { pid: 'pid', errno: 'int' },
  ready: {},
  output: { stream: 'stream', data: 'base64' },
  fd_output: { fd: 'int', data: 'base64' },
  stream_end: { fd: 'int' },
  stopping: { reason: 'string' },
  root_exit: { code: 'int' },
  failed: { stage: 'string', scope: 'string' },
  log_dropped: { frames: 'count', bytes: 'count' },
  reaped: { reason: 'string' },
};

// Canonical base64 only, as the supervisor writes it: Node's decoder skips what it does not
// know and takes the URL alphabet too, so the decoded bytes are encoded again and compared.
// Both directions run natively at memory speed, unlike a per-character pattern.
export function decodeBase64(text) {
  const bytes = Buffer.from(text, 'base64');
  return bytes.toString('base64') === text ? bytes : null;
}

// The output lines, which are nearly all the traffic, in the exact form the supervisor
// writes them: decoded without building a JSON object or a second string, into a slab that
// consecutive lines fill one after the other (so that a stream can take them as one chunk).
// Any other form takes the general way, and this one is exactly as strict: Node's decoder
// skips what it does not know (so fewer bytes come out), stops at the first '=' (the same),
// and also takes the URL alphabet (looked for here), and the bits after the last character
// must be zero, as in canonical base64.
const outputHead = (stream) => Buffer.from(`{"version":1,"event":"output","stream":"${stream}","data":"`, 'latin1');
const outputHeads = [['stdout', outputHead('stdout')], ['stderr', outputHead('stderr')]];
const quote = 0x22;
const brace = 0x7d;
const equals = 0x3d;
const urlOnly = [0x2d, 0x5f];
const slabBytes = 256 * 1024;
const sextet = new Int8Array(256).fill(-1);
for (const [i, c] of [...'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'].entries()) sextet[c.charCodeAt(0)] = i;

export class OutputDecoder {
  constructor(size = slabBytes) {
    this.size = size;
    this.slab = null;
    this.used = 0;
  }

  // The event of an output line in the supervisor's form, or null for any other line.
  decode(line) {
    const end = line.length - 2;
    if (end < 0 || line[end] !== quote || line[end + 1] !== brace) return null;
    for (const [stream, head] of outputHeads) {
      if (end < head.length || line.compare(head, 0, head.length, 0, head.length) !== 0) continue;
      const data = this._data(line, head.length, end);
      return data === null ? null : { type: 'output', stream, data };
    }
    return null;
  }

  _data(line, start, end) {
    const length = end - start;
    if (length % 4 !== 0) return null;
    for (const c of urlOnly) {
      const at = line.indexOf(c, start);
      if (at >= 0 && at < end) return null;
    }
    let pad = 0;
    if (length > 0 && line[end - 1] === equals) pad = line[end - 2] === equals ? 2 : 1;
    if (pad > 0 && (sextet[line[end - 1 - pad]] & (pad === 1 ? 3 : 15)) !== 0) return null;
    const want = (length / 4) * 3 - pad;
    if (this.slab === null || this.used + want > this.slab.length) {
      this.slab = Buffer.allocUnsafeSlow(Math.max(this.size, want));
      this.used = 0;
    }
    const written = this.slab.write(line.latin1Slice(start, end), this.used, 'base64');
    if (written !== want) return null;
    const data = this.slab.subarray(this.used, this.used + want);
    this.used += want;
    return data;
  }
}

export function camel(name) {
  return name.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());
}

function member(kind, value, name, line) {
  const bad = () => new ProtocolError(`member "${name}" is not a valid ${kind}`, { line });
  switch (kind) {
    case 'pid':
      if (!Number.isSafeInteger(value) || value <= 0) throw bad();
      return value;
    case 'int':
      if (!Number.isSafeInteger(value)) throw bad();
      return value;
    case 'count':
      if (!Number.isSafeInteger(value) || value < 0) throw bad();
      return value;
    case 'string':
      if (typeof value !== 'string') throw bad();
      return value;
    case 'stream':
      if (value !== 'stdout' && value !== 'stderr') throw bad();
      return value;
    case 'base64': {
      const bytes = typeof value === 'string' ? decodeBase64(value) : null;
      if (bytes === null) throw bad();
      return bytes;
    }
    default:
      throw new Error(`unknown member kind ${kind}`);
  }
}

// One event line (a Buffer or a string) to an event object: { type, ...members }, `type` being
// the camelCase event name, or 'unknown' with the original name in `event` for an event this
// client does not know.
export function parseEvent(line, decoder = null) {
  if (typeof line !== 'string') {
    const event = (decoder ?? new OutputDecoder(0)).decode(line);
    if (event) return event;
    line = line.toString('utf8');
  }
  let object;
  try {
    object = JSON.parse(line);
  } catch {
    throw new ProtocolError('event line is not JSON', { line });
  }
  if (object === null || typeof object !== 'object' || Array.isArray(object))
    throw new ProtocolError('event line is not a JSON object', { line });
  if (object.version !== 1) throw new ProtocolError(`unsupported protocol version ${JSON.stringify(object.version)}`, { line });
  if (typeof object.event !== 'string' || object.event === '')
    throw new ProtocolError('event line without an event name', { line });
  const shape = Object.hasOwn(known, object.event) ? known[object.event] : null;
  const event = shape ? { type: camel(object.event) } : { type: 'unknown', event: object.event };
  for (const [name, value] of Object.entries(object)) {
    if (name === 'version' || name === 'event') continue;
    const key = camel(name);
    if (key !== 'type' && !(shape && Object.hasOwn(shape, name))) event[key] = value;
  }
  if (shape) {
    for (const [name, kind] of Object.entries(shape)) {
      if (!Object.hasOwn(object, name)) throw new ProtocolError(`"${object.event}" line without "${name}"`, { line });
      event[camel(name)] = member(kind, object[name], name, line);
    }
  }
  return event;
}
