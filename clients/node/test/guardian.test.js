import assert from 'node:assert/strict';
import path from 'node:path';
import { StartError, spawnPtyGuardian, supervise } from '../index.js';
import { collect, decoded, fixtures, scoped } from './helpers.js';

const quick = { startupMs: 10000, graceMs: 600, confirmMs: 10000 };

// Runs a scenario of the guardian app as the root of a run and returns what it printed.
async function scenario(scope, name) {
  const run = supervise(process.execPath, [path.join(fixtures, 'guardian-app.js'), name], scope.options({ budgets: quick }));
  const { events, report, error } = await collect(run);
  assert.equal(error, null);
  const stdout = decoded(events).toString();
  const line = stdout.split('\n').find((l) => l.startsWith('RESULT '));
  assert.ok(line, `no result; stdout ${JSON.stringify(stdout)} stderr ${JSON.stringify(decoded(events, 'stderr').toString())}`);
  assert.equal(report.exitCode, 0);
  return JSON.parse(line.slice('RESULT '.length));
}

const cases = [
  { name: 'command', want: { bigIntact: true, fd3: 'four\n', stderr: 'err\n', reason: 'root_exit', exitCode: 0 } },
  { name: 'signal', want: { seen: 'up\ninterrupted\n', reason: 'signal' } },
  {
    name: 'pty',
    check: (r) => {
      // The terminal echoes the typed line whenever it arrives, before or after the size.
      assert.equal(r.reason, 'root_exit');
      assert.equal(r.output.replace('typed\r\n', ''), '20 90\r\ngot typed\r\n');
    },
  },
  { name: 'large', want: { bytes: 8 * 1024 * 1024, reason: 'root_exit', exitCode: 0 } },
  { name: 'missingCommand', check: (r) => assert.equal(r.error.code, 'ENOENT') },
  { name: 'notSupervised', check: (r) => assert.match(r.error.message, /SOLKARI_NATIVE_OWNER_HELPER is not set.*session or process group leader/) },
  { name: 'outsideTheRun', check: (r) => assert.match(r.error.message, /did not start \(guardian registry connect.*session or process group leader/) },
];

for (const c of cases) {
  scoped(`guardian: ${c.name}`, async (scope) => {
    const result = await scenario(scope, c.name);
    if (c.want) assert.deepEqual(result, c.want);
    c.check?.(result);
  });
}

scoped('guardian: started outside any run, it says where it must run', async (scope) => {
  const error = await spawnPtyGuardian('sh', [], { env: scope.env }).report.then(() => null, (e) => e);
  assert.ok(error instanceof StartError);
  assert.equal(error.code, 'ERR_SOLKARI_NOT_SUPERVISED');
});
