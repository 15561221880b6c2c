// Two pages on one server (the fake server with its event stream,
// switch list and upgrade owner): each follows what the other does without a
// reload, another page's upgrade list is taken over only when the user says
// yes, and a long switch list is drawn, filtered, sorted and watched in bulk
// correctly while only the rows in sight are in the page.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createFakeServer } from './fake-server.mjs';
import { launchBrowser, outDir, pageUrl, until } from './lib.mjs';

const BIG = 600;              // switches on the second network: many more than are drawn
const FOLLOW_MS = 3000;       // what another page may take to show a change
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vanta-follow-'));
fs.writeFileSync(path.join(work, 'image.bin'), Buffer.alloc(4000, 0x5a));
const ctx = { dialogs: [], answers: [] };
const ctl = (p) => fetch(ctx.url + '/__ctl/' + p).then((r) => r.json());
const row = (mac) => '#switch-table tbody tr[data-mac="' + mac + '"]';

before(async () => {
  ctx.fake = createFakeServer({ live: true, switches: BIG, password: 'admin', listsDir: work, firmwareDir: work });
  ctx.url = 'http://127.0.0.1:' + await ctx.fake.listen(0);
  // One browser, two pages: each its own script, stream and client label.
  ctx.browser = await launchBrowser('follow-a');
  const second = await ctx.browser.context.newPage();
  ctx.a = ctx.browser;
  ctx.b = { page: second, problems: [], shot: (n) => second.screenshot({ path: path.join(outDir, 'follow-b-' + n + '.png') }) };
  second.on('pageerror', (e) => ctx.b.problems.push('page error: ' + e.message));
  for (const name of ['a', 'b']) {
    // Each question is answered from ctx.answers (yes when it is empty).
    ctx[name].page.removeAllListeners('dialog');
    ctx[name].page.on('dialog', (d) => {
      ctx.dialogs.push({ page: name, text: d.message() });
      const yes = ctx.answers.length ? ctx.answers.shift() : true;
      return yes ? d.accept() : d.dismiss();
    });
  }
  ctx.small = (await ctl('state')).switches.filter((s) => !s.isLoaderMode);
});

after(async () => {
  for (const name of ['a', 'b']) {
    if (ctx[name]?.problems.length) console.log('# page ' + name + ' problems:\n# ' + ctx[name].problems.join('\n# '));
  }
  await ctx.browser?.close();
  await ctx.fake?.close();
  fs.rmSync(work, { recursive: true, force: true });
});

