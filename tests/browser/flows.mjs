// The user's workflows, step by step, in one browser page. Each step builds on the
// one before (the watched switch, the renamed switch), so they run in order.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import os from 'node:os';
import path from 'node:path';
import fs from 'node:fs';
import { launchBrowser, pageUrl, until } from './lib.mjs';

// setup() gives {url, lab}; slow multiplies the waits for the real network.
export function defineFlows(runName, setup, { slow = 1, teardown = async () => {} } = {}) {
  const ctx = {};
  const T = (ms) => ms * slow;

  before(async () => {
    Object.assign(ctx, await setup());
    ctx.browser = await launchBrowser(runName);
    ctx.page = ctx.browser.page;
    ctx.expected = await ctx.lab.switches();
    assert.ok(ctx.expected.length >= 3, 'the network needs at least three switches, has ' + ctx.expected.length);
    // A: watched and switched off; B: sends a trap; C: renamed. B and C are upgraded.
    const usable = ctx.expected.filter((s) => !s.loader);
    [ctx.A, ctx.B, ctx.C] = usable;
    assert.ok(ctx.C, 'the network needs three switches that are not in loader mode');
  });

  after(async () => {
    if (ctx.browser) {
      if (ctx.browser.problems.length) console.log('# page problems:\n# ' + ctx.browser.problems.join('\n# '));
      await ctx.browser.close();
    }
    await teardown();
  });

  const row = (mac) => '#switch-table tbody tr[data-mac="' + mac + '"]';
  const tab = (id) => ctx.page.click('#tab-' + id);

  test('the page opens and starts the engine', async () => {
    const { page } = ctx;
    const resp = await page.goto(pageUrl(ctx.url));
    assert.equal(resp.status(), 200);
    assert.match(resp.headers()['content-type'], /text\/html/);
    assert.equal(await page.title(), 'Vanta');
    await until(page, () => document.querySelector('#engine-state').textContent.startsWith('Engine: running'), null, T(15000), 'the engine to run');
    assert.equal(await page.evaluate(() => typeof window.jQuery), 'function', 'jquery.js was loaded');
  });

  test('discovery lists every switch with its fields', async () => {
    const { page, expected } = ctx;
    await page.click('#btn-discover');
    await page.waitForSelector('#discover-box.show', { timeout: 5000 });
    await until(page, (macs) => macs.every((m) => document.querySelector('#switch-table tbody tr[data-mac="' + m + '"]')),
      expected.map((s) => s.mac), T(15000), 'every switch in the table');
    for (const s of expected) {
      assert.equal(await page.textContent(row(s.mac) + ' td.ip'), s.ip, 'IP of ' + s.mac);
      if (s.name) assert.equal(await page.textContent(row(s.mac) + ' td.name'), s.name, 'name of ' + s.mac);
    }
    await ctx.browser.shot('switches');

    // Filter down to one switch by its MAC, then back.
    // The filter waits for a pause in the typing: the table says which filter it shows.
    const filtered = (q) => until(page, (v) => document.querySelector('#switch-table').getAttribute('data-filter') === v, q, T(5000), 'the filter "' + q + '"');
    await page.fill('#filter', ctx.B.mac.toLowerCase());
    await filtered(ctx.B.mac.toLowerCase());
    assert.equal(await page.locator('#switch-table tbody tr[data-mac]').count(), 1);
    await page.fill('#filter', '');
    await filtered('');
    // Sort by address, both ways.
    await page.click('#switch-table th[data-key="agentIpAddr"] button');
    const asc = await page.$$eval('#switch-table tbody td.ip', (tds) => tds.map((t) => t.textContent));
    const num = (ip) => ip.split('.').reduce((a, b) => a * 256 + Number(b), 0);
    assert.deepEqual(asc, [...asc].sort((a, b) => num(a) - num(b)));
    assert.equal(await page.getAttribute('#switch-table th[data-key="agentIpAddr"]', 'aria-sort'), 'ascending');
    await page.click('#switch-table th[data-key="agentIpAddr"] button');
    assert.equal(await page.getAttribute('#switch-table th[data-key="agentIpAddr"]', 'aria-sort'), 'descending');

    // Details: all 85 elements of SwitchInfo.
    await page.click(row(ctx.B.mac) + ' button[data-act="details"]');
    await page.waitForSelector('#dlg-details[open]');
    assert.equal(await page.locator('#details-body [data-field]').count(), 85);
    assert.equal(await page.textContent('#details-body [data-field="macAddr"] dd'), ctx.B.mac);
    assert.equal(await page.textContent('#details-body [data-field="agentIpAddr"] dd'), ctx.B.ip);
    await ctx.browser.shot('details');
    await page.keyboard.press('Escape');
    await until(page, () => !document.querySelector('#dlg-details').open, null, 3000, 'the details to close');
    // Focus goes back to the button that opened the dialog.
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-act')), 'details');
  });

  test('a watched switch turns unreachable when it is switched off', async () => {
    const { page, A } = ctx;
    await tab('watched');
    await page.fill('#poll-interval', '1');
    await page.click('#form-interval button[type=submit]');
    await tab('switches');
    await page.click(row(A.mac) + ' button[data-act="watch"]');
    await tab('watched');
    const wrow = '#watched-table tbody tr[data-ip="' + A.ip + '"]';
    await page.waitForSelector(wrow, { timeout: T(10000) });
    await until(page, (sel) => document.querySelector(sel + ' .alive')?.textContent === 'Reachable', wrow, T(10000), 'the switch to be reachable');
    await until(page, (sel) => document.querySelector(sel + ' .answered')?.textContent === 'Answered', wrow, T(15000), 'an answer to a poll');
    await ctx.lab.off(A.mac);
    await until(page, (sel) => document.querySelector(sel + ' .alive')?.textContent === 'Unreachable', wrow, T(30000), 'the switch to turn unreachable');
    await ctx.browser.shot('watched');
    // The switch table says so too.
    await tab('switches');
    assert.equal(await page.textContent(row(A.mac) + ' .alive'), 'Unreachable');
  });

  test('a trap shows up in the trap feed', async () => {
    const { page, B } = ctx;
    const text = 'port 3 link up ' + Date.now();
    await ctx.lab.trap(B.mac, text);
    await until(page, () => document.querySelector('#count-traps').textContent !== '', null, T(15000), 'the trap counter');
    await tab('traps');
    await until(page, (t) => [...document.querySelectorAll('#trap-table td.event')].some((td) => td.textContent === t), text, T(10000), 'the trap row');
    const first = await page.$$eval('#trap-table tbody tr', (trs) => [...trs[0].cells].map((c) => c.textContent));
    assert.equal(first[1], B.ip);
    assert.equal(first[4], text);
    assert.equal(await page.textContent('#count-traps'), '', 'opening the view clears the new-trap count');
    await ctx.browser.shot('traps');
  });

  test('the history lists the trap and the outage, with a timeline of the watched switch', async () => {
    const { page, A, B } = ctx;
    const macOf = (m) => m.replace(/-/g, ':').toLowerCase();
    await tab('history');
    await until(page, (ip) => [...document.querySelectorAll('#hist-table-view tbody tr')].some((tr) => tr.cells[2]?.textContent === ip),
      B.ip, T(15000), 'the trap in the history');
    assert.deepEqual(await page.$$eval('#hist-table-view thead th', (ths) => ths.map((t) => t.textContent)),
      ['time', 'mac', 'ip', 'form', 'location', 'text']);
    // Filtered by text in the page, then by switch on the server.
    await page.fill('#hist-text', 'no such text anywhere');
    assert.equal(await page.locator('#hist-table-view tbody tr').count(), 0);
    await page.fill('#hist-text', '');
    await page.fill('#hist-mac', macOf(A.mac));
    await page.click('#btn-hist-load');
    await until(page, () => /^0 of 0 rows/.test(document.querySelector('#hist-summary').textContent), null, T(5000), 'no trap of A');
    await page.selectOption('#hist-table', 'events');
    await until(page, () => [...document.querySelectorAll('#hist-table-view tbody tr')].some((tr) => tr.cells[3]?.textContent === 'unreachable'),
      null, T(10000), 'the outage of A');
    // A's timeline: a picture with a red span (unreachable now).
    const fig = '#hist-timelines figure[data-mac="' + macOf(A.mac) + '"]';
    await page.waitForSelector(fig + ' svg.timeline', { timeout: T(10000) });
    assert.equal(await page.locator(fig + ' svg.timeline').count(), 2);
    assert.ok(await page.locator(fig + ' svg.timeline rect[fill="#d64545"]').count() >= 2, 'red spans in both timelines');
    await ctx.browser.shot('history');
    await page.fill('#hist-mac', '');
  });

  test('renaming a switch shows the result and the new name', async () => {
    const { page, C } = ctx;
    const newName = 'renamed-' + (Date.now() % 100000);
    await tab('switches');
    await page.click(row(C.mac) + ' button[data-act="config"]');
    await page.waitForSelector('#dlg-config[open]');
    assert.equal(await page.inputValue('#cfg-ip'), C.ip, 'the form starts from the switch\'s values');
    await page.fill('#cfg-oldpw', C.password || '');
    await page.fill('#cfg-name', newName);
    await page.click('#btn-cfg-apply');
    // The entry appears once the server took the request; it waits until the switch answers.
    await until(page, (m) => {
      const li = document.querySelector('#ops-list li[data-mac="' + m + '"]');
      return li && li.getAttribute('data-result') !== 'waiting';
    }, C.mac, T(20000), 'the operation result');
    assert.equal(await page.getAttribute('#ops-list li[data-mac="' + C.mac + '"]', 'data-result'), '0', await page.textContent('#config-result'));
    assert.match(await page.textContent('#config-result'), /accepted/);
    await ctx.browser.shot('configure');
    await page.keyboard.press('Escape');
    // The answer updates the server's table; a new discovery shows it as well.
    const seen = () => until(page, ([sel, n]) => document.querySelector(sel)?.textContent === n, [row(C.mac) + ' td.name', newName], T(5000), 'the new name');
    try { await seen(); } catch {
      await page.click('#btn-discover');
      await seen();
    }
    C.name = newName;
  });

  test('two switches are upgraded with progress bars to the end', async () => {
    const { page, B, C } = ctx;
    const fw = await ctx.lab.firmware();
    await tab('upgrade');
    // The image is uploaded from this computer into the server's firmware
    // folder, listed there, and picked by its name.
    const name = path.basename(fw.path).replace(/[^A-Za-z0-9._-]/g, '_');
    await page.setInputFiles('#fw-local', fw.path);
    await page.click('#btn-fw-upload');
    await until(page, () => /^Uploaded/.test(document.querySelector('#fw-result').textContent), null, T(10000), 'the upload');
    await page.fill('#fw-path', '');
    await page.click('#fw-folder button.folder-file[data-name="' + name + '"]', { timeout: T(5000) });
    assert.equal(await page.inputValue('#fw-path'), name);
    assert.equal(await page.inputValue('#fw-size'), String(fw.size));
    await page.fill('#fw-type', fw.type || 'firmware');
    await page.click('#btn-fw-set');
    await until(page, () => document.querySelector('#fw-result').classList.contains('ok'), null, T(5000), 'the file to be accepted');
    for (const s of [B, C]) await page.check('#upg-pick-table input.upg-pick[value="' + s.mac + '"]');
    await page.fill('#upg-password', B.password || '');
    await page.click('#btn-upg-queue');
    // The page says when its queueing is over (data-queued, the switches it
    // holds queued); the rows follow from the same state. No time is guessed:
    // on a busy machine the answers and the server's events come in any order.
    await until(page, () => document.querySelector('#upg-table').hasAttribute('data-queued'), null, T(60000), 'the queueing to end');
    assert.equal(await page.getAttribute('#upg-table', 'data-queued'), '2', await page.textContent('#upg-result'));
    await until(page, (macs) => macs.every((m) => document.querySelector('#upg-table tbody tr[data-mac="' + m + '"]')) &&
      document.querySelectorAll('#upg-table tbody tr[data-mac]').length === 2, [B.mac, C.mac], T(60000), 'two queued switches');
    await page.click('#btn-upg-start');
    // A bar is at its end once the whole file went over; the switch then restarts. The
    // engine takes one switch after the other, so the second waits for the first's restart.
    await until(page, (macs) => macs.every((m) => {
      const bar = document.querySelector('#upg-table tr[data-mac="' + m + '"] progress');
      return bar && Number(bar.max) > 1 && Number(bar.value) === Number(bar.max);
    }), [B.mac, C.mac], ctx.upgradeBarMs || T(120000), 'both progress bars to reach the end');
    const sizes = await page.$$eval('#upg-table progress', (bars) => bars.map((b) => Number(b.max)));
    assert.deepEqual(sizes, [fw.size, fw.size]);
    await ctx.browser.shot('upgrade');
    if (ctx.waitUpgradeDone) {
      await until(page, () => [...document.querySelectorAll('#upg-table .upg-state')].every((s) => s.textContent === 'Succeeded'),
        null, ctx.waitUpgradeDone, 'both upgrades to succeed');
      assert.match(await page.textContent('#upg-result'), /2 of 2 succeeded/);
      await ctx.browser.shot('upgrade-done');
    }
    await page.click('#btn-upg-end');
    await until(page, () => !document.querySelector('#upg-table tbody tr[data-mac]'), null, T(5000), 'the queue to empty');
  });

  test('the watched list is saved and loaded again', async () => {
    const { page, A } = ctx;
    // A name in the server's lists folder (the test's file folder).
    const name = 'vanta-browser-' + process.pid + '.cfg';
    const file = path.join(ctx.fileDir || os.tmpdir(), name);
    await tab('files');
    await page.fill('#save-path', name);
    await page.click('#form-save button[type=submit]');
    await until(page, () => document.querySelector('#files-result').classList.contains('ok'), null, T(5000), 'the save');
    // Empty the watched list, then load it back.
    await tab('watched');
    await page.click('#watched-table tr[data-ip="' + A.ip + '"] button[data-act="unwatch"]');
    await until(page, (ip) => !document.querySelector('#watched-table tr[data-ip="' + ip + '"]'), A.ip, T(5000), 'the unwatch');
    await tab('files');
    await page.fill('#load-path', '');
    await page.click('#lists-folder button.folder-file[data-name="' + name + '"]', { timeout: T(5000) });
    assert.equal(await page.inputValue('#load-path'), name);
    await page.click('#form-load button[type=submit]');
    await until(page, () => /Loaded 1 switch/.test(document.querySelector('#files-result').textContent), null, T(5000), 'the load');
    await ctx.browser.shot('files');
    await tab('watched');
    await page.waitForSelector('#watched-table tr[data-ip="' + A.ip + '"]', { timeout: T(5000) });
    fs.rmSync(file, { force: true });
  });

  test('a request template can be listed and viewed', async () => {
    const { page } = ctx;
    const want = await ctx.lab.templates();
    await tab('files');
    await page.click('#btn-tpl-list');
    await page.waitForSelector('#tpl-list button.tpl', { timeout: T(5000) });
    const names = await page.$$eval('#tpl-list button.tpl', (bs) => bs.map((b) => b.textContent));
    for (const n of want) assert.ok(names.includes(n), 'template ' + n + ' is listed');
    await page.click('#tpl-list button.tpl >> nth=0');
    await until(page, (n) => document.querySelector('#tpl-name').textContent === n, names[0], T(5000), 'the template heading');
    assert.ok((await page.textContent('#tpl-content')).length > 0, 'the template text is shown');
    await ctx.browser.shot('templates');
  });

  test('the views are usable from the keyboard', async () => {
    const { page } = ctx;
    await page.focus('#tab-switches');
    await page.click('#tab-switches');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.getAttribute('#tab-watched', 'aria-selected'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-watched');
    await page.keyboard.press('End');
    assert.equal(await page.getAttribute('#tab-server', 'aria-selected'), 'true');
    assert.ok(await page.isVisible('#view-server'));
    await ctx.browser.shot('server');
    await page.keyboard.press('Home');
    assert.equal(await page.getAttribute('#tab-switches', 'aria-selected'), 'true');
    // Every form control has a name a screen reader can read.
    const unnamed = await page.$$eval('input, select, button', (els) => els.filter((e) => {
      if (e.type === 'hidden' || e.closest('[hidden]')) return false;
      const lbl = e.labels && e.labels.length ? e.labels[0].textContent.trim() : '';
      return !(lbl || e.getAttribute('aria-label') || (e.tagName === 'BUTTON' && e.textContent.trim()));
    }).map((e) => e.id || e.outerHTML.slice(0, 60)));
    assert.deepEqual(unnamed, []);
    assert.deepEqual(ctx.browser.problems, []);
  });

  return ctx;
}
