// The page against the fake server: every workflow, the contract of every request
// the page sends, the engine-failure message and the shut-down. Needs no lab.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createFakeServer } from './fake-server.mjs';
import { defineFlows } from './flows.mjs';
import { fakeLab, launchBrowser, pageUrl, until } from './lib.mjs';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vanta-smoke-'));
const fwPath = path.join(work, 'image.bin');
fs.writeFileSync(fwPath, Buffer.alloc(5000, 0xa5));
let fake;

const ctx = defineFlows('smoke', async () => {
  fake = createFakeServer({ password: 'admin', listsDir: work, firmwareDir: work });
  const port = await fake.listen(0);
  const url = 'http://127.0.0.1:' + port;
  return { url, lab: fakeLab(url, fwPath, 5000), fileDir: work, waitUpgradeDone: 30000 };
}, {
  teardown: async () => { await fake?.close(); fs.rmSync(work, { recursive: true, force: true }); }
});

test('a fault is shown with its text', async () => {
  const { page } = ctx;
  await page.click('#tab-upgrade');
  await page.fill('#upg-password', 'admin');
  // Not queued after the file was set again: the server has no such switch.
  const r = await page.evaluate(() => window.vanta.soap('AddUpgradeAgentEx', [['macAddr', 'no-such'], ['password', ''],
    ['strUpType', ''], ['strEncryptKey', ''], ['intFileSize', 0]]).then(() => 'ok', (e) => e.kind + ':' + e.message));
  assert.equal(r, 'fault:Error -1');
  // A template that does not exist, through the page's own controls.
  await page.evaluate(() => {
    const li = document.createElement('li');
    li.innerHTML = '<button type="button" class="tpl" data-name="missing.req.xml">missing.req.xml</button>';
    document.querySelector('#tpl-list').append(li);
  });
  await page.click('#tab-files');
  await page.click('#tpl-list button[data-name="missing.req.xml"]');
  await until(page, () => /could not open/.test(document.querySelector('#messages li')?.textContent || ''), null, 5000, 'the fault message');
});

test('every request the page sent kept to the service contract', async () => {
  const v = await ctx.lab.violations();
  assert.deepEqual(v, []);
  const calls = new Set((await ctx.lab.state()).calls);
  for (const op of ['EngineLayerStartup', 'GetRefreshTimeEx', 'GetUtilityGroupInterval', 'SetDiscoverToAgents',
    'GetSwitchInfoList', 'AddMonitorAgent', 'DelMonitorAgent', 'GetMonitorStatus', 'SetRefreshTime', 'GetTrapList',
    'SetDeviceCfgEx', 'GetOperateResult', 'SetFwFilePath', 'AddUpgradeAgentEx', 'StartUpgrade', 'GetUpgradeStatus',
    'GetUpgradingAgent', 'EndUpgrade', 'SaveFile', 'LoadFile', 'GetReqXmlList', 'GetReqXmlFile']) {
    assert.ok(calls.has(op), op + ' was used');
  }
});

test('the shut-down asks first, then the page says the server is gone', async () => {
  const { page } = ctx;
  await page.click('#tab-server');
  await page.click('#btn-shutdown');
  await page.waitForSelector('#ended.show', { timeout: 10000 });
  assert.equal((await ctx.lab.state()).ended, true);
  assert.equal(await page.textContent('#engine-state'), 'Server: shut down');
  await ctx.browser.shot('ended');
});

test('a failed engine start is explained', async () => {
  for (const [code, words] of [[1, /settings file .* missing or damaged/], [2, /discovery port is in use/]]) {
    const bad = createFakeServer({ engineCode: code });
    const port = await bad.listen(0);
    const b = await launchBrowser('smoke-engine' + code);
    try {
      await b.page.goto(pageUrl('http://127.0.0.1:' + port));
      await until(b.page, () => document.querySelector('#banner').classList.contains('show'), null, 10000, 'the banner');
      assert.match(await b.page.textContent('#banner'), words);
      assert.equal(await b.page.textContent('#engine-state'), 'Engine: not running');
      assert.ok(await b.page.isDisabled('#btn-discover'));
      if (code === 2) await b.shot('banner');
    } finally {
      await b.close();
      await bad.close();
    }
  }
});