test('two pages follow each other: discovery, watch, rename, upgrade start', async () => {
  const { a, b } = ctx, [S1, S2, S3] = ctx.small;
  for (const p of [a.page, b.page]) {
    await p.goto(pageUrl(ctx.url));
    await until(p, () => document.querySelector('#live-state').textContent === 'Live' &&
      document.querySelector('#engine-state').textContent.startsWith('Engine: running'), null, 15000, 'a live page');
  }
  // Page a discovers; page b shows the rows without asking.
  await a.page.click('#btn-discover');
  await until(a.page, (n) => Number(document.querySelector('#switch-table').getAttribute('data-shown')) === n, BIG + 4, 20000, 'page a\'s list');
  await until(b.page, (n) => Number(document.querySelector('#switch-table').getAttribute('data-shown')) === n, BIG + 4, FOLLOW_MS, 'page b\'s list');

  // A watch made in page a: page b's row, its watched list and its counts.
  await a.page.click(row(S1.macAddr) + ' button[data-act="watch"]');
  await until(b.page, (sel) => document.querySelector(sel + ' .alive')?.textContent === 'Reachable', row(S1.macAddr), FOLLOW_MS, 'the watch in page b');
  assert.equal(await b.page.textContent('#count-watched'), '1');
  assert.match(await b.page.textContent('#switch-summary'), new RegExp('^' + (BIG + 4) + ' switches listed \\(1 watched\\)\\.$'));
  // A rename made in page a reaches page b's table.
  await a.page.click(row(S2.macAddr) + ' button[data-act="config"]');
  await a.page.waitForSelector('#dlg-config[open]');
  await a.page.fill('#cfg-oldpw', 'admin');
  await a.page.fill('#cfg-name', 'Lager-West');
  await a.page.click('#btn-cfg-apply');
  await until(a.page, () => /done/.test(document.querySelector('#config-result').textContent), null, 10000, 'the rename');
  await a.page.keyboard.press('Escape');
  await until(b.page, (sel) => document.querySelector(sel + ' td.name')?.textContent === 'Lager-West', row(S2.macAddr), FOLLOW_MS, 'the new name in page b');
  // An upgrade set up and started in page a: page b shows it and its owner.
  await a.page.click('#tab-upgrade');
  await a.page.fill('#fw-path', 'image.bin');
  await a.page.fill('#fw-size', '4000');
  await a.page.click('#btn-fw-set');
  await until(a.page, () => document.querySelector('#fw-result').classList.contains('ok'), null, 5000, 'the file');
  for (const s of [S2, S3]) await a.page.check('#upg-pick-table input.upg-pick[value="' + s.macAddr + '"]');
  await a.page.fill('#upg-password', 'admin');
  await a.page.click('#btn-upg-queue');
  await until(a.page, () => document.querySelector('#upg-table').getAttribute('data-queued') === '2', null, 5000, 'two queued');

  await a.page.click('#btn-upg-start');
  const me = await a.page.evaluate(() => window.vanta.client);
  await b.page.click('#tab-upgrade');
  await until(b.page, ([macs, who]) => macs.every((m) => document.querySelector('#upg-table tr[data-mac="' + m + '"]')) &&
    document.querySelector('#upg-owner').textContent.includes('started by ' + who),
  [[S2.macAddr, S3.macAddr], me], FOLLOW_MS, 'page a\'s upgrade in page b');
  assert.equal(ctx.dialogs.length, 0, 'page a was asked nothing about its own list: ' + JSON.stringify(ctx.dialogs));
  await a.shot('upgrade');
  await b.shot('upgrade');
});

test('another page\'s upgrade list is taken over only after a yes that names its owner', async () => {
  const { b } = ctx, [, S2, S3] = ctx.small;
  // The upgrade stands still while the questions are asked.
  await ctl('hold?on=1');
  const owner = (await ctl('state')).owner.owner;
  const UPGRADE_OPS = ['SetFwFilePath', 'AddUpgradeAgentEx', 'StartUpgrade', 'EndUpgrade'];
  const sent = async () => (await ctl('state')).calls.filter((c) => UPGRADE_OPS.includes(c)).length;
  // No: nothing is sent, and the list stays page a's.
  for (const [button, result] of [['#btn-upg-end', '#upg-result'], ['#btn-upg-start', '#upg-result'], ['#btn-fw-set', '#fw-result']]) {
    if (button === '#btn-fw-set') { await b.page.fill('#fw-path', 'image.bin'); await b.page.fill('#fw-size', '4000'); }
    const before = await sent();
    ctx.dialogs.length = 0; ctx.answers.push(false);
    await b.page.click(button);
    await until(b.page, (sel) => /Nothing was sent/.test(document.querySelector(sel).textContent), result, 5000, 'the "no" of ' + button);
    assert.equal(ctx.dialogs.length, 1, button);
    assert.ok(ctx.dialogs[0].text.includes(owner) && [S2, S3].some((s) => ctx.dialogs[0].text.includes(s.macAddr + ': ')), ctx.dialogs[0].text);
    assert.equal(await sent(), before, button + ' sent nothing');
  }
  assert.equal((await ctl('state')).owner.owner, owner);
  // Yes: sent once, with the force header; the list is page b's now.
  ctx.dialogs.length = 0; ctx.answers.push(true);
  await b.page.click('#btn-fw-set');
  await until(b.page, () => document.querySelector('#fw-result').classList.contains('ok'), null, 5000, 'the file taken over');
  const st = await ctl('state');
  assert.deepEqual(st.forced, ['SetFwFilePath']);
  assert.equal(st.owner.owner, (await b.page.evaluate(() => window.vanta.client)) + ' (127.0.0.1)');
  assert.equal(ctx.dialogs.length, 1);
  await ctl('hold?on=0');
});

