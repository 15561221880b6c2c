// ---------------------------------------------------------------------------
// Discovery and the switch table. The rows come from GET /switches (the whole
// list once, then only what changed since the last sequence number the page
// read) or, from a server without it, from GetSwitchInfoList. The table shows
// them with the watched switches the list does not hold, filtered, sorted and
// grouped by LAN, and draws only the rows in sight.
// ---------------------------------------------------------------------------
var swFeed = {
  available: null,   // GET /switches answers (true), does not (false), not asked yet (null)
  seq: null,         // the newest change the page holds; null: ask for the whole list
  rows: {},          // key -> switch, as the server's list has it
  order: [],         // keys in the server's order
  byKey: {},         // key -> switch of every row shown (the list and the watched ones it lacks)
  byIp: {},          // address -> switch, the same rows
  loading: null, next: null,
  matched: []        // the switches the filter leaves, in the table's order
};
// Keys that come within this long are answered once (a paste, a burst);
// longer would only add to what each keystroke waits for.
var FILTER_DELAY_MS = 10;

function switchKey(s) { return s.macAddr || ('ip:' + s.agentIpAddr); }

// A row of the list as the page keeps it: every field, its text for the
// filter, and whether the server says it is watched.
function listSwitch(raw) {
  if (raw && !raw.agentIpAddr && raw.ipAddr) raw.agentIpAddr = raw.ipAddr;
  var s = normSwitch(raw);
  s._watched = !!(raw && raw.watched);
  return searchText(s);
}
function listJsonSwitch(raw) {
  var s = normJsonSwitch(raw);
  s._watched = !!raw.watched;
  return searchText(s);
}
function searchText(s) {
  s._q = [s.productName, s.systemName, s.location, s.agentIpAddr, s.macAddr, s.fwVersion].join(' ').toLowerCase();
  return s;
}

function readSwitchesSoap() {
  var take = function (r) { return { whole: true, list: asList(r.arrList).map(listSwitch) }; };
  return soap('GetSwitchInfoList', [['monitorNum', state.watchedCount]]).then(take, function () {
    // Another client may have shortened the watched list: count again, then retry once.
    return probeWatched().then(function () {
      return soap('GetSwitchInfoList', [['monitorNum', state.watchedCount]]);
    }).then(take);
  });
}

function readSwitches() {
  if (swFeed.available === false) return readSwitchesSoap();
  var url = '/switches' + (swFeed.seq !== null ? '?since=' + swFeed.seq : '');
  return getJson(url).then(function (r) {
    if (!r || !Array.isArray(r.switches)) throw new SoapError('http', 'HTTP error 200 from /switches: not a switch list');
    swFeed.available = true;
    return { whole: !!r.whole || swFeed.seq === null, seq: r.seq, list: r.switches.map(listJsonSwitch), removed: r.removed || [] };
  }).then(null, function (e) {
    // A server of an older kind has no such page (its answer is not JSON, or
    // 404): the page asks by SOAP from now on. Other failures are passing.
    if (!fromOlderServer(e)) throw e;
    swFeed.available = false;
    return readSwitchesSoap();
  });
}

// At most one read at a time; a call during a read gets the read after it,
// so that what the caller waits for is as new as its call.
function loadSwitches() {
  if (swFeed.loading) {
    if (!swFeed.next) swFeed.next = swFeed.loading.then(function () { swFeed.next = null; return loadSwitches(); });
    return swFeed.next;
  }
  var done = function () { swFeed.loading = null; };
  swFeed.loading = readSwitches().then(function (got) { applySwitchList(got); done(); },
    function (e) { done(); say('Switch list: ' + errText(e), 'error'); });
  return swFeed.loading;
}

// Forgets the sequence, so that the next read takes the whole list (a new
// server run).
function resetSwitchFeed() { swFeed.seq = null; }

