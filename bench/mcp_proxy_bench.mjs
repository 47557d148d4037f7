// Times `ostrel mcp proxy` against a direct connection, in one run (bench/mcp-proxy runs
// it; see there for the environment):
//   - round trips of the official SDK client to server-everything, direct and through
//     the proxy (pinned server, a policy that allows its tools), interleaved call by
//     call: `ping` (relayed without a decision) and `tools/call` echo (decided and
//     recorded in the audit store), median and p99 of each and what the proxy adds;
//   - relay throughput of 64 KiB frames in both directions at once, behind `cat` as the
//     server so that only the relay is timed, and through `cat` alone;
//   - the proxy's peak resident memory (VmHWM) with 100 tool calls in flight.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const modules = path.join(root, 'tests', 'node', 'node_modules', '@modelcontextprotocol');
const sdk = path.join(modules, 'sdk', 'dist', 'esm', 'client');
const { Client } = await import(pathToFileURL(path.join(sdk, 'index.js')));
const { StdioClientTransport } = await import(pathToFileURL(path.join(sdk, 'stdio.js')));
const everything = path.join(modules, 'server-everything', 'dist', 'index.js');

const need = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must be set (run bench/mcp-proxy)`);
  return value;
};
const ostrel = need('OSTREL');
const pinSeed = need('OSTREL_MCP_PIN_SEED');
const storeFloor = need('OSTREL_STORE_FLOOR');
const scratch = need('MCP_PROXY_BENCH_SCRATCH');
const calls = Number(process.env.MCP_PROXY_BENCH_CALLS ?? 1000);
const frames = Number(process.env.MCP_PROXY_BENCH_FRAMES ?? 1000);
const inFlight = 100;
const frameBytes = 64 * 1024;

// A fresh scratch home with a policy that allows every MCP tool call; removed at the end.
fs.mkdirSync(scratch, { recursive: true });
const home = fs.mkdtempSync(path.join(scratch, 'home-'));
const env = {
  PATH: process.env.PATH,
  HOME: home,
  XDG_CONFIG_HOME: path.join(home, 'config'),
  XDG_STATE_HOME: path.join(home, 'state'),
};
fs.mkdirSync(path.join(env.XDG_CONFIG_HOME, 'ostrel'), { recursive: true });
fs.writeFileSync(
  path.join(env.XDG_CONFIG_HOME, 'ostrel', 'policy.toml'),
  `[policy]
id = "mcp-bench"
version = "1"

[[rules]]
id = "allow-mcp-tools"
description = "Every MCP tool call is allowed"
decision = "allow"
reason = "benchmark"
when.action = "mcp.tool_call"
`,
);
const everythingCommand = [process.execPath, everything, 'stdio'];
const catCommand = ['cat'];
const proxy = (alias, command) => ['mcp', 'proxy', '--server', alias, '--', ...command];
for (const [alias, command] of [['everything', everythingCommand], ['cat', catCommand]]) {
  execFileSync(pinSeed, [alias, '--', ...command], { env, stdio: 'inherit' });
}

async function connect(command, args) {
  const transport = new StdioClientTransport({ command, args, env, stderr: 'inherit' });
  const client = new Client({ name: 'ostrel-bench', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

// Nearest rank, in milliseconds.
function percentile(times, p) {
  const sorted = [...times].sort((a, b) => a - b);
  return sorted[Math.max(0, Math.ceil((p / 100) * sorted.length) - 1)];
}

function memoryKiB(pid, field) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))[1]);
}

const direct = await connect(everythingCommand[0], everythingCommand.slice(1));
const proxied = await connect(ostrel, proxy('everything', everythingCommand));
const proxyPid = proxied.transport.pid;

// The proxy must relay and allow, or the figures mean nothing.
await proxied.client.listTools();
const echo = { name: 'echo', arguments: { message: 'bench round trip' } };
const probe = JSON.stringify(await proxied.client.callTool(echo));
if (probe !== JSON.stringify(await direct.client.callTool(echo))) {
  throw new Error(`the proxy did not relay the echo call: ${probe}`);
}

// Round trips, interleaved so that drift of the machine hits both sides alike; which
// side goes first alternates.
const kinds = {
  ping: (c) => c.ping(),
  call: (c) => c.callTool(echo),
};
const times = { ping: { direct: [], proxied: [] }, call: { direct: [], proxied: [] } };
const warmup = Math.min(100, calls);
for (let i = 0; i < warmup + calls; ++i) {
  for (const [kind, run] of Object.entries(kinds)) {
    const order = i % 2 ? ['direct', 'proxied'] : ['proxied', 'direct'];
    for (const side of order) {
      const client = side === 'direct' ? direct.client : proxied.client;
      const start = performance.now();
      await run(client);
      if (i >= warmup) times[kind][side].push(performance.now() - start);
    }
  }
}

// Tool calls in flight at once: the server holds each answer for twice as long as the
// proxy takes to decide all of them, so that the last is forwarded before the first
// comes back.
const holdSeconds = Math.max(1, Math.ceil((2 * inFlight * percentile(times.call.proxied, 50)) / 1000));
const batchStart = performance.now();
let peakRssKiB = 0;
const sampler = setInterval(() => {
  peakRssKiB = Math.max(peakRssKiB, memoryKiB(proxyPid, 'VmRSS'));
}, 5);
const held = await Promise.all(
  Array.from({ length: inFlight }, () =>
    proxied.client.callTool({
      name: 'trigger-long-running-operation',
      arguments: { duration: holdSeconds, steps: 1 },
    }),
  ),
);
clearInterval(sampler);
const batchSeconds = (performance.now() - batchStart) / 1000;
if (held.some((result) => result.isError)) throw new Error('a held call was not answered');
// The last call was forwarded at batchSeconds - holdSeconds at the latest.
const allHeld = batchSeconds - holdSeconds < holdSeconds;
const proxyPeakKiB = memoryKiB(proxyPid, 'VmHWM');

await direct.client.close();
await proxied.client.close();

// Relay throughput: every frame is handed to the pipe at once while the echoes are read
// back. Each frame is a request the proxy relays without a decision.
function frame(id) {
  const head = `{"jsonrpc":"2.0","id":${id},"method":"bench/echo","params":{"data":"`;
  const tail = '"}}';
  return head + 'x'.repeat(frameBytes - head.length - tail.length) + tail + '\n';
}
const stream = Buffer.from(Array.from({ length: frames }, (_, id) => frame(id)).join(''));

async function throughput(command, args) {
  const child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
  let received = 0;
  let newlines = 0;
  const start = performance.now();
  const done = new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      received += chunk.length;
      for (let at = chunk.indexOf(10); at >= 0; at = chunk.indexOf(10, at + 1)) ++newlines;
      if (newlines === frames) resolve(performance.now());
    });
    child.on('exit', (code) => reject(new Error(`${command} ended early (${code})`)));
  });
  child.stdin.write(stream);
  const end = await done;
  const peakKiB = memoryKiB(child.pid, 'VmHWM');
  child.removeAllListeners('exit');
  child.stdin.end();
  await new Promise((resolve) => child.on('close', resolve));
  if (received !== stream.length) throw new Error(`${command}: ${received} bytes came back`);
  return { mbps: (frames * frameBytes) / ((end - start) / 1000) / 1e6, peakKiB };
}

