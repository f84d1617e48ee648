import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import { supervise } from '../index.js';
import { assertOrder, collect, decoded, eventually, groupGone, scoped, waitForOutput } from './helpers.js';

const quick = { startupMs: 10000, graceMs: 300, confirmMs: 10000 };

// Each case: a root, what the test does during the run, and what the report must say.
const cases = [
  { name: 'a root that exits by itself', script: 'echo out; echo err >&2; exit 3', reason: 'root_exit', exitCode: 3, stdout: 'out\n', stderr: 'err\n' },
  { name: 'a root that exits at once, maybe before ready is answered', script: 'exit 0', reason: 'root_exit', exitCode: 0 },
  {
    name: 'terminate, and the root stops on its SIGTERM',
    script: 'trap "echo stopping; exit 0" TERM; echo up; while :; do sleep 0.05; done',
    during: async (run) => {
      await waitForOutput(run, 'up');
      await run.terminate();
    },
    reason: 'terminate',
    exitCode: 0,
    stdout: 'up\nstopping\n',
  },
  {
    name: "terminate, and a Node.js server's SIGTERM handler runs",
    script: `exec "${process.execPath}" -e "process.on('SIGTERM', () => { console.log('closing'); process.exit(0); }); console.log('up'); setInterval(() => {}, 1000);"`,
    during: async (run) => {
      await waitForOutput(run, 'up');
      await run.terminate();
    },
    reason: 'terminate',
    exitCode: 0,
    stdout: 'up\nclosing\n',
  },
  {
    name: 'terminate, and a root that ignores SIGTERM is killed after the grace',
    script: 'trap "" TERM; echo up; exec sleep 60',
    during: async (run) => {
      await waitForOutput(run, 'up');
      run.terminate();
    },
    reason: 'terminate',
    exitCode: 137,
    exitSignal: 'SIGKILL',
  },
  {
    name: 'no ready in time when the app does not confirm',
    script: 'echo up; exec sleep 60',
    options: { autoReady: false, budgets: { ...quick, startupMs: 300 } },
    reason: 'startup_deadline',
    exitCode: 143,
    exitSignal: 'SIGTERM',
    ready: false,
    stdout: 'up\n',
  },
  {
    name: 'a root that dies of a signal of its own',
    script: 'kill -USR1 $$',
    reason: 'root_exit',
    exitCode: 128 + os.constants.signals.SIGUSR1,
    exitSignal: 'SIGUSR1',
  },
];

for (const c of cases) {
  scoped(`lifecycle: ${c.name}`, async (scope) => {
    const run = supervise('sh', ['-c', c.script], scope.options({ budgets: quick, ...c.options }));
    const collected = collect(run);
    const confirmed = c.options?.autoReady === false ? null : run.ready();
    await c.during?.(run);
    const { events, report, error } = await collected;
    assert.equal(error, null);
    assertOrder(events);
    assert.equal(report.reason, c.reason);
    assert.equal(report.exitCode, c.exitCode);
    assert.equal(report.exitSignal, c.exitSignal ?? null);
    assert.equal(report.failed, null, 'the client never breaks the control protocol');
    assert.equal(report.supervisorExitCode, 0);
    assert.equal(report.pid, run.pid);
    assert.ok(groupGone(report.pid));
    if (confirmed) assert.equal(await confirmed, report.ready, 'ready() says whether the run was confirmed');
    if (c.ready !== undefined) assert.equal(report.ready, c.ready);
    if (c.stdout !== undefined) assert.equal(decoded(events).toString(), c.stdout);
    if (c.stderr !== undefined) assert.equal(decoded(events, 'stderr').toString(), c.stderr);
    assert.deepEqual(await run.terminate(), report, 'terminate() after the end returns the same report');
  });
}

scoped('lifecycle: typed events come in the same order as the iterator sees them', async (scope) => {
  const run = supervise('sh', ['-c', 'echo a; echo b >&2'], scope.options({ budgets: quick }));
  const emitted = [];
  for (const type of ['started', 'ready', 'output', 'stopping', 'rootExit', 'failed', 'logDropped', 'reaped'])
    run.on(type, (event) => emitted.push(event));
  let closed = false;
  run.on('close', () => {
    closed = true;
  });
  const { events } = await collect(run);
  assert.deepEqual(emitted, events);
  assert.ok(closed);
  assert.equal(run.pid, events[0].pid);
});

scoped('lifecycle: terminate reaches a tree with background grandchildren, and the group is proven gone', async (scope) => {
  const run = supervise('sh', ['-c', 'sleep 60 & (sleep 60 & sleep 60) & echo up; wait'], scope.options({ budgets: quick }));
  await waitForOutput(run, 'up');
  const first = run.terminate();
  assert.equal(run.terminate(), first, 'terminate() is idempotent');
  const report = await first;
  assert.equal(report.reason, 'terminate');
  assert.equal(report.exitSignal, 'SIGTERM');
  assert.ok(groupGone(report.pid), 'the root process group is gone when the report arrives');
});

scoped('lifecycle: disposing of a run tears it down', async (scope) => {
  const run = supervise('sh', ['-c', 'echo up; exec sleep 60'], scope.options({ budgets: quick }));
  await waitForOutput(run, 'up');
  await run[Symbol.asyncDispose]();
  const report = await run.report;
  assert.equal(report.reason, 'terminate');
  assert.ok(groupGone(report.pid));
});

scoped('lifecycle: ready() confirms a run started without autoReady, and never hangs', async (scope) => {
  const run = supervise('sh', ['-c', 'echo up; read word'], scope.options({ budgets: quick, autoReady: false }));
  await waitForOutput(run, 'up');
  assert.equal(await run.ready(), true);
  assert.equal(await run.ready(), true, 'a second ready() sends nothing more');
  const report = await run.terminate();
  assert.equal(report.failed, null);
  assert.equal(report.ready, true);
  const late = supervise('sh', ['-c', 'exit 0'], scope.options({ budgets: quick, autoReady: false }));
  await late.report;
  assert.equal(await late.ready(), false, 'ready() after the end resolves false');
});

