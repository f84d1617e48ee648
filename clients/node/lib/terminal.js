import { checkArgs, positiveInteger } from './resolve.js';
import { Run, checkOptions, splitArguments } from './run.js';

export const maxTerminalWriteBytes = 8192;

// A run whose root is on a pseudo-terminal of the supervisor's own: what the app writes is
// typed at the terminal (a 0x03 byte is Ctrl-C through its line discipline), and everything
// the terminal shows arrives on `output` (also `stdout`).
export class TerminalRun extends Run {
  constructor(command, args, options, size) {
    super(command, args, options, size);
    this._typed = [];
    this.output = this.stdout;
    // Older apps reached the terminal through `run.terminal`; it is the run itself now.
    this.terminal = this;
  }

  _controlLine(body) {
    this._flushTyped();
    this._send(`{"version":1,${body}}\n`);
  }

  // Bytes for the terminal. What the app writes within one turn of the event loop goes out
  // together, in write lines of at most 8192 bytes: the supervisor queues a bounded number of
  // lines for a terminal that is not reading, so fewer, fuller lines go further.
  write(data) {
    const bytes = typeof data === 'string' ? Buffer.from(data, 'utf8') : Buffer.from(data.buffer, data.byteOffset, data.byteLength);
    if (bytes.length === 0) return;
    this._typed.push(Buffer.from(bytes));
    if (this._typed.length === 1) queueMicrotask(() => this._flushTyped());
  }

  _flushTyped() {
    if (this._typed.length === 0) return;
    const bytes = Buffer.concat(this._typed);
    this._typed = [];
    for (let at = 0; at < bytes.length; at += maxTerminalWriteBytes) {
      const piece = bytes.subarray(at, at + maxTerminalWriteBytes).toString('base64');
      this._send(`{"version":1,"event":"write","fd":0,"data":"${piece}"}\n`);
    }
  }

  terminate() {
    this._flushTyped();
    return super.terminate();
  }

  resize(cols, rows) {
    positiveInteger('cols', cols, 65535);
    positiveInteger('rows', rows, 65535);
    this._controlLine(`"event":"resize","cols":${cols},"rows":${rows}`);
  }
}

export function superviseTerminal(command, args, options) {
  [args, options] = splitArguments(args, options);
  checkOptions(options);
  checkArgs(command, args);
  const cols = positiveInteger('cols', options.cols ?? 80, 65535);
  const rows = positiveInteger('rows', options.rows ?? 24, 65535);
  if (options.stdio !== undefined) {
    const error = new TypeError('A terminal run has no extra descriptors: leave "stdio" out');
    error.code = 'ERR_INVALID_ARG_VALUE';
    throw error;
  }
  return new TerminalRun(command, args, options, { cols, rows });
}
