// Two pages and the CLI at once against the real VantaServer in the lab
// (lab_runner.py --multi). Environment, besides lab.test.mjs's VANTA_URL,
// VANTA_NETNS and VANTA_LAB_CTL:
//   VANTA_CLI                   command that runs vanta where the server is reachable
//   VANTA_SWITCH_PASSWORD_FILE  the simulated switches' password, first line
//   VANTA_FW_NAME               an image in the server's firmware folder
// The lab control also answers "drop-streams": the server's side of every
// open connection to the service port is cut (ss -K), the event streams too.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { launchBrowser, pageUrl, until, outDir } from './lib.mjs';

const url = process.env.VANTA_URL, ctl = process.env.VANTA_LAB_CTL, cli = process.env.VANTA_CLI;
const pwFile = process.env.VANTA_SWITCH_PASSWORD_FILE, fwName = process.env.VANTA_FW_NAME;

// A command of the lab control, or of the CLI: {code, out, err}, or the process
// itself when follow is set. The shell execs the command, so that killing the
// process ends the command itself and not a shell that leaves it holding the
// pipes (which kept the test file from ending).
function run(cmd, args, follow) {
  const p = spawn('/bin/sh', ['-c', 'exec ' + cmd + ' "$@"', 'run', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  p.out = ''; p.err = '';
  p.stdout.on('data', (d) => { p.out += d; });
  p.stderr.on('data', (d) => { p.err += d; });
  if (follow) return p;
  return new Promise((resolve) => p.on('close', (code) => resolve({ code, out: p.out, err: p.err })));
}
const lab = (...args) => run(ctl, args);
const vanta = (...args) => run(cli, args);

async function waitFor(fn, timeout, what) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 200));
  }
}