function applySwitchList(got) {
  var changed = [], structural = !!got.whole;
  if (got.whole) {
    swFeed.rows = {}; swFeed.order = [];
    got.list.forEach(function (s) {
      var k = switchKey(s);
      if (!swFeed.rows[k]) swFeed.order.push(k);
      swFeed.rows[k] = s;
    });
  } else {
    got.list.forEach(function (s) {
      var k = switchKey(s);
      if (!swFeed.rows[k]) { swFeed.order.push(k); structural = true; }
      else changed.push(s);
      swFeed.rows[k] = s;
    });
    if (got.removed.length) {
      var gone = {};
      got.removed.forEach(function (m) { if (swFeed.rows[m]) { gone[m] = 1; delete swFeed.rows[m]; } });
      if (Object.keys(gone).length) {
        swFeed.order = swFeed.order.filter(function (k) { return !gone[k]; });
        structural = true;
      }
    }
  }
  if (got.seq !== undefined) swFeed.seq = got.seq;
  // A watched switch that changed (a rename from another client, its new
  // address) is shown so in the watched table too, not at its next read.
  if (!got.whole) got.list.forEach(followWatched);
  if (structural) { rebuildSwitches(); return; }
  // Rows that move (by the sort's column, the filter, their LAN) place every
  // row again, once for the whole batch: a hundred changes sorted by the
  // changing column would otherwise sort the list a hundred times.
  var moved = false;
  changed.forEach(function (s) { moved = updateSwitchRow(s) || moved; });
  if (moved) renderSwitches(true);
}

// The rows shown: the server's list, then each watched switch it does not hold.
function rebuildSwitches() {
  var list = [], byKey = {};
  for (var i = 0; i < swFeed.order.length; i++) {
    var s = swFeed.rows[swFeed.order[i]];
    if (s) { list.push(s); byKey[swFeed.order[i]] = s; }
  }
  var byIp = {};
  list.forEach(function (s) { byIp[s.agentIpAddr] = s; });
  state.watched.forEach(function (w) {
    var k = switchKey(w.sw);
    if (byKey[k]) return;
    var same = byIp[w.sw.agentIpAddr];
    if (same && (!same.macAddr || !w.sw.macAddr || same.macAddr === w.sw.macAddr)) return;
    var s = searchText(w.sw);
    list.push(s); byKey[k] = s; byIp[s.agentIpAddr] = s;
  });
  state.switches = list;
  swFeed.byKey = byKey;
  swFeed.byIp = byIp;
  renderSwitches();
}

// One switch changed: its row is drawn again where it is. True when the
// change moves it (the sort's column, the filter, its LAN): the caller then
// places every row again.
function updateSwitchRow(s) {
  var k = switchKey(s), old = swFeed.byKey[k];
  rowsRedrawn++;
  if (!old) { rebuildSwitches(); return false; }
  var q = state.filter.toLowerCase();
  var moves = (q && (old._q.indexOf(q) >= 0) !== (s._q.indexOf(q) >= 0)) ||
    (state.sortKey && sortValue(old, state.sortKey) !== sortValue(s, state.sortKey)) ||
    old.agentIpAddr !== s.agentIpAddr;
  swFeed.byKey[k] = s;
  swFeed.byIp[s.agentIpAddr] = s;
  var at = state.switches.indexOf(old);
  if (at >= 0) state.switches[at] = s;
  if (moves) return true;
  var m = swFeed.matched.indexOf(old);
  if (m >= 0) swFeed.matched[m] = s;
  if (switchView) switchView.redrawItem(s);
  return false;
}
function discover() {
  if (state.discovering) return;
  state.discovering = true;
  $('#btn-discover').prop('disabled', true).text('Discovering…');
  soap('SetDiscoverToAgents', userParams()).then(function () {
    var box = $('#discover-box').addClass('show'), bar = $('#discover-progress')[0], t0 = Date.now();
    // The server collects answers for 3 seconds; wait a little longer before reading them.
    return new Promise(function (resolve) {
      var iv = setInterval(function () {
        var el = Math.min(Date.now() - t0, 3000);
        bar.value = el;
        $('#discover-label').text('Waiting for answers… ' + (el / 1000).toFixed(1) + ' s of 3 s');
        if (Date.now() - t0 >= 3300) { clearInterval(iv); resolve(); }
      }, 100);
    }).then(function () {
      box.removeClass('show');
      return loadSwitches();
    }).then(function () {
      var n = state.switches.length;
      say('Discovery finished: ' + n + ' switch' + (n === 1 ? '' : 'es') + ' listed.', 'ok');
    });
  }, function (e) {
    var msg = e.kind === 'fault'
      ? 'Discovery could not be sent: the server\'s PC has no network adapter with an IPv4 address (' + e.message + ').'
      : errText(e);
    say(msg, 'error');
  }).then(function () {
    state.discovering = false;
    $('#btn-discover').prop('disabled', state.engine !== 'running').text('Discover switches');
  });
}
$('#btn-discover').on('click', discover);

