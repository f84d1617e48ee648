import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Writable } from 'node:stream';
import { pipeline } from 'node:stream/promises';
import { supervise } from '../index.js';
import { collect, decoded, eventually, scoped, sleep, text } from './helpers.js';

const quick = { startupMs: 10000, graceMs: 300, confirmMs: 10000 };
const digest = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// Blocks this thread, and so the whole event loop, without pausing any stream.
function blockEventLoop(until, limitMs) {
  const cell = new Int32Array(new SharedArrayBuffer(4));
  const deadline = Date.now() + limitMs;
  while (!until() && Date.now() < deadline) Atomics.wait(cell, 0, 0, 20);
}

scoped('output: 4 MiB of random bytes on each stream arrive intact, in streams and events alike', async (scope) => {
  const bytes = crypto.randomBytes(4 * 1024 * 1024);
  const file = scope.file('random', bytes);
  const run = supervise('sh', ['-c', 'cat "$0" & cat "$0" >&2; wait', file], scope.options({ budgets: quick }));
  const [out, err, { events, report }] = await Promise.all([collectBytes(run.stdout), collectBytes(run.stderr), collect(run)]);
  assert.deepEqual(report.clientDropped, { chunks: 0, bytes: 0 });
  assert.equal(digest(out), digest(decoded(events)), 'stdout stream and events');
  assert.equal(digest(err), digest(decoded(events, 'stderr')), 'stderr stream and events');
  assert.equal(report.logDropped, null);
  assert.equal(report.droppedBytes, 0);
  const want = digest(bytes);
  assert.equal(digest(out), want, 'stdout stream');
  assert.equal(digest(err), want, 'stderr stream');
});

// 64 MiB, byte for byte, to a fast consumer and to one slower than the command.
const large = [
  {
    name: 'for await',
    consume: async (run) => {
      const hash = crypto.createHash('sha256');
      for await (const chunk of run.stdout) hash.update(chunk);
      return hash.digest('hex');
    },
  },
  {
    name: 'pipe() into a slow Writable',
    consume: async (run) => {
      const hash = crypto.createHash('sha256');
      let writes = 0;
      const slow = new Writable({
        highWaterMark: 64 * 1024,
        write(chunk, _, done) {
          hash.update(chunk);
          // Every so often a pause far longer than the command needs to write a chunk.
          if (++writes % 64 === 0) setTimeout(done, 5);
          else done();
        },
      });
      await pipeline(run.stdout, slow);
      return hash.digest('hex');
    },
  },
];

for (const c of large) {
  scoped(`output: 64 MiB arrive byte for byte through ${c.name}`, async (scope) => {
    const bytes = crypto.randomBytes(64 * 1024 * 1024);
    const file = scope.file('large', bytes);
    const run = supervise('cat', [file], scope.options({ budgets: quick }));
    run.stderr.resume();
    const got = await c.consume(run);
    const report = await run.report;
    assert.equal(got, digest(bytes));
    assert.equal(report.logDropped, null);
    assert.deepEqual(report.clientDropped, { chunks: 0, bytes: 0 });
  });
}

// The app's consumer holds the command, not only the client: the root cannot finish writing
// while nothing is read, and nothing is lost once reading resumes.
const holders = [
  { name: 'a paused stream', hold: (run) => run.stdout.pause(), release: (run, sink) => run.stdout.on('data', sink).resume() },
  {
    name: 'an event iterator that is not pulled',
    hold: (run) => {
      run.events = run[Symbol.asyncIterator]();
    },
    release: async (run, sink) => {
      for (;;) {
        const { value, done } = await run.events.next();
        if (done) break;
        if (value.type === 'output' && value.stream === 'stdout') sink(value.data);
      }
    },
  },
];

for (const c of holders) {
  scoped(`output: ${c.name} holds the command until it reads again`, async (scope) => {
    const total = 8 * 1024 * 1024;
    const done = path.join(scope.work, 'done');
    const run = supervise('sh', ['-c', `head -c ${total} /dev/zero; touch "$0"`, done], scope.options({ budgets: quick }));
    run.stderr.resume();
    c.hold(run);
    await new Promise((resolve) => run.once('started', resolve));
    await sleep(500);
    assert.ok(!fs.existsSync(done), 'the root is still writing');
    let got = 0;
    c.release(run, (chunk) => {
      got += chunk.length;
    });
    const report = await run.report;
    assert.ok(fs.existsSync(done));
    assert.equal(got, total);
    assert.equal(report.logDropped, null);
  });
}

