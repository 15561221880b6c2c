// A front end as a Node user writes it: a client that the soap package builds
// from the service description the server hands out, used unmodified.
//
//   node client.js WSDL_URL [ENDPOINT]
//
// Prints {"operations": [...]} once the client is built, then reads one JSON
// request a line, {"op": name, "args": {...}}, calls the operation and prints
// one line: {"result": ..., "raw": answer text} or {"fault": text, "raw": ...}.
// The end of its input ends it. tests/e2e/test_interop.py drives it.
'use strict';
const readline = require('readline');
const soap = require('soap');

// Keeps each answer as it came, before the package cuts it to the envelope.
class Recording extends soap.HttpClient {
  handleResponse(req, res, body) {
    this.raw = body;
    return super.handleResponse(req, res, body);
  }
}

function send(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

async function main() {
  const [url, endpoint] = process.argv.slice(2);
  const http = new Recording();
  const client = await soap.createClientAsync(url, endpoint ? { endpoint, httpClient: http } : { httpClient: http });
  const ports = Object.values(client.describe())[0];
  send({ operations: Object.keys(Object.values(ports)[0]) });

  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (!line.trim()) continue;
    const { op, args } = JSON.parse(line);
    http.raw = '';
    try {
      const [result] = await client[op + 'Async'](args || {});
      send({ result: result === undefined ? null : result, raw: http.raw });
    } catch (err) {
      const body = err.root && err.root.Envelope && err.root.Envelope.Body;
      const fault = body && body.Fault ? body.Fault.faultstring : null;
      send({ fault: fault || err.message, raw: http.raw });
    }
  }
}

main().catch((err) => {
  send({ error: err.message });
  process.exit(1);
});
