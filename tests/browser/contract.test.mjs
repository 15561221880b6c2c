// The page's contract file against the service declaration the server is built from
// (server/service/Device.h): element names, their order and their kind. The page and the
// fake server both read the contract file, so only this test sees it drift from the server.

import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildPage, readContract } from '../../web/build-page.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const declaration = fs.readFileSync(path.resolve(here, '../../server/service/Device.h'), 'utf8');

// A C++ declaration "type name" as the contract writes it.
function kind(type) {
  const t = type.replace(/\s+/g, ' ').trim();
  if (t === 'std::vector<ns__SwitchInfo>') return 'SwitchInfo[]';
  if (t === 'ns__SwitchInfo') return 'SwitchInfo';
  if (t === 'std::string' || t === 'std::wstring') return 's';
  if (['int', 'unsigned int', 'unsigned short'].includes(t)) return 'n';
  throw new Error('no contract kind for C++ type "' + t + '"');
}
function entry(decl) {
  const m = /^(.*\S)\s+(\w+)$/.exec(decl.trim());
  return m[2] + ':' + kind(m[1]);
}

test('the switch record lists every member of ns__SwitchInfo in order, with its kind', () => {
  const body = /class ns__SwitchInfo\s*\{\s*public:([\s\S]*?)\};/.exec(declaration)[1];
  const members = body.split(';').map((d) => d.trim()).filter(Boolean).map(entry);
  assert.deepEqual(readContract().SwitchInfo, members);
});

test('every operation takes the parameters of its declaration, in order, with their kind', () => {
  const ops = {};
  for (const m of declaration.matchAll(/^int ns__(\w+)\(([\s\S]*?)\);/gm)) {
    // The last parameter, a reference, is the answer, not part of the request.
    ops[m[1]] = m[2].split(',').map((p) => p.trim()).filter((p) => p && !p.includes('&')).map(entry);
  }
  assert.equal(Object.keys(ops).length, 29);
  assert.deepEqual(readContract().operations, ops);
});

test('the assembled page carries the contract and one script scope', () => {
  const html = buildPage();
  assert.equal((html.match(/<script>/g) || []).length, 1);
  assert.ok(html.includes('var CONTRACT = ' + JSON.stringify(readContract()) + ';'));
  assert.ok(!html.includes('<!-- The page script'), 'the marker line is replaced');
});

test('the history tables list the columns the server hands out, in order', () => {
  const source = fs.readFileSync(path.resolve(here, '../../server/state/history_query.cpp'), 'utf8');
  const tables = {};
  for (const m of source.matchAll(/\{"(\w+)", "history_\w+", "([^"]+)"/g)) {
    // The server names its time column by the table: start for upgrades, time elsewhere.
    tables[m[1]] = m[2].split(',').map((c) => c.trim())
      .map((c) => (c === 't' ? (m[1] === 'upgrades' ? 'start' : 'time') : c === 'end_t' ? 'end' : c));
  }
  assert.deepEqual(readContract().history, tables);
});

test('the configuration dialog offers each setting of the contract, and only those, as a SetDeviceCfgEx argument', () => {
  const contract = readContract();
  const form = /<form id="form-config"[\s\S]*?<\/form>/.exec(buildPage())[0];
  for (const s of contract.settings) {
    // Names and addresses travel as text, the mode and numbers as numbers.
    const element = s.field + ':' + (s.form === 'name' || s.form === 'address' ? 's' : 'n');
    assert.ok(contract.operations.SetDeviceCfgEx.includes(element), element + ' is an argument of SetDeviceCfgEx');
    assert.ok(contract.SwitchInfo.includes(element), element + ' is a member of SwitchInfo');
    assert.ok(form.includes('<label for="cfg-' + s.option + '">' + s.label + '</label>'), s.option + ' has its label');
  }
  const inputs = [...form.matchAll(/<(?:input|select) id="([\w-]+)"/g)].map((m) => m[1]);
  assert.deepEqual(inputs, contract.settings.map((s) => 'cfg-' + s.option));
});