// The watched entry of a switch: the same MAC, or the same address where
// either MAC is not known yet (looked up in maps: thousands of each).
function watchedEntryFor(s) {
  var m = state.watchedBy || { mac: {}, ip: {} };
  var w = s.macAddr && m.mac[s.macAddr];
  if (w) return w;
  w = s.agentIpAddr && m.ip[s.agentIpAddr];
  if (w && (!w.sw.macAddr || !s.macAddr || w.sw.macAddr === s.macAddr)) return w;
  return null;
}
function isWatched(s) { return !!watchedEntryFor(s) || !!s._watched; }
function findSwitch(key) {
  if (swFeed.byKey[key]) return swFeed.byKey[key];
  for (var i = 0; i < state.watched.length; i++) if (switchKey(state.watched[i].sw) === key) return state.watched[i].sw;
  return null;
}
function ipValue(t) {
  var p = String(t).split('.');
  if (p.length !== 4) return -1;
  return ((num(p[0]) * 256 + num(p[1])) * 256 + num(p[2])) * 256 + num(p[3]);
}
function sortValue(s, key) {
  if (key === 'agentIpAddr') return ipValue(s.agentIpAddr);
  if (key === 'watched') return isWatched(s) ? 1 : 0;
  if (key === 'isLoaderMode') return s.isLoaderMode;
  return String(s[key] || '').toLowerCase();
}

function ipNumber(text) {
  var p = String(text || '').split('.');
  if (p.length !== 4) return null;
  var n = 0;
  for (var i = 0; i < 4; i++) { var v = Number(p[i]); if (!(v >= 0 && v <= 255) || p[i] === '') return null; n = n * 256 + v; }
  return n;
}
// The LAN of a switch: the adapter (from GET /state) whose network holds its
// address; kept on the switch until the adapters change.
var lanVersion = 0;
function lanOf(s) {
  if (s._lan && s._lanV === lanVersion) return s._lan;
  s._lanV = lanVersion;
  s._lan = findLan(s);
  return s._lan;
}
function findLan(s) {
  var ip = ipNumber(s.agentIpAddr), list = state.adapters || [];
  for (var i = 0; i < list.length; i++) {
    var a = ipNumber(list[i].address), m = ipNumber(list[i].netmask);
    if (ip === null || a === null || m === null || !m) continue;
    var net = a - (a % (4294967296 - m));
    if (ip - (ip % (4294967296 - m)) === net) {
      var bits = 32 - Math.round(Math.log2(4294967296 - m));
      var netText = [net >>> 24, (net >>> 16) & 255, (net >>> 8) & 255, net & 255].join('.');
      return { key: list[i].name + ' ' + netText, net: net,
               label: 'Adapter ' + list[i].name + ' (' + list[i].address + '), LAN ' + netText + '/' + bits };
    }
  }
  return { key: '~other', net: 4294967296, label: 'Not in a network of this PC (answered by broadcast)' };
}

