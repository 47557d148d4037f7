// Shared pieces of the proxy's peer tests: a scratch home, a test approval daemon on a
// temporary socket that answers by question text, and the proxy harness's audit events.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const harness = process.env.OSTREL_MCP_HARNESS;
if (!harness) throw new Error('OSTREL_MCP_HARNESS must name the built mcp_proxy_harness');
const modules = path.join(here, 'node_modules', '@modelcontextprotocol');
export const everythingServer = path.join(modules, 'server-everything', 'dist', 'index.js');
export const filesystemServer = path.join(modules, 'server-filesystem', 'dist', 'index.js');
export const rawServer = path.join(here, 'raw_mcp_server.mjs');
export const hostileServer = path.join(here, 'hostile_mcp_server.mjs');

// A fresh HOME with XDG directories, removed when the test ends.
export function scratch(t) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-node-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_STATE_HOME: path.join(home, 'state'),
    OSTREL_APPROVAL_TIMEOUT_SECS: '10',
  };
  return { home, env, socket: path.join(home, 'daemon.sock') };
}

// Writes the user's policy file.
export function writePolicy(home, text) {
  const dir = path.join(home, 'config', 'ostrel');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'policy.toml'), text);
}

// Serves asks on `socket`: the first rule whose text occurs in the question answers it
// ("approved" or "denied", or "hold": never answered); without a match the answer is
// "approved". Keeps every question asked.
export async function startDaemon(t, socket, rules = []) {
  const asked = [];
  const server = net.createServer((connection) => {
    let buffer = '';
    connection.on('data', (chunk) => {
      buffer += chunk;
      for (let feed; (feed = buffer.indexOf('\n')) >= 0; ) {
        const frame = JSON.parse(buffer.slice(0, feed));
        buffer = buffer.slice(feed + 1);
        if (frame.type !== 'ask') continue;
        asked.push(frame.reason);
        const rule = rules.find(([text]) => frame.reason.includes(text));
        const response = rule ? rule[1] : 'approved';
        if (response === 'hold') continue;
        connection.write(JSON.stringify({ v: 1, type: 'answer', ask_id: frame.ask_id, response }) + '\n');
      }
    });
    connection.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(socket, resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return { asked };
}

// The proxy harness's command line for a server command.
export function proxyArgs(socket, alias, serverCommand) {
  return ['proxy', socket, alias, '--', ...serverCommand];
}

// Every audit event of the scratch home, oldest first.
export function events(env) {
  const out = execFileSync(harness, ['events'], { env, encoding: 'utf8' });
  return out.split('\n').filter(Boolean).map((line) => JSON.parse(line));
}
