// The official MCP SDK client against the reference servers, directly and behind the
// proxy (run through the harness, with the test approval daemon).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import {
  events,
  everythingServer,
  filesystemServer,
  harness,
  proxyArgs,
  scratch,
  startDaemon,
  writePolicy,
} from './mcp_peers.mjs';

async function connect(t, command, args, env) {
  const client = new Client({ name: 'ostrel-test', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command, args, env, stderr: 'pipe' }));
  t.after(() => client.close());
  return client;
}

function proxied(t, s, alias, serverCommand) {
  return connect(t, harness, proxyArgs(s.socket, alias, serverCommand), s.env);
}

// A call the server refuses may come back as an error result or as a JSON-RPC error.
async function outcomeText(promise) {
  try {
    return await promise;
  } catch (error) {
    return { thrown: String(error.message) };
  }
}

const manifestRefusal =
  'the tool manifest changed and the change was not approved; tool calls are denied until re-approved';

function toolEvents(env) {
  return events(env).filter((e) => e.action_type === 'mcp.tool_call');
}

test('server-everything answers through the proxy as it does directly', async (t) => {
  const s = scratch(t);
  const daemon = await startDaemon(t, s.socket);
  const direct = await connect(t, process.execPath, [everythingServer, 'stdio'], s.env);
  const client = await proxied(t, s, 'everything', [process.execPath, everythingServer, 'stdio']);

  assert.deepEqual(await client.listTools(), await direct.listTools());
  const echo = { name: 'echo', arguments: { message: 'hello ✓' } };
  assert.deepEqual(await client.callTool(echo), await direct.callTool(echo));
  // A tool the server never listed is not called at all.
  const missing = { name: 'no-such-tool', arguments: {} };
  assert.deepEqual(await client.callTool(missing), {
    content: [{ type: 'text', text: `Ostrel blocked this tool call: ${manifestRefusal}` }],
    isError: true,
  });
  const failing = { name: 'get-sum', arguments: { a: 'x', b: 1 } };
  assert.deepEqual(await outcomeText(client.callTool(failing)), await outcomeText(direct.callTool(failing)));
  await client.ping();

  assert.deepEqual(daemon.asked, [
    'pin MCP server `everything` to its current launch command to allow tool calls?',
  ]);
  const calls = toolEvents(s.env);
  assert.deepEqual(
    calls.map((e) => [e.tool_name, e.outcome]),
    [
      ['echo', 'executed'],
      ['get-sum', 'failed'],
    ],
  );
  assert.equal(calls[0].arguments_summary, 'message: hello ✓');
  const manifest = events(s.env).find((e) => e.target === 'mcp-manifest:everything');
  assert.match(manifest.decision_reason, /^first tools\/list manifest recorded for `everything` \(\d+ tools\)$/);
});

test('an unpinned server gets no tool calls', async (t) => {
  const s = scratch(t);
  await startDaemon(t, s.socket, [['pin MCP server', 'denied']]);
  const client = await proxied(t, s, 'everything', [process.execPath, everythingServer, 'stdio']);
  assert.deepEqual(await client.callTool({ name: 'echo', arguments: { message: 'x' } }), {
    content: [
      {
        type: 'text',
        text: 'Ostrel blocked this tool call: the mcp server is not pinned; approve the one-time pin prompt to allow tool calls',
      },
    ],
    isError: true,
  });
  assert.deepEqual(toolEvents(s.env), []);
});