var switchView = null;
// keepRows: only the filter, the sort or the switches' own records changed,
// so the rows drawn for the same records still show them.
function renderSwitches(keepRows) {
  if (!switchView) {
    switchView = new VirtualRows($('#switch-table')[0], {
      cols: 10, draw: drawSwitchRow,
      key: function (x) { return x.group ? 'lan:' + x.group.key : switchKey(x); }
    });
  }
  var q = state.filter.toLowerCase();
  var rows = q ? state.switches.filter(function (s) { return s._q.indexOf(q) >= 0; }) : state.switches.slice();
  if (state.sortKey) {
    var k = state.sortKey, d = state.sortDir;
    // Each value once, not once per comparison.
    var keyed = rows.map(function (s, i) { return { v: sortValue(s, k), i: i, s: s }; });
    keyed.sort(function (a, b) { return a.v < b.v ? -d : a.v > b.v ? d : a.i - b.i; });
    rows = keyed.map(function (x) { return x.s; });
  }
  swFeed.matched = rows;
  // Grouped by the LAN each switch is on (the PC's adapter whose network
  // holds its address), in the order of their networks (reversed with a
  // descending address sort, so that such a sort holds across the table);
  // sorting and the filter apply within each group.
  var groups = {}, order = [];
  rows.forEach(function (s) {
    var lan = lanOf(s);
    if (!groups[lan.key]) { groups[lan.key] = { lan: lan, rows: [] }; order.push(lan.key); }
    groups[lan.key].rows.push(s);
  });
  var dir = state.sortKey === 'agentIpAddr' ? state.sortDir : 1;
  order.sort(function (a, b) { return (groups[a].lan.net - groups[b].lan.net) * dir; });
  var items = [];
  order.forEach(function (g) {
    items.push({ group: groups[g].lan, count: groups[g].rows.length });
    Array.prototype.push.apply(items, groups[g].rows);
  });
  switchView.setItems(items, state.switches.length ? 'No switch matches the filter.' : 'No switches listed. Run a discovery.', keepRows);
  // What the table shows now, for whoever waits on it (the tests, the benchmark).
  switchView.table.setAttribute('data-filter', state.filter);
  switchView.table.setAttribute('data-shown', rows.length);
  $('#switch-table thead th').each(function () {
    var key = this.getAttribute('data-key');
    if (key) this.setAttribute('aria-sort', key === state.sortKey ? (state.sortDir > 0 ? 'ascending' : 'descending') : 'none');
  });
  renderSwitchSummary();
}

// The counts count switches, never the LAN headings between them. The
// watched count is worked out again only when a list changed, not at every
// keystroke of the filter.
var watchedTally = { switches: null, watched: null, redrawn: -1, n: 0 };
var rowsRedrawn = 0;
function renderSwitchSummary() {
  var total = state.switches.length, shown = swFeed.matched.length, t = watchedTally;
  if (t.switches !== state.switches || t.watched !== state.watched || t.redrawn !== rowsRedrawn) {
    t.n = 0;
    for (var i = 0; i < total; i++) if (isWatched(state.switches[i])) t.n++;
    t.switches = state.switches; t.watched = state.watched; t.redrawn = rowsRedrawn;
  }
  var nw = t.n;
  $('#switch-summary').text(total
    ? total + ' switch' + (total === 1 ? '' : 'es') + ' listed (' + nw + ' watched)' +
      (shown !== total ? ', ' + shown + ' shown by the filter.' : '.')
    : 'No switches listed yet. Press "Discover switches" to look for switches on every network of the server\'s PC.');
  $('#count-switches').text(total || '');
  updateSelectionButtons();
}

