// Assembles the page the server serves. The server sends only files whose request names
// "index.html" or "jquery.js", so the page's script cannot be separate files: the modules
// of src/ are inlined, in the order below, into one function scope after the service
// contract (contract.json), in place of the marker line of page.html. The configuration
// dialog's inputs are written from the contract's "settings" (the field table's settable
// rows, held to it by tests/unit/agent_fields_test.cpp) in place of their marker line.
// Used by scripts/build-web.sh and by the browser tests' fake server.
// Run alone: node web/build-page.mjs OUT_FILE

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const MARKER = '<!-- The page script: web/src/*.js with contract.json, put here by web/build-page.mjs. -->';
const SETTINGS_MARKER = /^[ \t]*<!-- The settings of contract\.json, put here by web\/build-page\.mjs\. -->\n/m;

// Later modules use what earlier ones define; start.js runs the page.
export const MODULES = ['contract.js', 'texts.js', 'soap.js', 'login.js', 'page.js', 'vlist.js', 'switches.js', 'watched.js',
  'config.js', 'upgrade.js', 'files.js', 'folders.js', 'history.js', 'plans.js', 'live.js', 'start.js'];

export function readContract() {
  return JSON.parse(fs.readFileSync(path.join(here, 'contract.json'), 'utf8'));
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
}
function inWords(label) { return /^[A-Z][a-z]/.test(label) ? label[0].toLowerCase() + label.slice(1) : label; }

// One input of the configuration dialog per setting, #cfg-OPTION, by its form.
export function settingsMarkup(settings) {
  return settings.map((s) => {
    const id = 'cfg-' + s.option, label = '<label for="' + id + '">' + escapeHtml(s.label) + '</label>';
    let input;
    if (s.form === 'name') {
      input = '<input id="' + id + '" maxlength="' + s.max + '"><small id="' + id + '-hint"></small>';
    } else if (s.form === 'address') {
      input = '<input id="' + id + '" class="mono ip" required>';
    } else if (s.form === 'mode') {
      // 3 is not sent: the switch keeps its mode.
      input = '<select id="' + id + '"><option value="0">Fixed address</option><option value="1">DHCP</option>' +
        '<option value="3">Leave as it is (not sent)</option></select><small id="' + id + '-hint"></small>';
    } else if (s.form === 'number') {
      input = '<input id="' + id + '" type="number" min="0" max="' + s.max + '" step="1" required>' +
        (s.keep === undefined ? '' : '<small>' + s.keep + ' leaves the switch\'s ' + escapeHtml(inWords(s.label)) + ' unchanged.</small>');
    } else {
      throw new Error('setting ' + s.field + ': no input for the form "' + s.form + '"');
    }
    return '          <div class="field">' + label + input + '</div>\n';
  }).join('');
}

export function buildPage() {
  const contract = readContract();
  const page = fs.readFileSync(path.join(here, 'page.html'), 'utf8').split(SETTINGS_MARKER);
  if (page.length !== 2) throw new Error('page.html must hold the settings marker line exactly once');
  const shell = page[0] + settingsMarkup(contract.settings) + page[1];
  const parts = shell.split(MARKER + '\n');
  if (parts.length !== 2) throw new Error('page.html must hold the marker line exactly once');
  // A module left out of the list would be left out of the page without a word.
  const unlisted = fs.readdirSync(path.join(here, 'src')).filter((f) => f.endsWith('.js') && !MODULES.includes(f));
  if (unlisted.length) throw new Error('src/' + unlisted.join(', src/') + ' not in the module list of build-page.mjs');
  const modules = MODULES.map((m) => fs.readFileSync(path.join(here, 'src', m), 'utf8'));
  // A closing script tag inside the script would end it early in the browser.
  modules.forEach((text, i) => {
    if (/<\/script/i.test(text)) throw new Error('src/' + MODULES[i] + ' holds "</script"');
  });
  const script = '<script>\n(function () {\n\'use strict\';\n\n' +
    '// The service contract: element names, their order and types (s text, n number).\n' +
    'var CONTRACT = ' + JSON.stringify(contract) + ';\n\n' +
    modules.join('\n') + '})();\n</script>\n';
  return parts[0] + script + parts[1];
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  if (process.argv.length !== 3) {
    console.error('usage: node build-page.mjs OUT_FILE');
    process.exit(2);
  }
  fs.writeFileSync(process.argv[2], buildPage());
}
