// The page against the real VantaServer in the network lab with simulated switches.
// Environment:
//   VANTA_URL      the server's address as seen from the browser (http://127.0.0.1:64567)
//   VANTA_NETNS    network namespace to run chromium in (the lab's PC side), optional
//   VANTA_LAB_CTL  command that controls the simulated switches (sub-commands in lib.mjs)
//   VANTA_UPGRADE_BAR_MS   how long both progress bars may take to fill (default 420000: the
//                          second switch starts only after the first one's restart wait)
//   VANTA_UPGRADE_DONE_MS  also wait this long for both upgrades to succeed, optional
// Without VANTA_URL and VANTA_LAB_CTL the run is skipped.

import { test } from 'node:test';
import { commandLab } from './lib.mjs';
import { defineFlows } from './flows.mjs';

const url = process.env.VANTA_URL, ctl = process.env.VANTA_LAB_CTL;

if (!url || !ctl) {
  test('browser tests in the lab', { skip: 'VANTA_URL and VANTA_LAB_CTL are not set' }, () => {});
} else {
  console.log('# page: ' + url);
  defineFlows('lab', async () => ({
    url, lab: commandLab(ctl),
    upgradeBarMs: Number(process.env.VANTA_UPGRADE_BAR_MS || 420000),
    waitUpgradeDone: Number(process.env.VANTA_UPGRADE_DONE_MS || 0) || null
  }), { slow: 2 });
}
