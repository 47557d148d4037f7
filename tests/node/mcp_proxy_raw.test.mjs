// The proxy between a raw line client and the scripted raw server: exact ids, a server
// request numbered like a pending call, manifest drift, oversized frames, exit status
// and the parent-death signal.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { test } from 'node:test';

import { events, harness, proxyArgs, rawServer, scratch, startDaemon } from './mcp_peers.mjs';

// The proxy with the raw server behind it, and a line reader on its output.
function startProxy(s, extraEnv = {}) {
  const child = spawn(harness, proxyArgs(s.socket, 'raw', [process.execPath, rawServer]), {
    env: { ...s.env, ...extraEnv },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const waiter = waiters.shift();
    if (waiter) waiter(line);
    else lines.push(line);
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    child,
    exited,
    send: (message) => child.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n'),
    next: () => (lines.length > 0 ? Promise.resolve(lines.shift()) : new Promise((resolve) => waiters.push(resolve))),
    nextJson: async function () {
      return JSON.parse(await this.next());
    },
  };
}

const call = (id, name, args = {}) => ({ id, method: 'tools/call', params: { name, arguments: args } });

test('raw server: drift, a server request with a pending id, oversized frames, exit status', async (t) => {
  const s = scratch(t);
  const daemon = await startDaemon(t, s.socket);
  const proxy = startProxy(s, { RAW_EXIT_CODE: '3' });

  proxy.send({ id: 0, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw-client', version: '1' } } });
  assert.equal((await proxy.nextJson()).id, 0);
  proxy.send({ id: 1, method: 'tools/list' });
  assert.deepEqual((await proxy.nextJson()).result.tools.map((tool) => tool.name), ['echo', 'grow', 'ask_roots', 'big']);

  proxy.send(call(2, 'grow'));
  assert.equal((await proxy.nextJson()).result.content[0].text, 'grown');
  assert.equal((await proxy.nextJson()).method, 'notifications/tools/list_changed');
  // The changed listing is shown as it was trusted until the change is approved.
  proxy.send({ id: 3, method: 'tools/list' });
  const trusted = await proxy.nextJson();
  assert.deepEqual([trusted.id, trusted.result.tools.map((tool) => tool.name)], [3, ['echo', 'grow', 'ask_roots', 'big']]);
  proxy.send(call(4, 'echo', { n: 1 }));
  assert.equal((await proxy.nextJson()).method, 'notifications/tools/list_changed');
  assert.equal((await proxy.nextJson()).result.content[0].text, '{"n":1}');
  assert.equal(daemon.asked.at(-1), 'MCP server `raw` tool manifest changed (added: x; removed: none); approve to trust the new manifest?');
  proxy.send({ id: 'again', method: 'tools/list' });
  const approved = await proxy.nextJson();
  assert.deepEqual([approved.id, approved.result.tools.map((tool) => tool.name)], ['again', ['echo', 'grow', 'ask_roots', 'big', 'x']]);

  // The server asks for roots with the id of the call it has not answered yet.
  proxy.send(call(5, 'ask_roots'));
  const request = await proxy.nextJson();
  assert.deepEqual([request.id, request.method], [5, 'roots/list']);
  proxy.send({ id: 5, result: { roots: [] } });
  assert.deepEqual(await proxy.nextJson(), { jsonrpc: '2.0', id: 5, result: { content: [{ type: 'text', text: 'roots seen' }], isError: true } });

  // 300 KB from the server and a line that is not JSON are relayed.
  proxy.send(call(6, 'big'));
  assert.equal((await proxy.nextJson()).params.data.length, 300_000);
  assert.equal(await proxy.next(), 'not json');
  assert.equal((await proxy.nextJson()).result.content[0].text, 'after big');
  proxy.send(call(7, 'echo'));
  assert.equal((await proxy.nextJson()).id, 7);

  proxy.child.stdin.end();
  assert.deepEqual(await proxy.exited, { code: 3, signal: null });

  const recorded = events(s.env);
  const outcomes = recorded.filter((e) => e.action_type === 'mcp.tool_call').map((e) => [e.tool_name, e.outcome]);
  assert.deepEqual(outcomes, [
    ['grow', 'executed'],
    ['echo', 'executed'],
    ['ask_roots', 'failed'],
    ['big', 'executed'],
    ['echo', 'executed'],
  ]);
  assert.equal(recorded.filter((e) => e.target === 'server=raw malformed_server_frame').length, 1);
  const end = recorded.at(-1);
  assert.deepEqual([end.target, end.health_state], ['server=raw exit=3', 'degraded']);
  assert.equal(fs.readFileSync(path.join(s.home, 'config', 'ostrel', 'mcp', 'servers.toml'), 'utf8').includes('manifest_tool_names = ["ask_roots", "big", "echo", "grow", "x"]'), true);
});

test('killing the proxy takes the server with it', async (t) => {
  const s = scratch(t);
  await startDaemon(t, s.socket);
  const pidFile = path.join(s.home, 'server.pid');
  const proxy = startProxy(s, { RAW_PID_FILE: pidFile });
  proxy.send({ id: 0, method: 'ping' });
  assert.equal((await proxy.nextJson()).id, 0);
  const serverPid = Number(fs.readFileSync(pidFile, 'utf8'));
  proxy.child.kill('SIGKILL');
  await proxy.exited;
  const deadline = Date.now() + 1000;
  // A zombie waiting for a reaper counts as gone.
  const alive = () => {
    try {
      return fs.readFileSync(`/proc/${serverPid}/stat`, 'utf8').split(') ')[1][0] !== 'Z';
    } catch {
      return false;
    }
  };
  while (alive() && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
  assert.equal(alive(), false, 'the server outlived the proxy by more than 1 s');
});