scoped('output: the report waits until the app has read its streams to the end, as a child\'s close does', async (scope) => {
  const total = 4 * 1024 * 1024;
  const run = supervise('head', ['-c', String(total), '/dev/zero'], scope.options({ budgets: quick }));
  let got = 0;
  run.stdout.on('data', (chunk) => {
    got += chunk.length;
    // A consumer that takes its time with every chunk, long after the supervisor is done.
    run.stdout.pause();
    setTimeout(() => run.stdout.resume(), 2);
  });
  run.stderr.resume();
  const report = await run.report;
  assert.equal(got, total, 'every byte was read when the report arrived');
  assert.equal(report.reason, 'root_exit');
});

scoped('output: an abort stops holding, so the teardown ends even while the app does not read', async (scope) => {
  const controller = new AbortController();
  const run = supervise('sh', ['-c', 'head -c 8388608 /dev/zero; exec sleep 60'], scope.options({ budgets: quick, signal: controller.signal, maxBuffer: 64 * 1024 }));
  run.stdout.pause();
  run.stderr.resume();
  await new Promise((resolve) => run.once('started', resolve));
  await sleep(200);
  controller.abort();
  const error = await run.report.then(() => null, (e) => e);
  assert.equal(error?.name, 'AbortError', String(error));
  assert.equal(error.report.reason, 'terminate');
  assert.ok(error.report.clientDropped.bytes > 0, 'beyond maxBuffer, what the app did not take was dropped, and counted');
});

scoped('output: output read only as events does not wait for the untouched streams', async (scope) => {
  const total = 4 * 1024 * 1024;
  const run = supervise('head', ['-c', String(total), '/dev/zero'], scope.options({ budgets: quick }));
  let got = 0;
  run.on('output', (event) => {
    got += event.data.length;
  });
  const report = await run.report;
  assert.equal(got, total);
  assert.equal(report.reason, 'root_exit');
});

async function collectBytes(readable) {
  const chunks = [];
  for await (const chunk of readable) chunks.push(chunk);
  return Buffer.concat(chunks);
}

scoped('output: a UTF-8 character split across two reads survives setEncoding', async (scope) => {
  // The euro sign is E2 82 AC; the root writes its first two bytes, waits, then the last.
  const run = supervise('sh', ['-c', "printf '\\342\\202'; sleep 0.3; printf '\\254\\n'"], scope.options({ budgets: quick }));
  run.stdout.setEncoding('utf8');
  const [got, { events }] = await Promise.all([text(run.stdout), collect(run)]);
  assert.ok(events.filter((e) => e.type === 'output').length >= 2, 'the character really came in two reads');
  assert.equal(got, '\u20ac\n');
});

scoped('output: lossy, output lost while the app blocked its event loop is reported', async (scope) => {
  const total = 4 * 1024 * 1024;
  const done = path.join(scope.work, 'done');
  const run = supervise('sh', ['-c', `head -c ${total} /dev/zero; touch "$0"`, done], scope.options({ budgets: quick, lossy: true }));
  let logDropped = null;
  run.on('logDropped', (event) => {
    logDropped = event;
  });
  const got = collectBytes(run.stdout);
  await run.ready();
  // The root can only finish once the supervisor, finding its parent stalled, drops output.
  blockEventLoop(() => fs.existsSync(done), 20000);
  const report = await run.report;
  assert.ok(report.logDropped && report.logDropped.frames > 0, 'the supervisor dropped output');
  assert.deepEqual(logDropped && { frames: logDropped.frames, bytes: logDropped.bytes }, report.logDropped);
  assert.equal(report.dropped, report.logDropped.frames);
  assert.equal(report.droppedBytes, report.logDropped.bytes);
  assert.equal((await got).length + report.logDropped.bytes, total, 'every byte was delivered or counted');
  assert.equal(report.failed, null, 'dropping output does not fail the run');
});

scoped('output: lossy, a consumer that never reads loses only what exceeds its buffer, counted', async (scope) => {
  const total = 1024 * 1024;
  const run = supervise('sh', ['-c', `head -c ${total} /dev/zero`], scope.options({ budgets: quick, maxBuffer: 64 * 1024, lossy: true }));
  let delivered = 0;
  run.on('output', (event) => {
    delivered += event.data.length;
  });
  const report = await run.report;
  assert.equal(delivered + report.droppedBytes, total, 'events carry everything the supervisor did not drop');
  assert.ok(report.clientDropped.bytes > 0);
  assert.ok(run.stdout.readableLength <= 64 * 1024);
  assert.equal(run.stdout.readableLength + report.clientDropped.bytes, delivered);
});
