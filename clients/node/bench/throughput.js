#!/usr/bin/env node
// The client beside child_process.spawn, run side by side in one invocation on the same file
// and the same command, so that the ratios hold on a busy machine:
//   - throughput: `cat` of a file of random bytes read with `for await` on stdout, every
//     byte checked (sha256);
//   - start-up: `/bin/true` until the settled report, against spawn until 'close'.
// Rounds alternate them, and each figure is the median of its rounds. A third reader, the
// supervisor's event lines read raw and thrown away, shows how much of the gap is the
// supervisor's own.
//
//   node bench/throughput.js [path/to/solkari-owner] [--mib N] [--rounds N] [--starts N]
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { supervise } from '../index.js';

function settings(argv) {
  const result = { binary: process.env.SOLKARI_OWNER_BINARY, mib: 256, rounds: 5, starts: 40 };
  for (let i = 0; i < argv.length; ++i) {
    const option = argv[i].replace(/^--/, '');
    if (argv[i].startsWith('--') && option in result) result[option] = Number(argv[++i]);
    else result.binary = path.resolve(argv[i]);
  }
  if (!result.binary) throw new Error('name the supervisor: bench/throughput.js path/to/solkari-owner');
  return result;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function writeRandomFile(file, bytes) {
  const hash = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'w');
  try {
    for (let left = bytes; left > 0; ) {
      const block = crypto.randomBytes(Math.min(left, 8 << 20));
      hash.update(block);
      fs.writeSync(fd, block);
      left -= block.length;
    }
  } finally {
    fs.closeSync(fd);
  }
  return hash.digest('hex');
}

async function digestOf(readable) {
  const hash = crypto.createHash('sha256');
  for await (const chunk of readable) hash.update(chunk);
  return hash.digest('hex');
}

const readers = {
  async spawn(file) {
    const child = spawn('cat', [file], { stdio: ['ignore', 'pipe', 'inherit'] });
    const closed = new Promise((resolve) => child.on('close', resolve));
    const digest = await digestOf(child.stdout);
    await closed;
    return digest;
  },
  async supervise(file, binary) {
    const run = supervise('cat', [file], { binary, stdin: 'ignore' });
    run.stderr.resume();
    const digest = await digestOf(run.stdout);
    const report = await run.report;
    if (report.exitCode !== 0 || report.logDropped) throw new Error(`the supervised cat did not end cleanly: ${JSON.stringify(report)}`);
    return digest;
  },
};

// The supervisor alone, its output read as fast as it comes and not looked at.
function rawSupervisor(binary, command, args) {
  const stdin = fs.openSync('/dev/null', 'r');
  const argv = ['--lossless', '--stop-signal', 'SIGTERM', '--stdin-fd', '3', '--startup-ms', '10000', '--grace-ms', '3000', '--confirm-ms', '5000', '--', command, ...args];
  const child = spawn(binary, argv, { stdio: ['pipe', 'pipe', 'inherit', stdin] });
  fs.closeSync(stdin);
  // A short root can be over, and the supervisor gone, before the word arrives.
  child.stdin.on('error', () => {});
  child.stdin.write('ready\n');
  child.stdout.resume();
  return new Promise((resolve, reject) => child.on('close', (code) => (code === 0 ? resolve() : reject(new Error(`supervisor exit status ${code}`)))));
}
const catPath = ['/usr/bin/cat', '/bin/cat'].find((file) => fs.existsSync(file));

const starters = {
  spawn: () => new Promise((resolve, reject) => spawn('/bin/true', [], { stdio: 'ignore' }).on('close', resolve).on('error', reject)),
  supervise: (binary) => supervise('/bin/true', [], { binary, stdin: 'ignore' }).report,
  raw: (binary) => rawSupervisor(binary, '/bin/true', []),
};

async function timed(body) {
  const start = process.hrtime.bigint();
  await body();
  return Number(process.hrtime.bigint() - start) / 1e9;
}

async function main() {
  const { binary, mib, rounds, starts } = settings(process.argv.slice(2));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'solkari-node-bench-'));
  try {
    const file = path.join(dir, 'random');
    const bytes = mib * 1024 * 1024;
    const want = writeRandomFile(file, bytes);
    const seconds = { spawn: [], supervise: [], raw: [] };
    for (let round = 0; round < rounds; ++round) {
      for (const name of round % 2 === 0 ? ['spawn', 'supervise'] : ['supervise', 'spawn']) {
        let got;
        seconds[name].push(await timed(async () => {
          got = await readers[name](file, binary);
        }));
        if (got !== want) throw new Error(`${name}: the bytes that arrived differ from the file`);
      }
      seconds.raw.push(await timed(() => rawSupervisor(binary, catPath, [file])));
    }
    const rate = (name) => bytes / median(seconds[name]) / 1e6;
    console.log(`node client: cat of ${mib} MiB through for await on stdout, sha256 checked, median of ${rounds}`);
    console.log(`  child_process.spawn   ${rate('spawn').toFixed(0).padStart(6)} MB/s`);
    console.log(`  supervise             ${rate('supervise').toFixed(0).padStart(6)} MB/s`);
    console.log(`  ratio                 ${(rate('supervise') / rate('spawn')).toFixed(2).padStart(6)}  (supervise / spawn)`);
    console.log(`  the supervisor alone  ${rate('raw').toFixed(0).padStart(6)} MB/s  (its event lines read raw, not parsed or checked; supervise / this ${(rate('supervise') / rate('raw')).toFixed(2)})`);

    const startSeconds = { spawn: [], supervise: [], raw: [] };
    for (let round = 0; round < starts; ++round)
      for (const name of round % 2 === 0 ? ['spawn', 'supervise', 'raw'] : ['raw', 'supervise', 'spawn'])
        startSeconds[name].push(await timed(() => starters[name](binary)));
    const ms = (name) => median(startSeconds[name]) * 1000;
    console.log(`node client: /bin/true to the settled end, median of ${starts}`);
    console.log(`  child_process.spawn   ${ms('spawn').toFixed(2).padStart(6)} ms  (to 'close')`);
    console.log(`  supervise             ${ms('supervise').toFixed(2).padStart(6)} ms  (to the report)`);
    console.log(`  ratio                 ${(ms('supervise') / ms('spawn')).toFixed(2).padStart(6)}  (supervise / spawn)`);
    console.log(`  the supervisor alone  ${ms('raw').toFixed(2).padStart(6)} ms  (spawned directly, to 'close'; supervise / this ${(ms('supervise') / ms('raw')).toFixed(2)})`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

await main();