test('a long list: only the rows in sight are drawn; filter, sort, select and watch in bulk', async () => {
  const { a } = ctx;
  const page = a.page;
  await page.click('#tab-switches');
  const drawn = () => page.locator('#switch-table tbody tr[data-mac]').count();
  assert.ok(await drawn() < 120, 'rows drawn: ' + await drawn());
  const names = Array.from({ length: BIG }, (_, i) => 'site-' + String(i).padStart(5, '0'));
  const cases = [['site-0012', null], ['site-00', null], ['no such switch', null], ['', null]];
  for (const [q] of cases) {
    await page.fill('#filter', q);
    await until(page, (v) => document.querySelector('#switch-table').getAttribute('data-filter') === v, q, 5000, 'the filter "' + q + '"');
    const want = q ? names.filter((n) => n.includes(q)).length : BIG + 4;
    assert.equal(Number(await page.getAttribute('#switch-table', 'data-shown')), want, q);
    const summary = await page.textContent('#switch-summary');
    assert.ok(summary.startsWith((BIG + 4) + ' switches listed') && (q ? summary.endsWith(', ' + want + ' shown by the filter.') : summary.endsWith(')' + '.')), summary);
    assert.equal(await drawn(), Math.min(want, await drawn()));
  }
  // Sorted by name, descending: the last name first, and at the bottom of the scroll the first.
  await page.click('#switch-table th[data-key="systemName"] button');
  await page.click('#switch-table th[data-key="systemName"] button');
  assert.equal(await page.getAttribute('#switch-table th[data-key="systemName"]', 'aria-sort'), 'descending');
  const firstBig = () => page.$$eval('#switch-table tbody td.name', (tds) => tds.map((t) => t.textContent).find((n) => /^site-/.test(n)));
  assert.equal(await firstBig(), names[BIG - 1]);
  await page.$eval('#view-switches .scroll', (s) => { s.scrollTop = s.scrollHeight; });
  await until(page, (n) => [...document.querySelectorAll('#switch-table tbody tr[data-mac] td.name')].some((td) => td.textContent === n),
    names[0], 5000, 'the end of the list');
  assert.ok(await drawn() < 120);
  await page.$eval('#view-switches .scroll', (s) => { s.scrollTop = 0; });

  // A narrower filter that leaves the first rows keeps their elements (the
  // browser lays out only the new ones); what a pick or a watch changes is drawn.
  // (Sorted by name, descending: site-00099 is first under both filters.)
  await page.fill('#filter', 'site-0009');
  await until(page, () => document.querySelector('#switch-table').getAttribute('data-filter') === 'site-0009', null, 5000, 'the filter');
  const keptMac = await page.evaluate(() => {
    window.__kept = document.querySelector('#switch-table tbody tr[data-mac]');
    return window.__kept.getAttribute('data-mac');
  });
  // "Select all" takes every switch the filter leaves, drawn or not; one request watches them.
  await page.fill('#filter', 'site-000');
  await until(page, () => document.querySelector('#switch-table').getAttribute('data-filter') === 'site-000', null, 5000, 'the filter');
  assert.ok(await page.evaluate((sel) => document.querySelector(sel) === window.__kept, row(keptMac)), 'the first row kept');
  const rowsSay = () => page.$$eval('#switch-table tbody tr[data-mac]', (trs) => trs.map((tr) =>
    (tr.querySelector('.pick').checked ? 'picked ' : '') + (tr.querySelector('button[data-act="unwatch"]') ? 'watched' : 'not watched')));
  assert.ok((await rowsSay()).every((t) => t === 'not watched'), (await rowsSay()).join());
  // What the upgrade's pick list selected goes first.
  await page.evaluate(() => { for (const k of Object.keys(window.vanta.state.selected)) delete window.vanta.state.selected[k]; });
  await page.check('#select-all');
  assert.equal(await page.textContent('#btn-watch-selected'), 'Watch selected (100)');
  assert.ok((await rowsSay()).every((t) => t === 'picked not watched'), (await rowsSay()).join());
  await ctx.a.shot('filtered');
  const posts = (await ctl('state')).watchPosts;
  await page.click('#btn-watch-selected');
  await until(page, () => document.querySelector('#count-watched').textContent === '101', null, 15000, 'a hundred more watched');
  const st = await ctl('state');
  assert.equal(st.watchPosts, posts + 1, 'one request');
  assert.equal(st.watched, 101);
  await until(page, () => [...document.querySelectorAll('#switch-table tbody tr[data-mac]')].every((tr) =>
    tr.querySelector('button[data-act="unwatch"]')), null, 5000, 'every drawn row watched');
  assert.match(await page.textContent('#switch-summary'), /\(101 watched\), 100 shown by the filter\.$/);
  assert.ok(await page.locator('#watched-table tbody tr[data-ip]').count() < 101, 'the watched table draws what is in sight');
  await page.uncheck('#select-all');
  await page.fill('#filter', '');
});

