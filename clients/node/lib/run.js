import fs from 'node:fs';
import os from 'node:os';
import { AbortError, StartError } from './errors.js';
import { checkArgs, checkBudgets, checkDirectory, positiveInteger, resolveExecutable } from './resolve.js';
import { Session, asyncDispose, defaultMaxBuffer } from './session.js';

export const defaultBudgets = Object.freeze({ startupMs: 10000, graceMs: 3000, confirmMs: 5000 });

// The signals the supervisor can give a whole run when it stops.
export const stopSignals = Object.freeze(['SIGTERM', 'SIGINT', 'SIGHUP', 'SIGQUIT', 'SIGUSR1', 'SIGUSR2']);

const noop = () => {};

function typeError(message, code = 'ERR_INVALID_ARG_TYPE') {
  const error = new TypeError(message);
  error.code = code;
  return error;
}

function checkStdio(stdio) {
  if (stdio === undefined) return [];
  if (!Array.isArray(stdio)) throw typeError('The "stdio" option must be an array');
  for (let fd = 0; fd < Math.min(3, stdio.length); ++fd) {
    if (stdio[fd] !== undefined && stdio[fd] !== null && stdio[fd] !== 'pipe')
      throw typeError(`stdio[${fd}] belongs to the client (leave it undefined; use the "stdin" option for input)`, 'ERR_INVALID_ARG_VALUE');
  }
  return stdio.slice(3);
}

function checkKillSignal(name) {
  if (!stopSignals.includes(name))
    throw typeError(`The "killSignal" option must be one of ${stopSignals.join(', ')}. Received ${String(name)}`, 'ERR_INVALID_ARG_VALUE');
  return name;
}

function checkStdin(stdin) {
  const valid = stdin === undefined || stdin === null || ['pipe', 'ignore', 'inherit'].includes(stdin) ||
    (Number.isInteger(stdin) && stdin >= 0) || (typeof stdin === 'object' && typeof stdin.pipe === 'function');
  if (!valid)
    throw typeError(`The "stdin" option must be 'pipe', 'ignore', 'inherit', a descriptor number or a stream. Received ${String(stdin)}`, 'ERR_INVALID_ARG_VALUE');
  return stdin ?? 'pipe';
}

// What the root reads, as a spawn stdio entry, and what to close once it is handed over.
function stdinEntry(stdin) {
  if (stdin === 'ignore') {
    const fd = fs.openSync('/dev/null', 'r');
    return { entry: fd, close: fd };
  }
  return { entry: stdin === 'inherit' ? 0 : stdin };
}

function abortReason(signal) {
  return signal.reason === undefined ? new DOMException('This operation was aborted', 'AbortError') : signal.reason;
}

function supervisorBinary(options, env) {
  if (options.binary !== undefined) return { name: options.binary, how: 'the "binary" option' };
  const named = env.SOLKARI_OWNER_BINARY ?? process.env.SOLKARI_OWNER_BINARY;
  if (named) return { name: named, how: 'SOLKARI_OWNER_BINARY' };
  return { name: 'solkari-owner', how: null };
}

function findSupervisor(options, env) {
  const { name, how } = supervisorBinary(options, env);
  try {
    return resolveExecutable(name, { cwd: options.cwd, env, what: 'supervisor binary' });
  } catch (error) {
    if (!(error instanceof StartError)) throw error;
    error.message += how
      ? ` (named by ${how})`
      : '; install solkari-owner on PATH, or name it with the "binary" option or SOLKARI_OWNER_BINARY';
    throw error;
  }
}

