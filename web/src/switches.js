// ---------------------------------------------------------------------------
// Discovery and the switch table
// ---------------------------------------------------------------------------
function loadSwitches() {
  return soap('GetSwitchInfoList', [['monitorNum', state.watchedCount]]).then(function (r) {
    state.switches = asList(r.arrList).map(normSwitch);
    renderSwitches();
  }, function (e) {
    // Another client may have shortened the watched list: count again, then retry once.
    return probeWatched().then(function () {
      return soap('GetSwitchInfoList', [['monitorNum', state.watchedCount]]);
    }).then(function (r) {
      state.switches = asList(r.arrList).map(normSwitch);
      renderSwitches();
    }, function (e2) { say('Switch list: ' + errText(e2), 'error'); });
  });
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

function watchedEntryFor(s) {
  for (var i = 0; i < state.watched.length; i++) {
    var w = state.watched[i].sw;
    if ((s.macAddr && w.macAddr === s.macAddr) || (s.agentIpAddr && w.agentIpAddr === s.agentIpAddr && (!w.macAddr || !s.macAddr || w.macAddr === s.macAddr))) return state.watched[i];
  }
  return null;
}
function switchKey(s) { return s.macAddr || ('ip:' + s.agentIpAddr); }
function findSwitch(key) {
  var all = state.switches.concat(state.watched.map(function (w) { return w.sw; }));
  for (var i = 0; i < all.length; i++) if (switchKey(all[i]) === key) return all[i];
  return null;
}
function ipValue(t) {
  var p = String(t).split('.');
  if (p.length !== 4) return -1;
  return ((num(p[0]) * 256 + num(p[1])) * 256 + num(p[2])) * 256 + num(p[3]);
}
function sortValue(s, key) {
  if (key === 'agentIpAddr') return ipValue(s.agentIpAddr);
  if (key === 'watched') return watchedEntryFor(s) ? 1 : 0;
  if (key === 'isLoaderMode') return s.isLoaderMode;
  return String(s[key] || '').toLowerCase();
}

// Polls re-draw the tables; a keyboard user keeps the control they were on.
function keepFocus(tableSel, draw) {
  var a = document.activeElement, tb = $(tableSel + ' tbody')[0], memo = null;
  if (a && tb && tb.contains(a)) {
    var tr = $(a).closest('tr');
    memo = { key: tr.attr('data-key'), act: $(a).attr('data-act'), pick: $(a).hasClass('pick') };
  }
  draw();
  if (!memo || !memo.key) return;
  var row = $(tableSel + ' tbody tr').filter(function () { return this.getAttribute('data-key') === memo.key; });
  var el = memo.pick ? row.find('.pick') : row.find('button[data-act="' + memo.act + '"]');
  if (!el.length) el = row.find('button, input').first();
  if (el.length) el[0].focus();
}

function ipNumber(text) {
  var p = String(text || '').split('.');
  if (p.length !== 4) return null;
  var n = 0;
  for (var i = 0; i < 4; i++) { var v = Number(p[i]); if (!(v >= 0 && v <= 255) || p[i] === '') return null; n = n * 256 + v; }
  return n;
}
// The LAN of a switch: the adapter (from GET /state) whose network holds its address.
function lanOf(s) {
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

function renderSwitches() { keepFocus('#switch-table', drawSwitches); }
function drawSwitches() {
  var q = state.filter.toLowerCase();
  var rows = state.switches.filter(function (s) {
    if (!q) return true;
    return [s.productName, s.systemName, s.location, s.agentIpAddr, s.macAddr, s.fwVersion]
      .join(' ').toLowerCase().indexOf(q) >= 0;
  });
  if (state.sortKey) {
    var k = state.sortKey, d = state.sortDir;
    rows = rows.slice().sort(function (a, b) {
      var x = sortValue(a, k), y = sortValue(b, k);
      return x < y ? -d : x > y ? d : 0;
    });
  }
  var tb = $('#switch-table tbody').empty();
  if (!rows.length) {
    tb.append($('<tr>').append($('<td colspan="10" class="empty">').text(state.switches.length
      ? 'No switch matches the filter.' : 'No switches listed. Run a discovery.')));
  }
  // Grouped by the LAN each switch is on (the PC's adapter whose network
  // holds its address), in the order of the adapters; sorting and the filter
  // apply within each group.
  var groups = {}, order = [];
  rows.forEach(function (s) {
    var lan = lanOf(s);
    if (!groups[lan.key]) { groups[lan.key] = { lan: lan, rows: [] }; order.push(lan.key); }
    groups[lan.key].rows.push(s);
  });
  // Groups in the order of their networks (reversed with a descending address
  // sort), so that a sort by address holds across the whole table.
  var dir = state.sortKey === 'agentIpAddr' ? state.sortDir : 1;
  order.sort(function (a, b) { return (groups[a].lan.net - groups[b].lan.net) * dir; });
  rows = [];
  order.forEach(function (k) { rows.push({ group: groups[k].lan, count: groups[k].rows.length }); rows = rows.concat(groups[k].rows); });
  rows.forEach(function (s) {
    if (s.group) {
      tb.append($('<tr class="lan-group">').append($('<th colspan="10" scope="rowgroup">')
        .text(s.group.label + ' – ' + s.count + (s.count === 1 ? ' switch' : ' switches'))));
      return;
    }
    var key = switchKey(s), w = watchedEntryFor(s), title = switchTitle(s);
    var tr = $('<tr>').attr('data-key', key).attr('data-mac', s.macAddr).toggleClass('selected', !!state.selected[key]);
    tr.append($('<td>').append($('<input type="checkbox" class="pick">').prop('checked', !!state.selected[key])
      .attr('aria-label', 'Select ' + title + ' (' + s.agentIpAddr + ')')));
    tr.append($('<td>').text(s.productName));
    tr.append($('<td class="name">').text(s.systemName));
    tr.append($('<td>').text(s.location));
    tr.append($('<td class="mono ip">').text(s.agentIpAddr));
    tr.append($('<td class="mono mac">').text(s.macAddr));
    tr.append($('<td>').text(s.fwVersion));
    tr.append($('<td>').append(s.isLoaderMode ? $('<span class="badge warn">').text('Loader') : $('<span class="badge muted">').text('Normal')));
    var wcell = $('<td>');
    if (w) wcell.append(aliveBadge(w));
    else wcell.append($('<span class="badge muted">').text('Not watched'));
    tr.append(wcell);
    var act = $('<td class="actions">');
    act.append($('<button type="button" class="small" data-act="details">').text('Details').attr('aria-label', 'Details of ' + title));
    if (w) act.append($('<button type="button" class="small" data-act="unwatch">').text('Unwatch').attr('aria-label', 'Stop watching ' + title));
    else act.append($('<button type="button" class="small" data-act="watch">').text('Watch').attr('aria-label', 'Watch ' + title));
    act.append($('<button type="button" class="small" data-act="config">').text('Configure').attr('aria-label', 'Configure ' + title));
    tr.append(act);
    tb.append(tr);
  });
  $('#switch-table thead th').each(function () {
    var k = $(this).attr('data-key');
    if (!k) return;
    $(this).attr('aria-sort', k === state.sortKey ? (state.sortDir > 0 ? 'ascending' : 'descending') : 'none');
  });
  var nw = state.switches.filter(function (s) { return watchedEntryFor(s); }).length;
  $('#switch-summary').text(state.switches.length
    ? state.switches.length + ' switch' + (state.switches.length === 1 ? '' : 'es') + ' listed (' + nw + ' watched)' +
      (rows.length !== state.switches.length ? ', ' + rows.length + ' shown by the filter.' : '.')
    : 'No switches listed yet. Press "Discover switches" to look for switches on every network of the server\'s PC.');
  $('#count-switches').text(state.switches.length || '');
  updateSelectionButtons();
}

function aliveBadge(w) {
  return w.isAlive ? $('<span class="badge ok alive">').text('Reachable') : $('<span class="badge bad alive">').text('Unreachable');
}
function updateSelectionButtons() {
  var n = Object.keys(state.selected).length;
  $('#btn-watch-selected').prop('disabled', !n || state.engine !== 'running').text(n ? 'Watch selected (' + n + ')' : 'Watch selected');
  $('#btn-upgrade-selected').prop('disabled', !n).text(n ? 'Upgrade selected (' + n + ')…' : 'Upgrade selected…');
  var shown = $('#switch-table tbody .pick');
  $('#select-all').prop('checked', shown.length > 0 && shown.filter(':checked').length === shown.length);
}

$('#filter').on('input', function () { state.filter = this.value; renderSwitches(); });
$('#switch-table thead').on('click', 'button.sort', function () {
  var k = $(this).closest('th').attr('data-key');
  if (state.sortKey === k) state.sortDir = -state.sortDir; else { state.sortKey = k; state.sortDir = 1; }
  renderSwitches();
});
$('#switch-table tbody').on('change', '.pick', function () {
  var key = $(this).closest('tr').attr('data-key');
  if (this.checked) state.selected[key] = true; else delete state.selected[key];
  $(this).closest('tr').toggleClass('selected', this.checked);
  updateSelectionButtons();
});
$('#select-all').on('change', function () {
  var on = this.checked;
  $('#switch-table tbody tr[data-key]').each(function () {
    var key = $(this).attr('data-key');
    if (on) state.selected[key] = true; else delete state.selected[key];
  });
  renderSwitches();
});
$('#switch-table tbody').on('click', 'button[data-act]', function () {
  var s = findSwitch($(this).closest('tr').attr('data-key'));
  if (!s) return;
  var act = $(this).attr('data-act');
  if (act === 'details') showDetails(s, this);
  else if (act === 'watch') watchSwitches([s]);
  else if (act === 'unwatch') unwatch(s);
  else if (act === 'config') openConfig(s, this);
});
$('#btn-watch-selected').on('click', function () {
  var list = Object.keys(state.selected).map(findSwitch).filter(function (s) { return s && !watchedEntryFor(s); });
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