test('at 1366x768: one row of tabs beside a long message, the upgrades of the history within the panel', async () => {
  const { page } = ctx.a;
  await page.setViewportSize({ width: 1366, height: 768 });
  await page.evaluate(() => window.vanta.say('The server refused: a very long status message that goes on and on, naming ' +
    'switches 02-00-00-02-00-02 and 02-00-00-02-00-03 and the client vanta root@pc pid 4711 (127.0.0.1:50312) that ended the list', 'error'));
  const tops = await page.$$eval('[role=tab]', (tabs) => tabs.map((t) => t.getBoundingClientRect().top));
  assert.equal(new Set(tops).size, 1, 'tab rows: ' + tops);
  await ctx.a.shot('long-message');
  const now = Date.now();
  for (let i = 0; i < 3; i++) {
    ctx.fake.state.history.upgrades.push({ start: new Date(now - 60000 * (i + 1)).toISOString(), end: new Date(now - 50000 * (i + 1)).toISOString(),
      mac: '02:00:00:02:00:0' + i, ip: '10.77.2.10' + i, image: 'firmware-3.2.0-release-candidate.bin', size: 41281,
      sha256: 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855', started_by: 'vanta root@pc pid 4711 (127.0.0.1:50312)',
      result: i ? 'succeeded' : 'ended by page 92eaf3 (10.77.0.1)', code: 0 });
  }
  await page.click('#tab-history');
  await page.selectOption('#hist-table', 'upgrades');
  await until(page, () => document.querySelectorAll('#hist-table-view tbody tr').length === 3, null, 5000, 'the upgrades');
  const fit = await page.$eval('#hist-table-view', (t) => [t.scrollWidth, t.closest('.scroll').clientWidth]);
  assert.ok(fit[0] <= fit[1], 'the table is ' + fit[0] + ' px wide in ' + fit[1]);
  await ctx.a.shot('history-upgrades');
  await page.click('#tab-switches');
});

test('a new run of the server is read again; shut down or gone, the page says so', async () => {
  const { a, b } = ctx;
  await ctl('restart');
  await until(a.page, () => [...document.querySelectorAll('#messages li')].some((li) => /server was restarted/.test(li.textContent)),
    null, 10000, 'the restart noticed');
  await until(a.page, () => document.querySelector('#live-state').textContent === 'Live', null, 10000, 'live again');
  // Shut down from page b: nothing of the live line stays behind the overlay.
  await until(b.page, () => /other client/.test(document.querySelector('#clients').textContent), null, 10000, 'the other page');
  await b.page.click('#tab-server');
  await b.page.click('#btn-shutdown');
  await b.page.waitForSelector('#ended.show', { timeout: 10000 });
  assert.equal(await b.page.textContent('#clients'), '');
  assert.equal(await b.page.textContent('#live-state'), 'Disconnected');
  await b.shot('shut-down');
  // Gone for good (as after SIGTERM): page a does not say the engine runs.
  await ctx.fake.close();
  ctx.fake = null;
  await until(a.page, () => !document.querySelector('#engine-state').classList.contains('ok') &&
    document.querySelector('#live-state').textContent === 'Reconnecting…', null, 10000, 'the lost server');
  await a.shot('server-gone');
});