// A supervised run, seen from the app. The client alone writes the supervisor's control
// channel: `ready` and `terminate` each at most once, exactly framed.
export class Run extends Session {
  constructor(command, args, options, terminal = null) {
    const lossy = options.lossy === true;
    super(options.maxBuffer ?? defaultMaxBuffer, !lossy);
    this.stdout = this._stream('stdout');
    this.stderr = this._stream('stderr');
    this.stdin = null;
    this.stdio = [null, this.stdout, this.stderr];
    this._autoReady = options.autoReady ?? true;
    this._wantReady = this._autoReady;
    this._sentReady = false;
    this._sentTerminate = false;
    this._signal = options.signal;
    let readyResolve;
    this._readyPromise = new Promise((resolve) => {
      readyResolve = resolve;
    });
    this._readyResolve = readyResolve;

    const budgets = checkBudgets(options.budgets, defaultBudgets);
    const extra = checkStdio(options.stdio);
    if (options.maxBuffer !== undefined) positiveInteger('maxBuffer', options.maxBuffer, Number.MAX_SAFE_INTEGER);
    const killSignal = options.killSignal === undefined ? (terminal ? 'SIGHUP' : 'SIGTERM') : checkKillSignal(options.killSignal);
    if (this._signal !== undefined && !(this._signal instanceof AbortSignal))
      throw typeError('The "signal" option must be an AbortSignal');
    if (terminal && options.stdin !== undefined) throw typeError('A terminal run reads its input from the terminal: leave "stdin" out', 'ERR_INVALID_ARG_VALUE');
    const stdin = terminal ? null : checkStdin(options.stdin);

    if (this._signal?.aborted) {
      this._aborted = true;
      this._abortReason = abortReason(this._signal);
      process.nextTick(() => this._settle({ error: new AbortError(this._abortReason) }));
      return;
    }
    let binary, root;
    try {
      const env = options.env ?? process.env;
      if (options.cwd !== undefined) checkDirectory(options.cwd);
      binary = findSupervisor(options, env);
      root = resolveExecutable(command, { cwd: options.cwd, env, what: 'command' });
    } catch (error) {
      if (!(error instanceof StartError)) throw error;
      process.nextTick(() => this._settle({ error }));
      return;
    }

    const input = terminal ? null : stdinEntry(stdin);
    const stdinFd = 3 + extra.length;
    const argv = ['--startup-ms', String(budgets.startupMs), '--grace-ms', String(budgets.graceMs), '--confirm-ms', String(budgets.confirmMs)];
    if (!lossy) argv.push('--lossless');
    argv.push('--stop-signal', killSignal);
    if (terminal) argv.push('--pty', '--cols', String(terminal.cols), '--rows', String(terminal.rows));
    else argv.push('--stdin-fd', String(stdinFd));
    argv.push('--', root, ...args);
    const stdio = ['pipe', 'pipe', 'pipe', ...extra];
    if (input) stdio.push(input.entry);
    let child;
    try {
      child = this._spawn(binary, argv, { cwd: options.cwd, env: options.env, stdio });
    } finally {
      if (input?.close !== undefined) fs.closeSync(input.close);
    }
    for (let fd = 3; fd < 3 + extra.length; ++fd) this.stdio[fd] = child.stdio[fd];
    if (input?.entry === 'pipe') {
      this.stdin = child.stdio[stdinFd];
      this.stdio[0] = this.stdin;
    }
    if (this._signal) {
      // An app that aborts may have stopped reading: the teardown's report must not wait for it.
      this._onAbort = () => {
        this._aborted = true;
        this._abortReason = abortReason(this._signal);
        this._stopHolding();
        this.terminate();
      };
      this._signal.addEventListener('abort', this._onAbort, { once: true });
    }
  }

  _word(word) {
    this._send(`${word}\n`);
  }

  _sendReady() {
    if (this._sentReady || this._sentTerminate || !this._seen.started || this._seen.stopping) return;
    this._sentReady = true;
    this._word('ready');
  }

  _control(event) {
    if (event.type === 'started' && this._wantReady) this._sendReady();
    else if (event.type === 'ready') this._readyResolve(true);
    else if (event.type === 'stopping' && !this._seen.ready) this._readyResolve(false);
  }

  _outputTarget(event) {
    return event.type === 'output' ? this._streams.get(event.stream) : null;
  }

  // Confirms start-up (once `started` has come, unless already confirmed) and resolves true
  // when the supervisor answered, false when the run stopped first.
  ready() {
    this._wantReady = true;
    this._sendReady();
    return this._readyPromise;
  }

  // Asks for an orderly stop; idempotent. Resolves or rejects as `report` does.
  terminate() {
    if (!this._sentTerminate && this._child) {
      this._sentTerminate = true;
      this._word('terminate');
    }
    return this.report;
  }

  // Sends a signal to the root's process group: true when it was sent. Safe at any time before
  // the report: the supervisor keeps the root unreaped until the end, so the group's id cannot
  // have been given to anyone else.
  kill(signal = 'SIGTERM') {
    if (typeof signal === 'string' && !Object.hasOwn(os.constants.signals, signal)) {
      const error = new TypeError(`Unknown signal: ${signal}`);
      error.code = 'ERR_UNKNOWN_SIGNAL';
      throw error;
    }
    if (this.pid === undefined || this._seen.reaped || this._settled) return false;
    try {
      process.kill(-this.pid, signal);
      return true;
    } catch (error) {
      if (error.code === 'ESRCH') return false;
      throw error;
    }
  }

  async [asyncDispose]() {
    await this.terminate().catch(noop);
  }

  _cleanup() {
    this._readyResolve(false);
    if (this._signal && this._onAbort) this._signal.removeEventListener('abort', this._onAbort);
  }
}

// `supervise(command, args?, options?)`, also `supervise(command, options)`.
export function splitArguments(args, options) {
  if (args === undefined || args === null) return [[], options ?? {}];
  if (Array.isArray(args)) return [args, options ?? {}];
  if (typeof args === 'object' && options === undefined) return [[], args];
  throw typeError(`The "args" argument must be an array of strings. Received ${typeof args === 'string' ? `the string ${JSON.stringify(args)}` : String(args)}`);
}

export function checkOptions(options) {
  if (options === null || typeof options !== 'object') throw typeError('The "options" argument must be an object');
  return options;
}

export function supervise(command, args, options) {
  [args, options] = splitArguments(args, options);
  checkOptions(options);
  checkArgs(command, args);
  return new Run(command, args, options);
}
