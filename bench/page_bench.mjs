// The page at a big site, in Chromium at 1366x768: 10,000 switches against
// 1,000 (the baseline, same run), 1,000 of them watched, while 100 switches
// change a second. It measures, from the page's own state:
//   discovery -> every row listed    (target < 5 s; the page waits the server's 3 s window first)
//   a filter keystroke, a sort       (p95 < 100 ms, each up to the frame that shows it)
//   "Watch selected" for 1,000       (< 10 s, one request, one redraw)
//   a change -> shown                (each < 1 s: in the page's list, and in its row when the row is in sight)
//   the page's memory                (< 300 MB: the renderer's proportional set size, PSS, its JS heap beside)
//
// The switches are the browser tests' fake server (tests/browser/fake-server.mjs)
// speaking the server's switch list, event stream and POST /watched, so that the
// page is measured alone; the server's own figures are bench/discovery_bench.py's
// and bench/events_bench.py's.
//
// Run: node bench/page_bench.mjs [switches]   (after npm ci in web/ and tests/browser/)
// Exits 1 and says TARGET MISSED when a target is missed.

import fs from 'node:fs';
import { createFakeServer } from '../tests/browser/fake-server.mjs';
import { launchBrowser, pageUrl, until } from '../tests/browser/lib.mjs';

const BIG = Number(process.argv[2] || 10000);
const WATCH = 1000, RATE = 100, CHURN_S = 10;
const TARGETS = { discoverMs: 5000, filterP95: 100, sortP95: 100, watchMs: 10000, changeMaxMs: 1000, memoryMB: 300 };

const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.ceil(p / 100 * s.length) - 1)] : NaN; };

// Memory of the page's renderer: the largest renderer process among the
// descendants of this process (the chromium it started), not another run's.
function rendererMB() {
  const parent = new Map(), cmd = new Map();
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = fs.readFileSync('/proc/' + pid + '/stat', 'utf8');
      parent.set(pid, stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      cmd.set(pid, fs.readFileSync('/proc/' + pid + '/cmdline', 'utf8'));
    } catch { /* gone meanwhile */ }
  }
  const mine = (pid) => { for (let p = pid, i = 0; p && p !== '0' && i < 20; p = parent.get(p), i++) if (p === String(process.pid)) return true; return false; };
  let kb = 0;
  for (const [pid, c] of cmd) {
    if (!c.includes('--type=renderer') || !mine(pid)) continue;
    try {
      // PSS: its own pages whole, the pages it shares with chromium's other processes in part.
      const m = /^Pss:\s+(\d+)/m.exec(fs.readFileSync('/proc/' + pid + '/smaps_rollup', 'utf8'));
      kb = Math.max(kb, m ? Number(m[1]) : 0);
    } catch { /* gone meanwhile */ }
  }
  return kb / 1024;
}