const catDirect = await throughput('cat', []);
const catProxied = await throughput(ostrel, proxy('cat', catCommand));

// The calls the proxy decided were recorded, each with its outcome.
const exported = execFileSync(ostrel, ['events', 'export', '--format', 'jsonl'], {
  env,
  encoding: 'utf8',
  maxBuffer: 1 << 28,
});
const recorded = exported
  .split('\n')
  .filter(Boolean)
  .map((line) => JSON.parse(line))
  .filter(({ event }) => event.action_type === 'mcp.tool_call' && event.outcome === 'executed')
  .length;

// The audit store's own share of a decided call, on the same file system: one insert
// and one outcome update, each a commit, as the proxy makes them.
const floorTimes = execFileSync(
  storeFloor, [path.join(home, 'floor.sqlite3'), String(calls)], { encoding: 'utf8' })
  .trim().split('\n').map(Number);

fs.rmSync(home, { recursive: true, force: true });

const ms = (value) => value.toFixed(3).padStart(9);
console.log(`MCP proxy round trips: SDK client and server-everything, ${calls} of each, ` +
  `direct and proxied interleaved (times in ms; audit store in ${scratch})`);
console.log(`${'frame'.padEnd(32)}${'direct p50'.padStart(11)}${'p99'.padStart(9)}` +
  `${'proxied p50'.padStart(12)}${'p99'.padStart(9)}${'added p50'.padStart(10)}${'p99'.padStart(9)}`);
for (const [kind, label] of [['ping', 'ping (relayed)'], ['call', 'tools/call echo (decided)']]) {
  const d = times[kind].direct;
  const p = times[kind].proxied;
  console.log(label.padEnd(32) + ms(percentile(d, 50)) + ms(percentile(d, 99)) + '  ' +
    ms(percentile(p, 50)) + ms(percentile(p, 99)) + ' ' +
    ms(percentile(p, 50) - percentile(d, 50)) + ms(percentile(p, 99) - percentile(d, 99)));
}
console.log('store alone: insert + outcome update'.padEnd(32) + ' '.repeat(38) +
  ms(percentile(floorTimes, 50)) + ms(percentile(floorTimes, 99)));
console.log(`tool calls recorded as executed: ${recorded} ` +
  `(${calls + warmup + 1 + inFlight} made through the proxy)`);
console.log();
console.log(`64 KiB frames, ${frames} each way at once: cat alone ${catDirect.mbps.toFixed(0)} MB/s, ` +
  `proxy around cat ${catProxied.mbps.toFixed(0)} MB/s per direction ` +
  `(proxy peak RSS ${(catProxied.peakKiB / 1024).toFixed(1)} MiB)`);
console.log(`${inFlight} tool calls ${allHeld ? 'in flight at once' : 'NOT all in flight at once'} ` +
  `(held ${holdSeconds} s, answered after ${batchSeconds.toFixed(2)} s): ` +
  `proxy RSS at most ${(peakRssKiB / 1024).toFixed(1)} MiB while they were held, ` +
  `peak over its whole run ${(proxyPeakKiB / 1024).toFixed(1)} MiB`);
console.log();
console.log('Targets: added p50 <= 0.3 ms for relayed frames, added p99 <= 2 ms for decided ' +
  'calls, >= 50 MB/s relayed, < 20 MiB peak with 100 calls in flight.');