function drawSwitchRow(s) {
  var tr;
  if (s.group) {
    tr = mk('tr', 'lan-group');
    var th = mk('th', null, s.group.label + ' – ' + s.count + (s.count === 1 ? ' switch' : ' switches'));
    th.colSpan = 10; th.scope = 'rowgroup';
    tr.appendChild(th);
    return tr;
  }
  var key = switchKey(s), w = watchedEntryFor(s), title = switchTitle(s), picked = !!state.selected[key];
  tr = mk('tr', picked ? 'selected' : '');
  tr.setAttribute('data-key', key);
  tr.setAttribute('data-mac', s.macAddr);
  var pick = mk('input', 'pick');
  pick.type = 'checkbox'; pick.checked = picked;
  pick.setAttribute('aria-label', 'Select ' + title + ' (' + s.agentIpAddr + ')');
  var td = mk('td'); td.appendChild(pick); tr.appendChild(td);
  tr.appendChild(mk('td', null, s.productName));
  tr.appendChild(mk('td', 'name', s.systemName));
  tr.appendChild(mk('td', null, s.location));
  tr.appendChild(mk('td', 'mono ip', s.agentIpAddr));
  tr.appendChild(mk('td', 'mono mac', s.macAddr));
  tr.appendChild(mk('td', null, s.fwVersion));
  td = mk('td');
  td.appendChild(s.isLoaderMode ? mk('span', 'badge warn', 'Loader') : mk('span', 'badge muted', 'Normal'));
  tr.appendChild(td);
  td = mk('td');
  td.appendChild(w ? aliveBadge(w)[0] : s._watched ? mk('span', 'badge info', 'Watched') : mk('span', 'badge muted', 'Not watched'));
  tr.appendChild(td);
  td = mk('td', 'actions');
  var btn = function (act, text, label) {
    var b = mk('button', 'small', text);
    b.type = 'button'; b.setAttribute('data-act', act); b.setAttribute('aria-label', label);
    td.appendChild(b);
  };
  btn('details', 'Details', 'Details of ' + title);
  if (w || s._watched) btn('unwatch', 'Unwatch', 'Stop watching ' + title);
  else btn('watch', 'Watch', 'Watch ' + title);
  btn('config', 'Configure', 'Configure ' + title);
  tr.appendChild(td);
  return tr;
}

function aliveBadge(w) {
  return w.isAlive ? $('<span class="badge ok alive">').text('Reachable') : $('<span class="badge bad alive">').text('Unreachable');
}
// "Select all" means every switch the filter leaves, drawn or not.
function updateSelectionButtons() {
  var n = Object.keys(state.selected).length, all = swFeed.matched.length > 0;
  for (var i = 0; all && i < swFeed.matched.length; i++) if (!state.selected[switchKey(swFeed.matched[i])]) all = false;
  $('#btn-watch-selected').prop('disabled', !n || state.engine !== 'running').text(n ? 'Watch selected (' + n + ')' : 'Watch selected');
  $('#btn-upgrade-selected').prop('disabled', !n).text(n ? 'Upgrade selected (' + n + ')…' : 'Upgrade selected…');
  $('#select-all').prop('checked', all);
}

// Typing is answered once it pauses, not at every key.
var filterTimer = null;
$('#filter').on('input', function () {
  var v = this.value;
  clearTimeout(filterTimer);
  filterTimer = setTimeout(function () { state.filter = v; renderSwitches(true); }, FILTER_DELAY_MS);
});
$('#switch-table thead').on('click', 'button.sort', function () {
  var k = $(this).closest('th').attr('data-key');
  if (state.sortKey === k) state.sortDir = -state.sortDir; else { state.sortKey = k; state.sortDir = 1; }
  renderSwitches(true);
});
$('#switch-table tbody').on('change', '.pick', function () {
  var key = $(this).closest('tr').attr('data-key');
  if (this.checked) state.selected[key] = true; else delete state.selected[key];
  $(this).closest('tr').toggleClass('selected', this.checked);
  updateSelectionButtons();
});
$('#select-all').on('change', function () {
  var on = this.checked;
  swFeed.matched.forEach(function (s) {
    var key = switchKey(s);
    if (on) state.selected[key] = true; else delete state.selected[key];
  });
  switchView.draw(true);
  updateSelectionButtons();
});
$('#switch-table tbody').on('click', 'button[data-act]', function () {
  var s = findSwitch($(this).closest('tr').attr('data-key'));
  if (!s) return;
  var act = $(this).attr('data-act');
  if (act === 'details') showDetails(s, this);
  else if (act === 'watch') watchSwitches([s]);
  else if (act === 'unwatch') unwatch(watchedEntryFor(s) ? watchedEntryFor(s).sw : s);
  else if (act === 'config') openConfig(s, this);
});
$('#btn-watch-selected').on('click', function () {
  var list = Object.keys(state.selected).map(findSwitch).filter(function (s) { return s && !isWatched(s); });
  if (!list.length) { say('The selected switches are all watched already.'); return; }
  watchSwitches(list);
});
$('#btn-upgrade-selected').on('click', function () {
  selectTab($('#tab-upgrade')[0], true);
});

