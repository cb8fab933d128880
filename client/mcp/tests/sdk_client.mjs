// A real MCP client conversation with the bridge over stdio, through the published client SDK:
//   node sdk_client.mjs <sdk-dir> <bridge-program> [<endpoint> <token>]
// Prints one JSON object with what the client saw.
const [sdkDir, program, endpoint, token] = process.argv.slice(2);
const { Client } = await import(`${sdkDir}/dist/esm/client/index.js`);
const { StdioClientTransport } = await import(`${sdkDir}/dist/esm/client/stdio.js`);

const env = { PATH: '/usr/bin:/bin' };
if (endpoint) env.VESPERLYN_MCP_ENDPOINT = endpoint;
if (token) env.VESPERLYN_MCP_TOKEN = token;
const transport = new StdioClientTransport({ command: program, args: [], env, stderr: 'pipe' });
let stderr = '';
transport.stderr?.on('data', (d) => { stderr += d; });
const client = new Client({ name: 'vesperlyn-test-client', version: '1.0.0' });
const out = {};
try {
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  out.instructions = client.getInstructions();
  const listed = await client.listTools();
  out.tools = listed.tools.map((t) => t.name);
  out.readOnly = listed.tools.every((t) => t.annotations && t.annotations.readOnlyHint === true);
  out.status = await client.callTool({ name: 'vesperlyn_get_status', arguments: {} });
  out.search = await client.callTool({ name: 'vesperlyn_search_recordings', arguments: { query: 'budget' } });
  try {
    await client.callTool({ name: 'vesperlyn_delete_everything', arguments: {} });
    out.unknown = 'answered';
  } catch (e) {
    out.unknown = { code: e.code, message: String(e.message) };
  }
  await client.close();
} catch (e) {
  out.error = String(e && e.stack ? e.stack : e);
}
out.stderr = stderr;
process.stdout.write(JSON.stringify(out));