async function measure(n) {
  const fake = createFakeServer({ live: true, switches: n });
  const url = 'http://127.0.0.1:' + await fake.listen(0);
  const ctl = (p) => fetch(url + '/__ctl/' + p).then((r) => r.json());
  const b = await launchBrowser('bench-' + n);
  const page = b.page;
  await page.setViewportSize({ width: 1366, height: 768 });
  const out = { n };
  try {
    await page.goto(pageUrl(url));
    await until(page, () => document.querySelector('#live-state').textContent === 'Live' &&
      document.querySelector('#engine-state').textContent.startsWith('Engine: running'), null, 30000, 'a live page');

    // Discovery: from the click to every row counted and the rows in sight drawn.
    const total = n + 4;
    out.discoverMs = await page.evaluate((want) => new Promise((resolve) => {
      const t0 = performance.now(), table = document.querySelector('#switch-table');
      document.querySelector('#btn-discover').click();
      const check = () => {
        if (Number(table.getAttribute('data-shown')) === want && table.querySelector('tbody tr[data-mac]')) {
          requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t0)));
        } else setTimeout(check, 10);
      };
      check();
    }), total);

    // Watch selected: a thousand switches the filter leaves.
    await page.fill('#filter', 'site-00');
    await until(page, () => document.querySelector('#switch-table').getAttribute('data-filter') === 'site-00', null, 10000, 'the filter');
    await page.evaluate(() => { const box = document.querySelector('#select-all'); if (!box.checked) box.click(); });
    await until(page, (w) => document.querySelector('#btn-watch-selected').textContent === 'Watch selected (' + w + ')', WATCH, 10000, 'a thousand selected');
    out.watchMs = await page.evaluate((want) => new Promise((resolve) => {
      const t0 = performance.now();
      document.querySelector('#btn-watch-selected').click();
      const check = () => {
        if (document.querySelector('#count-watched').textContent === String(want)) {
          requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t0)));
        } else setTimeout(check, 10);
      };
      check();
    }), WATCH);
    out.watchPosts = (await ctl('state')).watchPosts;
    await page.evaluate(() => { const box = document.querySelector('#select-all'); if (box.checked) box.click(); });
    await page.fill('#filter', '');
    await until(page, () => document.querySelector('#switch-table').getAttribute('data-filter') === '', null, 10000, 'no filter');

    // Changes arrive from here on; the page notes when each shows.
    await page.evaluate(() => {
      window.__pending = []; window.__seen = [];
      setInterval(() => {
        const now = Date.now();
        window.__pending = window.__pending.filter((c) => {
          const s = window.vanta.findSwitch(c.mac);
          if (!s) return true;
          // A later change of the same switch shows this one too.
          const t = Number((/^chg-(\d+)-/.exec(s.location) || [])[1] || 0);
          if (t < c.t) return true;
          const tr = document.querySelector('#switch-table tr[data-mac="' + c.mac + '"]');
          if (tr && t === c.t && tr.cells[3].textContent !== c.text) return true;
          window.__seen.push({ ms: now - c.t, inSight: !!tr });
          return false;
        });
      }, 20);
    });
    const since = Date.now();
    await ctl('churn?rate=' + RATE);
    let fed = since;
    const feed = setInterval(async () => {
      const got = await ctl('changes?since=' + fed).catch(() => []);
      if (!got.length) return;
      fed = got[got.length - 1].t + 1;
      await page.evaluate((cs) => { window.__pending.push(...cs); }, got).catch(() => {});
    }, 100);

    // Keystrokes and sorts while the changes come.
    const filterMs = [], sortMs = [];
    const word = 'site-00';
    for (let round = 0; round < 3; round++) {
      const steps = [];
      for (let i = 1; i <= word.length; i++) steps.push(word.slice(0, i));
      for (let i = word.length - 1; i >= 0; i--) steps.push(word.slice(0, i));
      for (const v of steps) {
        filterMs.push(await page.evaluate((value) => new Promise((resolve) => {
          const input = document.querySelector('#filter'), table = document.querySelector('#switch-table');
          const t0 = performance.now();
          input.value = value;
          input.dispatchEvent(new Event('input', { bubbles: true }));
          const check = () => {
            if (table.getAttribute('data-filter') === value) requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
            else setTimeout(check, 2);
          };
          check();
        }), v));
      }
    }
    for (const key of ['systemName', 'agentIpAddr', 'location', 'macAddr', 'fwVersion', 'watched', 'systemName', 'agentIpAddr', 'productName', 'macAddr']) {
      sortMs.push(await page.evaluate((k) => new Promise((resolve) => {
        const t0 = performance.now();
        document.querySelector('#switch-table th[data-key="' + k + '"] button').click();
        // The frame that shows it: the next animation frame, and its paint just after.
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
      }), key));
    }
    // Back to the server's order, so that the changed first rows are in sight.
    await page.evaluate(() => { window.vanta.state.sortKey = null; window.vanta.state.sortDir = 1; });
    await page.fill('#filter', 'x');
    await page.fill('#filter', '');
    const left = CHURN_S * 1000 - (Date.now() - since);
    if (left > 0) await new Promise((r) => setTimeout(r, left));
    await ctl('churn?rate=0');
    await new Promise((r) => setTimeout(r, 1500));
    clearInterval(feed);
    const seen = await page.evaluate(() => ({ seen: window.__seen, pending: window.__pending.length }));
    const made = (await ctl('changes?since=' + since)).length;
    out.filterP95 = pct(filterMs, 95); out.filterP50 = pct(filterMs, 50);
    out.sortP95 = pct(sortMs, 95); out.sortP50 = pct(sortMs, 50);
    const lat = seen.seen.map((s) => s.ms);
    out.changes = made; out.changesShown = lat.length; out.changesPending = seen.pending;
    out.changeP50 = pct(lat, 50); out.changeP99 = pct(lat, 99); out.changeMaxMs = Math.max(...lat);
    out.changesInSight = seen.seen.filter((s) => s.inSight).length;
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    out.heapMB = metrics.JSHeapUsedSize / 1048576;
    out.nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
    out.memoryMB = rendererMB();
  } finally {
    await b.close();
    await fake.close();
  }
  return out;
}

const small = await measure(1000);
const big = await measure(BIG);
const f = (v, d = 0) => (typeof v === 'number' && isFinite(v) ? v.toFixed(d) : String(v));
const rows = [
  ['discovery -> all rows listed (ms)', 'discoverMs', TARGETS.discoverMs, 0],
  ['filter keystroke p50 (ms)', 'filterP50', null, 1], ['filter keystroke p95 (ms)', 'filterP95', TARGETS.filterP95, 1],
  ['sort p50 (ms)', 'sortP50', null, 1], ['sort p95 (ms)', 'sortP95', TARGETS.sortP95, 1],
  ['"Watch selected" 1,000 (ms)', 'watchMs', TARGETS.watchMs, 0], ['  POST /watched requests', 'watchPosts', null, 0],
  ['changes made / shown / not shown', null, null, 0],
  ['change -> shown p50 (ms)', 'changeP50', null, 0], ['change -> shown p99 (ms)', 'changeP99', null, 0],
  ['change -> shown max (ms)', 'changeMaxMs', TARGETS.changeMaxMs, 0], ['  of them in sight (drawn rows)', 'changesInSight', null, 0],
  ['renderer memory, PSS (MB)', 'memoryMB', TARGETS.memoryMB, 0], ['JS heap used (MB)', 'heapMB', null, 0], ['elements in the page', 'nodes', null, 0]
];
console.log('page_bench: Chromium 1366x768, ' + WATCH + ' watched, ' + RATE + ' changes/s for ' + CHURN_S + ' s, against the fake server');
console.log('figure'.padEnd(38) + '1,000'.padStart(12) + (BIG.toLocaleString('en')).padStart(12) + 'target'.padStart(10));
let missed = [];
for (const [label, key, target, d] of rows) {
  const v = (o) => (key ? f(o[key], d) : o.changes + '/' + o.changesShown + '/' + o.changesPending);
  console.log(label.padEnd(38) + v(small).padStart(12) + v(big).padStart(12) + (target ? '< ' + target : '').padStart(10));
  if (target) for (const o of [small, big]) if (!(o[key] < target)) missed.push(label + ' at ' + o.n + ': ' + f(o[key], d));
}
for (const o of [small, big]) if (o.changesPending || o.changesShown < o.changes) missed.push('changes not shown at ' + o.n + ': ' + (o.changes - o.changesShown));
if (missed.length) { console.log('TARGET MISSED: ' + missed.join('; ')); process.exit(1); }
console.log('all targets met');