if (!url || !ctl || !cli) {
  test('two pages and the CLI in the lab', { skip: 'VANTA_URL, VANTA_LAB_CTL and VANTA_CLI are not set' }, () => {});
} else {
  const ctx = { dialogs: [] };
  const state = (page) => page.evaluate(() => fetch('/state', { cache: 'no-store' }).then((r) => r.json()));

  // Both pages as one picture.
  async function sideBySide(name) {
    const shots = [await ctx.a.page.screenshot(), await ctx.b.page.screenshot()];
    const view = await ctx.a.context.newPage();
    await view.setViewportSize({ width: 2 * 1366 + 12, height: 800 });
    await view.setContent('<body style="margin:0;display:flex;gap:12px;background:#475569">' +
      shots.map((s) => '<img style="width:1366px;height:800px" src="data:image/png;base64,' + s.toString('base64') + '">').join('') +
      '</body>');
    await view.screenshot({ path: path.join(outDir, 'multi-' + name + '.png') });
    await view.close();
  }

  before(async () => {
    ctx.switches = JSON.parse((await lab('switches')).out).filter((s) => !s.loader);
    assert.ok(ctx.switches.length >= 3, 'three switches not in loader mode are needed');
    [ctx.U, ctx.C, ctx.D] = ctx.switches;
    for (const name of ['a', 'b']) {
      const b = await launchBrowser('multi-' + name);
      // Every confirmation is answered "Cancel" here: the careless click.
      b.page.removeAllListeners('dialog');
      b.page.on('dialog', (d) => { ctx.dialogs.push({ page: name, text: d.message() }); d.dismiss(); });
      ctx[name] = b;
    }
  });

  after(async () => {
    for (const name of ['a', 'b']) {
      if (!ctx[name]) continue;
      if (ctx[name].problems.length) console.log('# page ' + name + ' problems:\n# ' + ctx[name].problems.join('\n# '));
      if (ctx[name].network.length) console.log('# page ' + name + ' network:\n# ' + ctx[name].network.join('\n# '));
      await ctx[name].close();
    }
    if (ctx.follow) ctx.follow.kill();
  });

  test('both pages open live on the same server', async () => {
    for (const name of ['a', 'b']) {
      const page = ctx[name].page;
      await page.goto(pageUrl(url));
      await until(page, () => document.querySelector('#engine-state').textContent.startsWith('Engine: running'), null, 30000, 'the engine');
      await until(page, () => document.querySelector('#live-state').textContent === 'Live', null, 15000, 'the event stream');
    }
    await ctx.a.page.click('#btn-discover');
    await until(ctx.a.page, (mac) => document.querySelector('#switch-table tbody tr[data-mac="' + mac + '"]'), ctx.U.mac, 30000, 'the discovery');
    await ctx.b.page.click('#btn-discover');
    await until(ctx.b.page, (mac) => document.querySelector('#switch-table tbody tr[data-mac="' + mac + '"]'), ctx.U.mac, 30000, 'the discovery');
    const st = await state(ctx.a.page);
    assert.equal(st.clients.streams.filter((c) => /^page /.test(c.client)).length, 2, JSON.stringify(st.clients));
    // Each page says another client is there, and the switches are grouped by LAN.
    await until(ctx.a.page, () => /1 other client/.test(document.querySelector('#clients').textContent), null, 15000, 'the client count');
    assert.ok(await ctx.a.page.locator('#switch-table tr.lan-group').count() >= 2, 'switches grouped by adapter and LAN');
  });

  test('an event reaches both pages and the CLI', async () => {
    ctx.follow = run(cli, ['traps', '--follow'], true);
    await waitFor(() => /event stream/.test(ctx.follow.err), 15000, 'vanta traps --follow to follow the stream');
    const text = 'multi trap ' + Date.now();
    await lab('trap', ctx.C.mac, text);
    for (const name of ['a', 'b']) {
      await until(ctx[name].page, (t) => document.querySelector('#trap-table').textContent.includes(t), text, 15000, 'the trap in page ' + name);
    }
    await waitFor(() => ctx.follow.out.includes(text), 15000, 'the trap in the CLI');
    assert.match(ctx.follow.out.split('\n').find((l) => l.includes(text)), new RegExp('^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d  ' + ctx.C.ip.replace(/\./g, '\\.') + '  '));
  });

  // Each change made by one client, and the others showing it at most a second
  // after its answer (the page's own view of it, or the CLI's exit).
  test('a watch, an unwatch and a rename made by one client reach the others within a second', async (t) => {
    const page = { a: ctx.a.page, b: ctx.b.page };
    const has = await page.a.evaluate(() => fetch('/switches', { cache: 'no-store' }).then((r) => r.json())
      .then((j) => Array.isArray(j.switches), () => false));
    if (!has) return t.skip('this server has no GET /switches: its side of following every view is not built in');
    for (const p of Object.values(page)) await p.click('#tab-switches');
    const row = (mac) => '#switch-table tbody tr[data-mac="' + mac + '"]';
    const badge = (p, mac, text, ms, what) => until(p, ([sel, want]) => {
      const b = document.querySelector(sel + ' td:nth-child(9) .badge');
      return b && (want === 'watched' ? b.textContent !== 'Not watched' : b.textContent === want);
    }, [row(mac), text], ms, what);
    const name = (p, mac, text, ms, what) => until(p, ([sel, want]) => document.querySelector(sel + ' td.name')?.textContent === want,
      [row(mac), text], ms, what);
    const newName = 'Lager-West-' + (Date.now() % 1000), watchedName = newName + '-w';
    const rename = async (p, sw, to) => {
      await p.click(row(sw.mac) + ' button[data-act="config"]');
      await p.waitForSelector('#dlg-config[open]');
      await p.fill('#cfg-oldpw', sw.password);
      await p.fill('#cfg-name', to);
      await p.click('#btn-cfg-apply');
      await until(p, () => /done/.test(document.querySelector('#config-result').textContent), null, 30000, 'the rename\'s result');
      await p.keyboard.press('Escape');
    };
    const cases = [
      { what: 'page a watches D', act: async () => {
        await page.a.click(row(ctx.D.mac) + ' button[data-act="watch"]');
        await badge(page.a, ctx.D.mac, 'watched', 10000, 'the watch in page a');
      }, seen: [(ms) => badge(page.b, ctx.D.mac, 'watched', ms, 'the watch in page b'),
        async () => assert.match((await vanta('watch', 'status')).out, new RegExp(ctx.D.mac))] },
      { what: 'the CLI unwatches D', act: async () => {
        const r = await vanta('watch', 'del', ctx.D.mac);
        assert.equal(r.code, 0, r.out + r.err);
      }, seen: [(ms) => badge(page.a, ctx.D.mac, 'Not watched', ms, 'the unwatch in page a'),
        (ms) => badge(page.b, ctx.D.mac, 'Not watched', ms, 'the unwatch in page b')] },
      { what: 'page b renames C', act: () => rename(page.b, ctx.C, newName), seen: [(ms) => name(page.a, ctx.C.mac, newName, ms, 'the new name in page a')] },
      { what: 'page a watches C', act: async () => {
        await page.a.click(row(ctx.C.mac) + ' button[data-act="watch"]');
        await badge(page.a, ctx.C.mac, 'watched', 10000, 'the watch of C in page a');
      }, seen: [(ms) => badge(page.b, ctx.C.mac, 'watched', ms, 'the watch of C in page b')] },
      // A watched switch's new name reaches the other page's watched table
      // too, not only its switch table.
      { what: 'page b renames the watched C', act: async () => {
        await page.a.click('#tab-watched');
        await rename(page.b, ctx.C, watchedName);
      }, seen: [(ms) => until(page.a, ([sel, want]) => document.querySelector(sel)?.textContent === want,
        ['#watched-table tbody tr[data-mac="' + ctx.C.mac + '"] td.name', watchedName], ms, 'the new name in page a\'s watched table'),
      async () => { await page.a.click('#tab-switches'); }] }
    ];
    for (const c of cases) {
      await c.act();
      for (const check of c.seen) await check(1000);
    }
    await sideBySide('followed');
  });

  test('a page whose stream broke gets the events it missed', async () => {
    const page = ctx.a.page;
    const me = await page.evaluate(() => window.vanta.client);
    const before = (await state(page)).clients.streams.find((c) => c.client === me);
    assert.ok(before, 'page a is on the stream');
    const texts = ['missed one ' + Date.now(), 'missed two ' + Date.now()];
    const cut = await lab('drop-streams');
    assert.equal(cut.code, 0, cut.err);
    await lab('trap', ctx.C.mac, texts[0]);
    await lab('trap', ctx.D.mac, texts[1]);
    await until(page, (ts) => ts.every((t) => document.querySelector('#trap-table').textContent.includes(t)), texts, 20000, 'the missed traps');
    // The break was real: page a is on a new stream now.
    await waitFor(async () => {
      const now = (await state(page)).clients.streams.find((c) => c.client === me);
      return now && now.id !== before.id;
    }, 15000, 'page a to reconnect with a new stream');
    await until(page, () => document.querySelector('#live-state').textContent === 'Live', null, 10000, 'live again');
    // Each trap once, in order.
    const rows = await page.$$eval('#trap-table tbody td.event', (tds) => tds.map((t) => t.textContent));
    for (const t of texts) assert.equal(rows.filter((r) => r === t).length, 1, t + ' once');
    assert.ok(rows.indexOf(texts[1]) < rows.indexOf(texts[0]), 'newest first');
  });

  test('an upgrade the CLI started is shown by both pages and a careless click does not end it', async () => {
    const up = run(cli, ['upgrade', '--file', fwName, '--switch-password-file', pwFile, ctx.U.mac], true);
    for (const name of ['a', 'b']) {
      await until(ctx[name].page, (mac) => document.querySelector('#upg-table tbody tr[data-mac="' + mac + '"]') &&
        /started by vanta /.test(document.querySelector('#upg-owner').textContent), ctx.U.mac, 20000, 'the CLI upgrade in page ' + name);
      await ctx[name].page.click('#tab-upgrade');
      await ctx[name].page.locator('#upg-owner').scrollIntoViewIfNeeded();
    }
    await sideBySide('upgrade');
    const running = await state(ctx.a.page);
    assert.equal(running.upgrade.switches[0].macAddr, ctx.U.mac);
    assert.match(running.upgrade.startedBy, /^vanta /);

    // End upgrade: asked first, naming the switch and who started it; "Cancel" changes nothing.
    ctx.dialogs.length = 0;
    await ctx.a.page.click('#btn-upg-end');
    await waitFor(() => ctx.dialogs.length, 5000, 'the confirmation');
    assert.ok(ctx.dialogs[0].text.includes(ctx.U.mac) && /started by vanta /.test(ctx.dialogs[0].text), ctx.dialogs[0].text);
    assert.match(await ctx.a.page.textContent('#upg-result'), /Nothing changed/);
    // Use this file in the other page: asked first too.
    await ctx.b.page.fill('#fw-path', fwName);
    await ctx.b.page.fill('#fw-size', '1000');
    await ctx.b.page.click('#btn-fw-set');
    await waitFor(() => ctx.dialogs.length >= 2, 5000, 'the second confirmation');
    assert.ok(ctx.dialogs[1].text.includes(ctx.U.mac), ctx.dialogs[1].text);
    const still = await state(ctx.b.page);
    assert.deepEqual(still.upgrade.switches.map((s) => s.macAddr), [ctx.U.mac]);
    assert.equal(still.upgrade.startedBy, running.upgrade.startedBy);

    const code = await new Promise((r) => (up.exitCode !== null ? r(up.exitCode) : up.on('close', r)));
    assert.equal(code, 0, 'vanta upgrade: ' + up.out + up.err);
    assert.match(up.out, /succeeded/);
    for (const name of ['a', 'b']) {
      await until(ctx[name].page, () => /Upgrade finished: 1 of 1 succeeded|No upgrade/.test(
        document.querySelector('#upg-result').textContent + document.querySelector('#upg-owner').textContent),
      null, 20000, 'the end of the upgrade in page ' + name);
    }
  });

  test('configuration results reach their own sender while another client polls', async () => {
    // Page b takes every result GetOperateResult hands out, as a careless front end would.
    await ctx.b.page.evaluate(() => {
      window.__poll = setInterval(() => window.vanta.soap('GetOperateResult', [['nUserID', 0], ['strUserName', 'b']]).catch(() => {}), 150);
    });
    const page = ctx.a.page;
    await page.click('#tab-switches');
    await page.click('#switch-table tbody tr[data-mac="' + ctx.C.mac + '"] button[data-act="config"]');
    await page.waitForSelector('#dlg-config[open]');
    // An address in words first.
    await page.fill('#cfg-gateway', '10.77.1');
    await page.fill('#cfg-oldpw', ctx.C.password);
    await page.click('#btn-cfg-apply');
    assert.match(await page.textContent('#config-result'), /Gateway "10\.77\.1" has 3 numbers, not four/);
    assert.ok(await page.evaluate(() => document.querySelector('#config-result').previousElementSibling.contains(document.querySelector('#btn-cfg-apply'))),
      'the result is beside the button');
    await page.fill('#cfg-gateway', '10.77.1.254');
    await page.fill('#cfg-name', 'multi-page');
    const cliSet = vanta('set', ctx.D.mac, '--name', 'multi-cli', '--switch-password-file', pwFile);
    await page.click('#btn-cfg-apply');
    await until(page, () => /done/.test(document.querySelector('#config-result').textContent), null, 30000, 'the page\'s own result');
    const r = await cliSet;
    assert.equal(r.code, 0, r.out + r.err);
    assert.match(r.out, /done \(now .*"multi-cli"\)/);
    await sideBySide('configured');
    await ctx.b.page.evaluate(() => clearInterval(window.__poll));
    await page.keyboard.press('Escape');
  });
}