scoped('lifecycle: extra descriptors reach the root', async (scope) => {
  const run = supervise('sh', ['-c', 'echo through >&3; read word <&3; echo "root read $word"'], scope.options({
    budgets: quick,
    stdio: [undefined, undefined, undefined, 'pipe'],
  }));
  const channel = run.stdio[3];
  channel.once('data', (data) => {
    assert.equal(data.toString(), 'through\n');
    channel.end('back\n');
  });
  const { events, report } = await collect(run);
  assert.equal(report.reason, 'root_exit');
  assert.equal(decoded(events).toString(), 'root read back\n');
  channel.destroy();
  assert.ok(await eventually(() => groupGone(report.pid)));
});

// The root and a child it left in the background both hear the stop signal, and both get
// to say so before the report, however the run is stopped.
const stops = [
  { name: 'terminate()', stop: (run) => run.terminate() },
  { name: 'an abort', options: () => ({ signal: (stops.controller = new AbortController()).signal }), stop: () => stops.controller.abort() },
  { name: 'await using (the async dispose)', stop: (run) => run[Symbol.asyncDispose]() },
  { name: 'a chosen killSignal', options: () => ({ killSignal: 'SIGHUP' }), signal: 'HUP', stop: (run) => run.terminate() },
];

for (const c of stops) {
  scoped(`graceful stop: ${c.name} gives root and descendants the signal first`, async (scope) => {
    const signal = c.signal ?? 'TERM';
    const handler = (who) => `trap "echo ${who} got ${signal}; exit 0" ${signal}; echo ${who} up; while :; do sleep 0.05; done`;
    const script = `sh -c '${handler('child')}' & ${handler('root')}`;
    const run = supervise('sh', ['-c', script], scope.options({ budgets: { ...quick, graceMs: 5000 }, ...c.options?.() }));
    run.stdout.setEncoding('utf8');
    let out = '';
    run.stdout.on('data', (d) => {
      out += d;
    });
    assert.ok(await eventually(() => out.includes('child up') && out.includes('root up')), JSON.stringify(out));
    await Promise.resolve(c.stop(run)).catch(() => {});
    const report = await run.report.catch((error) => error.report);
    assert.equal(report.reason, 'terminate');
    assert.ok(out.includes(`root got ${signal}`) && out.includes(`child got ${signal}`), JSON.stringify(out));
    assert.ok(groupGone(report.pid));
  });
}

scoped('kill: a signal reaches the root group at any time, and nothing after the report', async (scope) => {
  const run = supervise('sh', ['-c', 'trap "echo interrupted; exit 3" INT; echo up; while :; do sleep 0.05; done'], scope.options({ budgets: quick }));
  assert.equal(run.kill('SIGINT'), false, 'nothing to signal before started');
  await waitForOutput(run, 'up');
  assert.equal(run.kill('SIGINT'), true);
  const { events, report } = await collect(run);
  assert.equal(report.reason, 'root_exit');
  assert.equal(report.exitCode, 3);
  assert.match(decoded(events).toString(), /interrupted/);
  assert.equal(run.kill('SIGKILL'), false, 'the group may belong to someone else after the report');
  assert.throws(() => run.kill('SIGNOPE'), { code: 'ERR_UNKNOWN_SIGNAL' });
  const plain = supervise('sleep', ['60'], scope.options({ budgets: quick }));
  await new Promise((resolve) => plain.once('started', resolve));
  plain.kill();
  const killed = await plain.report;
  assert.equal(killed.exitSignal, 'SIGTERM');
  assert.equal(killed.exitCode, 128 + os.constants.signals.SIGTERM);
});

scoped('stdin: pipe, ignore, a descriptor and a stream reach the root as its standard input', async (scope) => {
  const text = 'line one\nline two\n';
  const file = scope.file('input', text);
  const cases = [
    { stdin: 'pipe', feed: (run) => run.stdin.end(text), want: text },
    { stdin: undefined, feed: (run) => run.stdin.end(text), want: text },
    { stdin: 'ignore', want: '' },
    { stdin: () => fs.openSync(file, 'r'), want: text },
    { stdin: () => fs.createReadStream(file), open: true, want: text },
  ];
  for (const c of cases) {
    let stdin = typeof c.stdin === 'function' ? c.stdin() : c.stdin;
    if (c.open) await new Promise((resolve) => stdin.once('open', resolve));
    const run = supervise('cat', [], scope.options({ budgets: quick, stdin }));
    assert.equal(run.stdin === null, !['pipe', undefined].includes(c.stdin), String(c.stdin));
    c.feed?.(run);
    const { events, report } = await collect(run);
    assert.equal(report.reason, 'root_exit', String(c.stdin));
    assert.equal(decoded(events).toString(), c.want, String(c.stdin));
    if (typeof stdin === 'number') fs.closeSync(stdin);
    else if (stdin?.destroy) stdin.destroy();
  }
});

scoped('stdin: a large input is written with back-pressure and comes back whole', async (scope) => {
  const bytes = (await import('node:crypto')).randomBytes(8 * 1024 * 1024);
  const run = supervise('cat', [], scope.options({ budgets: quick }));
  const back = [];
  run.stdout.on('data', (chunk) => back.push(chunk));
  await new Promise((resolve, reject) => run.stdin.end(bytes, (error) => (error ? reject(error) : resolve())));
  const report = await run.report;
  assert.equal(report.exitCode, 0);
  assert.ok(Buffer.concat(back).equals(bytes));
});
