// Starts `ostrel viewer` on a free loopback port with a scratch HOME, and Debian's
// Chromium through playwright-core. Shared by the page tests and the README screenshot.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = '/usr/bin/chromium';

export function scratchHome() {
  const root = mkdtempSync(join(tmpdir(), 'ostrel-viewer-'));
  return {
    root,
    home: join(root, 'home'),
    auditDb: join(root, 'home', '.local', 'state', 'ostrel', 'audit.sqlite3'),
    remove() { rmSync(root, { recursive: true, force: true }); },
  };
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Runs a program to its end; rejects when it fails.
export function run(program, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.on('error', reject);
    child.on('close', (code) => {
      if (code === 0) resolve(out);
      else reject(new Error(`${program} ${args.join(' ')} exited with ${code}: ${err}`));
    });
  });
}

// The viewer, once its start-up text has named its URL.
export async function startViewer(binary, env) {
  const port = await freePort();
  const child = spawn(binary, ['viewer', '--port', String(port)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (chunk) => { err += chunk; });
  const origin = `http://127.0.0.1:${port}`;
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`viewer did not start: ${out}${err}`)), 20000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes(`url: ${origin}/\n`)) { clearTimeout(timer); resolve(); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`viewer exited with ${code}: ${err}`)); });
  });
  return {
    origin,
    startup: out,
    stderr: () => err,
    stop() { child.kill('SIGTERM'); },
  };
}

export function launchChromium() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
    ],
  });
}