test('a policy rule keeps server-filesystem from writing', async (t) => {
  const s = scratch(t);
  writePolicy(
    s.home,
    `[policy]
id = "node-test"
version = "1"

[[rules]]
id = "block-fs-writes"
description = "No writes through the filesystem server"
decision = "block"
reason = "writes are off"
when.action = "mcp.tool_call"
when.mcp_tools = ["write_file"]
`,
  );
  const root = fs.realpathSync(fs.mkdtempSync(path.join(s.home, 'root-')));
  fs.writeFileSync(path.join(root, 'kept.txt'), 'kept');
  await startDaemon(t, s.socket);
  const client = await proxied(t, s, 'fs', [process.execPath, filesystemServer, root]);
  await client.listTools();

  const target = path.join(root, 'new.txt');
  assert.deepEqual(await client.callTool({ name: 'write_file', arguments: { path: target, content: 'x' } }), {
    content: [
      {
        type: 'text',
        text: 'Ostrel blocked this tool call: Matched `block-fs-writes`: writes are off (rule: block-fs-writes)',
      },
    ],
    isError: true,
  });
  assert.equal(fs.existsSync(target), false);
  const read = await client.callTool({ name: 'read_text_file', arguments: { path: path.join(root, 'kept.txt') } });
  assert.equal(read.content[0].text, 'kept');
  assert.deepEqual(
    toolEvents(s.env).map((e) => [e.tool_name, e.policy_decision, e.outcome]),
    [
      ['write_file', 'block', 'blocked'],
      ['read_text_file', 'log', 'executed'],
    ],
  );
});

test('server-filesystem reads 300 KB through the proxy, and a 300 KB write fails at once', async (t) => {
  const s = scratch(t);
  const root = fs.realpathSync(fs.mkdtempSync(path.join(s.home, 'root-')));
  const content = 'line of text\n'.repeat(23_077);  // 300 001 bytes
  fs.writeFileSync(path.join(root, 'big.txt'), content);
  await startDaemon(t, s.socket);
  const client = await proxied(t, s, 'fs', [process.execPath, filesystemServer, root]);
  await client.listTools();

  const read = await client.callTool({ name: 'read_text_file', arguments: { path: path.join(root, 'big.txt') } });
  assert.equal(read.content[0].text, content);

  // Over the request limit: refused with the request's own id, so the client fails now
  // instead of waiting for its time-out.
  const target = path.join(root, 'written.txt');
  const started = Date.now();
  await assert.rejects(
    client.callTool({ name: 'write_file', arguments: { path: target, content } }),
    /request frame exceeds the 256 KiB limit and was not forwarded/,
  );
  assert.ok(Date.now() - started < 5000);
  assert.equal(fs.existsSync(target), false);
  await client.ping();
  assert.deepEqual(
    toolEvents(s.env).map((e) => [e.tool_name, e.outcome]),
    [['read_text_file', 'executed']],
  );
});

test("server-filesystem cannot edit the guard's files or read a key behind the proxy", async (t) => {
  // No policy file: the built-in default pack decides.
  const s = scratch(t);
  const guardFile = path.join(s.home, 'config', 'ostrel', 'config.toml');
  fs.mkdirSync(path.dirname(guardFile), { recursive: true });
  fs.writeFileSync(guardFile, '');
  const key = path.join(s.home, '.ssh', 'id_ed25519');
  fs.mkdirSync(path.dirname(key), { recursive: true });
  fs.writeFileSync(key, 'PRIVATE KEY');
  // Asks about secret files are refused; the pin is approved.
  await startDaemon(t, s.socket, [['secrets', 'denied']]);
  const client = await proxied(t, s, 'fs', [process.execPath, filesystemServer, s.home]);
  await client.listTools();

  const edit = await outcomeText(
    client.callTool({
      name: 'edit_file',
      arguments: { path: guardFile, edits: [{ oldText: '', newText: 'x' }] },
    }),
  );
  assert.equal(edit.isError, true, JSON.stringify(edit));
  assert.equal(fs.readFileSync(guardFile, 'utf8'), '');
  // A path inside a list counts as well.
  const read = await outcomeText(
    client.callTool({ name: 'read_multiple_files', arguments: { paths: [path.join(s.home, 'x'), key] } }),
  );
  assert.equal(read.isError, true, JSON.stringify(read));
  assert.ok(!JSON.stringify(read).includes('PRIVATE KEY'));
  assert.deepEqual(
    toolEvents(s.env).map((e) => [e.tool_name, e.policy_decision, e.outcome]),
    [
      ['edit_file', 'block', 'blocked'],
      ['read_multiple_files', 'ask', 'blocked'],
    ],
  );
});
