import assert from 'node:assert/strict';
import fs from 'node:fs';
import { StartError, superviseTerminal } from '../index.js';
import { eventually, groupGone, marked, scoped } from './helpers.js';

const quick = { startupMs: 10000, graceMs: 600, confirmMs: 10000 };

// Everything the terminal has shown so far, and a wait for a text to show.
function screenOf(run) {
  const screen = { text: '' };
  run.output.setEncoding('utf8');
  run.output.on('data', (d) => {
    screen.text += d;
  });
  screen.shows = async (needle) => assert.ok(await eventually(() => screen.text.includes(needle)), `no ${JSON.stringify(needle)} in ${JSON.stringify(screen.text)}`);
  return screen;
}

scoped('terminal: size, resize, echo, and one terminate ends the shell with a hangup', async (scope) => {
  const run = superviseTerminal('/bin/sh', [], scope.options({ cols: 80, rows: 24, budgets: quick }));
  const screen = screenOf(run);
  run.write('stty size\n');
  await screen.shows('24 80');
  run.resize(100, 30);
  run.write('stty size\n');
  await screen.shows('30 100');
  run.write('echo typed""text\n');
  await screen.shows('echo typed""text');
  await screen.shows('typedtext\r\n');
  assert.equal(run.terminal, run, 'the terminal is the run itself');
  const report = await run.terminate();
  assert.equal(report.reason, 'terminate');
  assert.equal(report.failed, null);
  assert.equal(report.exitSignal, 'SIGHUP');
  assert.ok(groupGone(report.pid));
});

scoped('terminal: Ctrl-C typed at an interactive bash interrupts sleep, and the shell carries on', async (scope) => {
  const options = scope.options({ budgets: quick });
  options.env = { ...options.env, PS1: 'prompt$ ' };
  const run = superviseTerminal('/bin/bash', ['--norc', '--noprofile', '-i'], options);
  const screen = screenOf(run);
  await screen.shows('prompt$ ');
  run.write('sleep 60\n');
  const sleeping = () => marked(scope.marker).some((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8') === 'sleep\x0060\x00';
    } catch {
      return false;
    }
  });
  assert.ok(await eventually(sleeping), 'sleep runs in the foreground');
  // The line discipline turns the byte into SIGINT for the foreground job, sleep.
  run.write('\x03');
  assert.ok(await eventually(() => !sleeping()), 'sleep was interrupted');
  run.write('echo "status $?"\n');
  await screen.shows('status 130');
  run.write('echo "still $((6 * 7))"\n');
  await screen.shows('still 42');
  run.write('exit 4\n');
  const report = await run.report;
  assert.equal(report.reason, 'root_exit');
  assert.equal(report.exitCode, 4);
});

scoped('terminal: a shell that exits ends the run by itself', async (scope) => {
  const run = superviseTerminal('/bin/sh', ['-c', 'echo bye; exit 5'], scope.options({ budgets: quick }));
  const output = new Promise((resolve) => {
    let screen = '';
    run.output.on('data', (d) => {
      screen += d;
    });
    run.output.on('end', () => resolve(screen));
  });
  const report = await run.report;
  assert.equal(report.reason, 'root_exit');
  assert.equal(report.exitCode, 5);
  assert.equal(await output, 'bye\r\n');
});

scoped('terminal: a large write and a burst of tiny ones arrive whole and in order', async (scope) => {
  const run = superviseTerminal('/bin/sh', ['-c', 'stty -echo -icanon; head -c 50000 | tr -s xyz; echo'], scope.options({ budgets: quick }));
  const screen = screenOf(run);
  await new Promise((resolve) => run.once('started', resolve));
  // Far more writes than the supervisor would queue as separate lines.
  run.write('y'.repeat(30000));
  for (let i = 0; i < 10000; ++i) run.write('z');
  run.write(Buffer.from('x'.repeat(10000)));
  const report = await run.report;
  assert.equal(report.exitCode, 0, JSON.stringify(report.failed));
  await screen.shows('yzx');
});

scoped('terminal: a command that cannot run starts nothing; bad options throw', async (scope) => {
  const run = superviseTerminal('/nonexistent/shell', [], scope.options({ budgets: quick }));
  const error = await run.report.then(() => null, (e) => e);
  assert.ok(error instanceof StartError);
  assert.equal(error.code, 'ENOENT');
  assert.throws(() => superviseTerminal('/bin/sh', [], scope.options({ stdin: 'pipe' })), TypeError);
  assert.throws(() => superviseTerminal('/bin/sh', [], scope.options({ cols: 0 })), RangeError);
});
