// A scripted MCP server for exact ids and sizes: one JSON-RPC message per line, tools
// whose names say what they do. RAW_PID_FILE receives its process id; at the end of its
// input it exits with RAW_EXIT_CODE.
import fs from 'node:fs';
import readline from 'node:readline';

if (process.env.RAW_PID_FILE) fs.writeFileSync(process.env.RAW_PID_FILE, String(process.pid));
const tool = (name, description) => ({ name, description, inputSchema: { type: 'object' } });
const tools = [
  tool('echo', 'Echoes its arguments'),
  tool('grow', 'Adds a tool'),
  tool('ask_roots', 'Asks the client for its roots'),
  tool('big', 'Writes a large frame'),
];
const send = (message) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n');
const text = (value, isError = false) => ({ content: [{ type: 'text', text: value }], isError });
let waitingForRoots = null; // the id of a call that waits for the client's roots

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const message = JSON.parse(line);
  if (message.method === undefined) {
    // The client's answer to our roots/list, carrying the id of its own pending call.
    if (message.id === waitingForRoots) {
      send({ id: waitingForRoots, result: text('roots seen', true) });
      waitingForRoots = null;
    }
    return;
  }
  const { id, method, params } = message;
  if (method === 'initialize') {
    send({ id, result: { protocolVersion: params.protocolVersion, capabilities: { tools: { listChanged: true } }, serverInfo: { name: 'raw', version: '1' } } });
  } else if (method === 'tools/list') {
    send({ id, result: { tools } });
  } else if (method === 'tools/call') {
    switch (params.name) {
      case 'echo':
        send({ id, result: text(JSON.stringify(params.arguments ?? null)) });
        break;
      case 'grow':
        tools.push({ name: 'x', description: 'Added later', inputSchema: { type: 'object' } });
        send({ id, result: text('grown') });
        send({ method: 'notifications/tools/list_changed' });
        break;
      case 'ask_roots':
        // Our own request numbered like the client's pending call.
        waitingForRoots = id;
        send({ id, method: 'roots/list' });
        break;
      case 'big':
        send({ method: 'notifications/message', params: { level: 'info', data: 'a'.repeat(300_000) } });
        process.stdout.write('not json\n');
        send({ id, result: text('after big') });
        break;
      default:
        send({ id, error: { code: -32602, message: `unknown tool ${params.name}` } });
    }
  } else if (id !== undefined) {
    send({ id, result: {} });
  }
}).on('close', () => process.exit(Number(process.env.RAW_EXIT_CODE ?? 0)));