// ---------------------------------------------------------------------------
// Details
// ---------------------------------------------------------------------------
var detailsFor = null, detailsOpener = null;
function openerOf(el) {
  var tr = $(el).closest('tr');
  return { el: el, table: '#' + $(el).closest('table').attr('id'), key: tr.attr('data-key'), act: $(el).attr('data-act') };
}
function focusOpener(o) {
  if (!o) return;
  if (o.el && document.contains(o.el)) { o.el.focus(); return; }
  var row = $(o.table + ' tbody tr').filter(function () { return this.getAttribute('data-key') === o.key; });
  var b = row.find('button[data-act="' + o.act + '"]');
  if (b.length) b[0].focus();
}
function fieldDisplay(name, v, showSecrets) {
  if (SECRET_FIELDS[name] && v !== '' && !showSecrets) return '••••••';
  if (/^funBitmap/.test(name)) return '0x' + (v >>> 0).toString(16).toUpperCase().padStart(8, '0');
  if (name === 'isLoaderMode') return v ? 'yes (1)' : 'no (0)';
  if (name === 'dhcpMode') return ({ 0: 'fixed address (0)', 1: 'DHCP (1)', 2: 'not reported (2)', 3: 'unchanged (3)' })[v] || String(v);
  return v === '' ? '—' : String(v);
}
function renderFieldList(dl, s, names, showSecrets) {
  names.forEach(function (n) {
    var dt = $('<dt>').text(LABELS[n] || n);
    if (LABELS[n]) dt.append(' ', $('<code>').text(n));
    dl.append($('<div>').attr('data-field', n).append(dt, $('<dd>').text(fieldDisplay(n, s[n], showSecrets))));
  });
}
function renderDetails() {
  var s = detailsFor, body = $('#details-body').empty(), secrets = $('#details-secrets').prop('checked');
  if (!s) return;
  $('#details-title').text('Details of ' + switchTitle(s));
  var seen = {};
  DETAIL_GROUPS.forEach(function (g) {
    var names = g[1].split(' ');
    names.forEach(function (n) { seen[n] = 1; });
    var fs = $('<fieldset>').append($('<legend>').text(g[0]));
    var dl = $('<dl class="fields">');
    renderFieldList(dl, s, names, secrets);
    body.append(fs.append(dl));
  });
  var rest = SWITCH_FIELDS.map(function (f) { return f.name; }).filter(function (n) { return !seen[n]; });
  if (rest.length) {
    var dl = $('<dl class="fields">');
    renderFieldList(dl, s, rest, secrets);
    body.append($('<fieldset>').append($('<legend>').text('Other'), dl));
  }
}
function showDetails(s, opener) {
  detailsFor = s; detailsOpener = openerOf(opener);
  renderDetails();
  $('#dlg-details')[0].showModal();
}
$('#details-secrets').on('change', renderDetails);
$('dialog').on('click', '[data-close]', function () { this.closest('dialog').close(); });
$('dialog').on('close', function () {
  focusOpener(this.id === 'dlg-details' ? detailsOpener : configOpener);
});
