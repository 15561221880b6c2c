// The Plans tab against the real VantaServer in the lab (lab_runner.py --plans), as an
// administrator uses it: switches picked, a field set with a pattern, the plan read as a
// table of differences, applied now with the switch password, the job's progress per
// switch to the end, then the job's undo plan applied the same way. A second page on the
// Plans tab follows the same jobs. Environment as lab.test.mjs: VANTA_URL, VANTA_NETNS,
// VANTA_LAB_CTL.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, pageUrl, until, commandLab } from './lib.mjs';

const url = process.env.VANTA_URL, ctl = process.env.VANTA_LAB_CTL;

if (!url || !ctl) {
  test('the Plans tab in the lab', { skip: 'VANTA_URL and VANTA_LAB_CTL are not set' }, () => {});
} else {
  const ctx = {};
  const row = (mac) => '#switch-table tbody tr[data-mac="' + mac + '"]';
  const jobBox = (id) => '#plan-jobs details:has(button[data-id="' + id + '"])';

  before(async () => {
    // Three switches of one LAN (one adapter's subnet), none in loader mode.
    const all = (await commandLab(ctl).switches()).filter((s) => !s.loader);
    ctx.picked = all.filter((s) => s.ip.startsWith('10.77.1.')).slice(0, 3);
    assert.equal(ctx.picked.length, 3, 'three switches on 10.77.1.0/24: ' + JSON.stringify(all));
    ctx.browser = await launchBrowser('plans');
    ctx.page = ctx.browser.page;
    // The second page: a tab of the same browser, cheap to open.
    ctx.other = await ctx.browser.context.newPage();
  });

  after(async () => {
    if (ctx.browser) {
      if (ctx.browser.problems.length) console.log('# page problems:\n# ' + ctx.browser.problems.join('\n# '));
      if (ctx.browser.network.length) console.log('# page network:\n# ' + ctx.browser.network.join('\n# '));
      await ctx.browser.close();
    }
  });

  // The plan table's rows as text: [MAC, switch, field, now, planned, note].
  const planRows = () => ctx.page.$$eval('#plan-table tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  // A plan of the picked switches with a field's pattern, or of a CSV text.
  async function makePlan({ field, pattern, csv = '' }) {
    const { page } = ctx;
    await page.fill('#plan-csv', csv);
    if (field) {
      await page.fill('#plan-field', field);
      await page.fill('#plan-pattern', pattern);
    }
    const answer = page.waitForResponse((r) => r.url().endsWith('/plans') && r.request().method() === 'POST');
    await page.click('#plan-make');
    await (await answer).finished();
    await until(page, () => /the plan can(not)? be applied/.test(document.querySelector('#plan-summary').textContent),
      null, 10000, 'the plan of ' + (field ? field + ' "' + pattern + '"' : csv));
  }

  // Applies the plan shown with an impatient double click; the job's number once the
  // server took it.
  async function apply() {
    const { page } = ctx;
    await page.fill('#plan-password', ctx.picked[0].password);
    await page.dblclick('#plan-go');
    await until(page, () => /^job \d+ set up$|HTTP|cannot|refused/.test(document.querySelector('#plan-apply-note').textContent),
      null, 10000, 'the job to be set up');
    const note = await page.textContent('#plan-apply-note');
    assert.match(note, /^job \d+ set up$/);
    assert.equal(await page.inputValue('#plan-password'), '', 'the password is not kept in the form');
    assert.ok(await page.isDisabled('#plan-go'), 'a plan applied is not applied again');
    return Number(note.match(/\d+/)[0]);
  }

  // The jobs the server holds, newest first.
  const jobIds = () => ctx.page.evaluate(() => fetch('/jobs', { cache: 'no-store' }).then((r) => r.json()).then((r) => r.jobs.map((j) => j.id)));

  // Every switch of the job done, as a page shows it: the job's table, state per MAC.
  async function jobDone(page, id, what) {
    await until(page, ([sel, macs]) => {
      const box = document.querySelector(sel);
      if (!box || !/^Job \d+: finished/.test(box.querySelector('summary').textContent)) return false;
      const states = {};
      for (const tr of box.querySelectorAll('tbody tr')) states[tr.cells[0].textContent] = tr.cells[2].textContent;
      return macs.every((m) => states[m] === 'done') && Object.keys(states).length === macs.length;
    }, [jobBox(id), ctx.picked.map((s) => s.mac)], 20000, what);
  }

  // The names as the server lists them (/switches) and as the Switches table shows them.
  async function namesShown(want) {
    const { page } = ctx;
    const listed = await page.evaluate(() => fetch('/switches', { cache: 'no-store' }).then((r) => r.json()));
    const byMac = Object.fromEntries(listed.switches.map((s) => [s.macAddr, s.systemName]));
    assert.deepEqual(ctx.picked.map((s) => byMac[s.mac]), want, 'the names the server lists');
    await page.click('#tab-switches');
    await until(page, ([sels, names]) => sels.every((s, i) => document.querySelector(s + ' td.name')?.textContent === names[i]),
      [ctx.picked.map((s) => row(s.mac)), want], 5000, 'the names ' + want.join(', ') + ' in the Switches table');
  }

  test('the page opens, finds the switches and shows the Plans tab', async () => {
    // Chromium holds back a tab behind another (a click waits ~2 s for its frames): the
    // second page goes to its Plans tab first, then this one stays in front.
    for (const [page, tab] of [[ctx.other, '#tab-plans'], [ctx.page, '#tab-switches']]) {
      await page.bringToFront();
      await page.goto(pageUrl(url));
      await until(page, () => document.querySelector('#engine-state').textContent.startsWith('Engine: running'), null, 30000, 'the engine');
      await page.click(tab);
    }
    await ctx.page.click('#btn-discover');
    await until(ctx.page, (sels) => sels.every((s) => document.querySelector(s)), ctx.picked.map((s) => row(s.mac)), 30000, 'the picked switches listed');
    // Picked where the switches are listed; the Plans tab starts from that selection,
    // in the table's order, which {n} counts in.
    for (const s of ctx.picked) {
      assert.equal(await ctx.page.textContent(row(s.mac) + ' td.name'), s.name);
      await ctx.page.check(row(s.mac) + ' input.pick');
    }
    const shown = await ctx.page.$$eval('#switch-table tbody tr[data-mac]', (trs) => trs.map((tr) => tr.getAttribute('data-mac')));
    ctx.picked.sort((a, b) => shown.indexOf(a.mac) - shown.indexOf(b.mac));
    // Reached from the keyboard this time (the tab next to History), which is no click.
    await ctx.page.click('#tab-history');
    await ctx.page.keyboard.press('ArrowLeft');
    assert.ok(await ctx.page.isVisible('#view-plans'));
    await until(ctx.page, (want) => document.querySelector('#plan-macs').value === want, ctx.picked.map((s) => s.mac).join('\n'),
      5000, 'the picked switches in the Plans tab');
    assert.ok(await ctx.page.isDisabled('#plan-go'), 'nothing to apply before a plan');
  });

  test('a plan that would go wrong says why on its switch and cannot be applied', async () => {
    const { page } = ctx;
    const first = ctx.picked[0], ghost = '02-00-00-0B-09-09';
    // Each case: what is planned, and the reason on each switch's row (MAC -> reason).
    const cases = [
      { field: 'agentIpAddr', pattern: '10.99.0.{n}',
        why: ctx.picked.map((s, i) => [s.mac, 'agentIpAddr: 10.99.0.' + (i + 1) + ' is outside the subnet of the adapter the switch is on']) },
      { field: 'agentIpAddr', pattern: '10.77.1.250', why: ctx.picked.map((s) => [s.mac, 'agentIpAddr: 10.77.1.250 is planned for 3 switches']) },
      // The first switch's address for all: the others are refused, the first keeps it.
      { field: 'agentIpAddr', pattern: first.ip, why: ctx.picked.slice(1).map((s) => [s.mac, 'agentIpAddr: ' + first.ip + ' is in use by ' + first.mac]) },
      { csv: 'macAddr,systemName\n' + ghost + ',ghost\n', why: [[ghost, 'unknown MAC: no discovered or watched switch has it']] }
    ];
    for (const c of cases) {
      // A plan that can be applied first: the refused one turns Apply off again.
      await makePlan({ field: 'location', pattern: 'Hall {n}' });
      assert.ok(await page.isEnabled('#plan-go'));
      await makePlan(c);
      const rows = await planRows();
      assert.match(await page.textContent('#plan-summary'), /the plan cannot be applied$/, JSON.stringify(c));
      // A problem's row: MAC, switch, then the reason in the last cell.
      for (const [mac, why] of c.why) {
        assert.ok(rows.some((r) => r[0] === mac && r[r.length - 1] === why), 'the row "' + why + '" on ' + mac + ': ' + JSON.stringify(rows));
      }
      assert.ok(await page.isDisabled('#plan-go'), 'Apply is off for ' + JSON.stringify(c));
      assert.ok(await page.isDisabled('#plan-password'));
      if (c.field === 'agentIpAddr' && c.pattern === first.ip) await ctx.browser.shot('refused');
    }
  });

  test('a pattern renames the switches as a job whose progress both pages follow to done', async () => {
    const { page } = ctx;
    await makePlan({ field: 'systemName', pattern: 'Rack {n}' });
    assert.equal(await page.textContent('#plan-summary'), '3 changes; the plan can be applied');
    // The table of differences: one row a switch, old -> new.
    assert.deepEqual(await planRows(), ctx.picked.map((s, i) =>
      [s.mac, s.name + ' ' + s.ip, 'systemName', s.name, 'Rack ' + (i + 1), '']));
    await ctx.browser.shot('plan');
    ctx.renameJob = await apply();
    for (const [p, name] of [[page, 'this page'], [ctx.other, 'the second page']]) {
      await jobDone(p, ctx.renameJob, 'every switch of job ' + ctx.renameJob + ' done in ' + name);
    }
    assert.deepEqual(await jobIds(), [ctx.renameJob], 'one job for one plan');
    await page.locator(jobBox(ctx.renameJob)).scrollIntoViewIfNeeded();
    await ctx.browser.shot('job-done');
    await namesShown(ctx.picked.map((s, i) => 'Rack ' + (i + 1)));
  });

  test('the job\'s undo plan restores the first names', async () => {
    const { page } = ctx;
    await page.click('#tab-plans');
    const box = jobBox(ctx.renameJob);
    await page.click(box + ' summary');
    await page.focus(box + ' button.job-undo');
    // The page asks for the jobs every second: what the user opened stays open, the
    // focus where it was.
    const refreshed = page.waitForResponse((r) => /\/jobs(\?|$)/.test(r.url()) && r.request().method() === 'GET');
    await (await refreshed).finished();
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal(await page.getAttribute(box, 'open'), '', 'the opened job stays open over a refresh');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Undo plan', 'the focus stays on Undo plan');
    await page.keyboard.press('Enter');
    await until(page, () => /the plan can(not)? be applied/.test(document.querySelector('#plan-summary').textContent) &&
      document.querySelector('#plan-csv').value !== '', null, 10000, 'the undo plan');
    assert.equal(await page.textContent('#plan-summary'), '3 changes; the plan can be applied');
    assert.deepEqual((await planRows()).map((r) => [r[0], r[2], r[3], r[4]]),
      ctx.picked.map((s, i) => [s.mac, 'systemName', 'Rack ' + (i + 1), s.name]));
    const undoJob = await apply();
    assert.notEqual(undoJob, ctx.renameJob);
    await jobDone(page, undoJob, 'every switch of the undo job done');
    await jobDone(ctx.other, undoJob, 'the undo job done in the second page');
    assert.deepEqual(await jobIds(), [undoJob, ctx.renameJob]);
    await page.locator(jobBox(undoJob)).scrollIntoViewIfNeeded();
    await ctx.browser.shot('undone');
    await namesShown(ctx.picked.map((s) => s.name));
    assert.deepEqual(ctx.browser.problems, []);
  });
}
