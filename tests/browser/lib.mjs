// Browser launch, page address, screenshots and the control of the switches behind the
// server, shared by the smoke run (fake server) and the lab run (real server).

import { chromium } from 'playwright-core';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const outDir = path.join(here, 'out');

// Debian's chromium, headless, with nothing that reaches out on its own. Inside the lab it
// runs in the PC's network namespace (VANTA_NETNS) through a small wrapper.
export async function launchBrowser(runName) {
  fs.mkdirSync(outDir, { recursive: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vanta-chromium-'));
  const netns = process.env.VANTA_NETNS;
  const executablePath = netns ? path.join(here, 'chromium-netns.sh') : (process.env.VANTA_CHROMIUM || '/usr/bin/chromium');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1366, height: 800 },
    timeout: 60000
  });
  const page = context.pages()[0] || await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  // SOAP faults arrive as HTTP 500, which chromium logs as failed loads: those are expected.
  page.on('console', (m) => {
    if (m.type() === 'error' && !/^Failed to load resource/.test(m.text())) problems.push('console: ' + m.text());
  });
  // A page or script that did not arrive whole leaves no error of its own: kept apart
  // (a stream cut on purpose fails too), for a test to print when it fails.
  const network = [];
  page.on('requestfailed', (r) => network.push('request failed: ' + r.method() + ' ' + r.url() + ': ' + (r.failure() || {}).errorText));
  page.on('response', (r) => {
    if (r.request().method() === 'GET' && r.status() >= 400) network.push('answer ' + r.status() + ': GET ' + r.url());
  });
  page.on('dialog', (d) => d.accept());   // the page asks before destructive steps
  return {
    context, page, problems, network,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
    shot(name) { return page.screenshot({ path: path.join(outDir, runName + '-' + name + '.png'), fullPage: false }); }
  };
}

// VANTA_URL is the server's address (http://127.0.0.1:64567) or the page's own.
export function pageUrl(base) {
  if (base.includes('index.html')) return base;
  return base.replace(/\/+$/, '') + '/tools/js_client/index.html';
}

// Waits until fn (run in the page with arg) returns a true value.
export async function until(page, fn, arg, timeout = 15000, what = 'condition') {
  try {
    await page.waitForFunction(fn, arg, { timeout, polling: 200 });
  } catch (e) {
    // What the page looked like, for a failure that happens only now and then.
    const seen = await page.evaluate(() => ({
      url: location.href, ready: document.readyState, bytes: document.documentElement.outerHTML.length,
      started: !!window.vanta, engine: (document.querySelector('#engine-state') || {}).textContent
    })).catch((err) => ({ unreadable: String(err) }));
    const cause = /Timeout/.test(String(e && e.name) + String(e && e.message)) ? '' : '; ' + String(e && e.message).split('\n')[0];
    throw new Error('timed out waiting for ' + what + ' (' + timeout + ' ms)' + cause + '; page: ' + JSON.stringify(seen));
  }
}

// Control of the switches behind the server.
//   fake: the fake server's /__ctl hooks;
//   lab:  the command in VANTA_LAB_CTL with a sub-command:
//     switches          -> JSON [{"mac","ip","name","password"}] of the simulated switches
//     off MAC           -> the simulated switch stops answering
//     trap MAC TEXT     -> the simulated switch sends a trap with TEXT
//     firmware          -> JSON {"path","size"}: a small image readable by the server
//     templates         -> JSON ["x.req.xml", ...] present in the server's auto/ folder
export function fakeLab(baseUrl, fwPath, fwSize) {
  const get = async (p) => (await fetch(baseUrl + '/__ctl/' + p)).json();
  return {
    async switches() {
      const st = await get('state');
      return st.switches.map((s) => ({ mac: s.macAddr, ip: s.agentIpAddr, name: s.systemName, password: s.password, loader: s.isLoaderMode }));
    },
    off: (mac) => get('off?mac=' + encodeURIComponent(mac)),
    trap: (mac, text) => get('trap?mac=' + encodeURIComponent(mac) + '&text=' + encodeURIComponent(text)),
    firmware: async () => ({ path: fwPath, size: fwSize }),
    templates: async () => ['discover.req.xml', 'set-name.req.xml'],
    violations: () => get('violations'),
    state: () => get('state')
  };
}

export function commandLab(cmd) {
  const run = (args) => new Promise((resolve, reject) => {
    execFile('/bin/sh', ['-c', cmd + ' "$@"', 'lab-ctl', ...args], { timeout: 60000 }, (err, stdout, stderr) => {
      if (err) reject(new Error('lab control "' + args.join(' ') + '" failed: ' + (stderr || err.message)));
      else resolve(stdout.trim());
    });
  });
  return {
    switches: async () => JSON.parse(await run(['switches'])),
    off: (mac) => run(['off', mac]),
    trap: (mac, text) => run(['trap', mac, text]),
    firmware: async () => JSON.parse(await run(['firmware'])),
    templates: async () => { try { return JSON.parse(await run(['templates'])); } catch { return []; } }
  };
}
