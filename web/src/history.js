// ---------------------------------------------------------------------------
// History: what the server's history keeps (GET /history/TABLE), filtered by
// switch, time range and text, and a reachability timeline of each watched
// switch over the last 24 hours and 7 days, drawn from its events.
// ---------------------------------------------------------------------------
var HISTORY_COLUMNS = CONTRACT.history;
// next: the query of the next, older page ('before=ID'), empty at the last.
var historyView = { table: 'traps', rows: [], error: '', next: '', params: null };
var HISTORY_PAGE_ROWS = 1000;
var TIMELINES_SHOWN = 20;
// Columns whose values may be long (hashes, labels, free text): they wrap
// anywhere; the others (times, addresses, numbers) stay on one line.
var LONG_COLUMNS = { sha256: 1, started_by: 1, image: 1, result: 1, text: 1, client: 1, user: 1, macs: 1, old: 1, 'new': 1, location: 1, name: 1 };

// ISO 8601 (UTC) from the server, shown in this computer's local time.
function localTimeText(iso) {
  if (!iso) return '';
  var d = new Date(iso);
  if (isNaN(d.getTime())) return iso;
  function two(n) { return (n < 10 ? '0' : '') + n; }
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' +
    two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
}

function durationText(ms) {
  if (ms === null || ms === undefined) return '';
  var s = Math.round(ms / 1000);
  if (s < 120) return s + ' s';
  if (s < 7200) return Math.round(s / 60) + ' min';
  return (s / 3600).toFixed(1) + ' h';
}

// The MAC of a watched entry in the history's form (02:00:00:00:00:01).
function historyMac(mac) { return String(mac || '').replace(/-/g, ':').toLowerCase(); }

function historyQuery(params) {
  var q = [];
  Object.keys(params).forEach(function (k) {
    if (params[k] !== '' && params[k] !== undefined && params[k] !== null)
      q.push(encodeURIComponent(k) + '=' + encodeURIComponent(params[k]));
  });
  return q.length ? '?' + q.join('&') : '';
}

// One page: its rows and the cursor of the next one (the server's
// X-History-Next, "before=ID"), empty when no rows follow.
function fetchHistoryPage(table, params, next) {
  return new Promise(function (resolve, reject) {
    var q = historyQuery(params);
    if (next) q += (q ? '&' : '?') + next;
    $.ajax({ url: '/history/' + table + q, method: 'GET', dataType: 'json', timeout: 15000, cache: false })
      .done(function (rows, status, xhr) { resolve({ rows: rows || [], next: xhr.getResponseHeader('X-History-Next') || '' }); })
      .fail(function (xhr) {
        var why = (xhr.responseJSON && xhr.responseJSON.error) || ('HTTP ' + xhr.status);
        reject(new Error(why));
      });
  });
}

// Pages followed until max rows (or the last page).
function fetchHistory(table, params, max) {
  var rows = [];
  function more(next) {
    var ask = Object.assign({}, params, { limit: Math.min(HISTORY_PAGE_ROWS, max - rows.length) });
    return fetchHistoryPage(table, ask, next).then(function (page) {
      rows = rows.concat(page.rows);
      return page.next && page.rows.length && rows.length < max ? more(page.next) : rows;
    });
  }
  return more('');
}

// datetime-local values are local time; the server takes seconds since 1970.
function inputSeconds(id) {
  var v = $(id).val();
  if (!v) return '';
  var d = new Date(v);
  return isNaN(d.getTime()) ? '' : String(d.getTime() / 1000);
}

function loadHistory() {
  historyView.table = $('#hist-table').val();
  var mac = $('#hist-mac').val().trim();
  var params = { since: inputSeconds('#hist-since'), until: inputSeconds('#hist-until'), mac: mac, limit: HISTORY_PAGE_ROWS };
  historyView.params = params;
  $('#hist-summary').text('Loading…');
  return fetchHistoryPage(historyView.table, params, '').then(function (page) {
    historyView.rows = page.rows; historyView.next = page.next; historyView.error = '';
    renderHistory();
  }, function (e) {
    historyView.rows = []; historyView.next = ''; historyView.error = e.message;
    renderHistory();
  });
}

// The next, older page after those shown.
function loadOlderHistory() {
  var table = historyView.table, params = historyView.params;
  if (!historyView.next || !params) return Promise.resolve();
  return fetchHistoryPage(table, params, historyView.next).then(function (page) {
    if (table !== historyView.table || params !== historyView.params) return;
    historyView.rows = historyView.rows.concat(page.rows); historyView.next = page.next;
    renderHistory();
  }, function (e) {
    historyView.error = e.message;
    renderHistory();
  });
}

function historyCell(row, col) {
  var v = row[col];
  if (col === 'time' || col === 'start' || col === 'end') return localTimeText(v);
  if (col === 'outage_ms' || col === 'detection_ms') return durationText(v);
  return v === null || v === undefined ? '' : String(v);
}

function renderHistory() {
  var cols = HISTORY_COLUMNS[historyView.table] || [];
  var head = $('#hist-table-view thead').empty(), body = $('#hist-table-view tbody').empty();
  var tr = $('<tr>');
  cols.forEach(function (c) { tr.append($('<th scope="col">').text(c)); });
  head.append(tr);
  var needle = $('#hist-text').val().trim().toLowerCase();
  var shown = historyView.rows.filter(function (r) {
    if (!needle) return true;
    return cols.some(function (c) { return historyCell(r, c).toLowerCase().indexOf(needle) >= 0; });
  });
  shown.forEach(function (r) {
    var line = $('<tr>');
    if (r.kind === 'unreachable' || (r.result && r.result !== 'ok' && r.result !== 'succeeded')) line.addClass('bad');
    cols.forEach(function (c) { line.append($('<td>').toggleClass('long', !!LONG_COLUMNS[c]).text(historyCell(r, c))); });
    body.append(line);
  });
  $('#hist-summary').text(historyView.error ? 'The history cannot be read: ' + historyView.error
    : shown.length + ' of ' + historyView.rows.length + ' rows' + (historyView.next ? ' (the newest ' + historyView.rows.length + ')' : ''));
  var older = $('#hist-older');
  if (!older.length) {
    older = $('<button type="button" id="hist-older">').text('Older rows').on('click', function () { loadOlderHistory(); });
    $('#hist-table-view').after(older);
  }
  older.toggle(!!historyView.next);
}

// When a reachability event's state began: an outage at the switch's last
// answer before it (its detection delay before the row's time), its end at
// the first answer after it (the row's time).
function eventStart(e) {
  var t = new Date(e.time).getTime();
  return e.kind === 'unreachable' && e.detection_ms ? t - e.detection_ms : t;
}

// Up and down spans of one switch over [from, to] from its events (newest
// first); before its first event in range it was in the opposite state of
// that event, and up when it has none. A down span carries its detection delay.
function reachabilitySpans(events, from, to) {
  var asc = events.slice().reverse(), spans = [];
  var up = asc.length ? asc[0].kind !== 'reachable' : true, at = from, detection = null;
  asc.forEach(function (e) {
    var t = eventStart(e);
    if (t < from) { up = e.kind === 'reachable'; detection = e.detection_ms; return; }
    if (t > to) return;
    spans.push({ from: at, to: t, up: up, detection: up ? null : detection });
    at = t; up = e.kind === 'reachable'; detection = e.detection_ms;
  });
  spans.push({ from: at, to: to, up: up, detection: up ? null : detection });
  return spans.filter(function (s) { return s.to > s.from; });
}

var SVG_NS = 'http://www.w3.org/2000/svg';
function svgEl(name, attrs) {
  var el = document.createElementNS(SVG_NS, name);
  Object.keys(attrs).forEach(function (k) { el.setAttribute(k, attrs[k]); });
  return el;
}

// One bar: green while reachable, red while not, with a tick per quarter.
function timelineSvg(spans, from, to, label) {
  var W = 600, H = 22, svg = svgEl('svg', { viewBox: '0 0 ' + W + ' ' + (H + 14), width: '100%', role: 'img',
    'aria-label': label, 'class': 'timeline' });
  var down = 0;
  // Outages drawn last and at least 3 units wide: a minute away stays visible on a week's bar.
  spans.filter(function (s) { return s.up; }).concat(spans.filter(function (s) { return !s.up; })).forEach(function (s) {
    var x = (s.from - from) / (to - from) * W, w = Math.max(s.up ? 1 : 3, (s.to - s.from) / (to - from) * W);
    if (!s.up) x = Math.min(x, W - w);
    var rect = svgEl('rect', { x: x.toFixed(2), y: 0, width: w.toFixed(2), height: H, fill: s.up ? '#2e9d57' : '#d64545' });
    var title = svgEl('title', {});
    title.textContent = (s.up ? 'reachable ' : 'unreachable ') + localTimeText(new Date(s.from).toISOString()) +
      ' – ' + localTimeText(new Date(s.to).toISOString()) +
      (!s.up && s.detection ? ' (declared unreachable after ' + durationText(s.detection) + ')' : '');
    rect.appendChild(title);
    svg.appendChild(rect);
    if (!s.up) down += s.to - s.from;
  });
  for (var i = 0; i <= 4; i++) {
    var x = i * W / 4, t = new Date(from + (to - from) * i / 4);
    svg.appendChild(svgEl('line', { x1: x, y1: H, x2: x, y2: H + 3, stroke: 'currentColor' }));
    var txt = svgEl('text', { x: Math.min(Math.max(x, 20), W - 20), y: H + 13, 'font-size': 10, 'text-anchor': 'middle',
      fill: 'currentColor' });
    txt.textContent = to - from > 86400000 * 2 ? (t.getMonth() + 1) + '/' + t.getDate() :
      (t.getHours() < 10 ? '0' : '') + t.getHours() + ':' + (t.getMinutes() < 10 ? '0' : '') + t.getMinutes();
    svg.appendChild(txt);
  }
  return { svg: svg, down: down };
}

function loadTimelines() {
  var box = $('#hist-timelines').empty();
  var watched = state.watched.filter(function (w) { return w.sw && w.sw.macAddr; });
  if (!watched.length) { box.append($('<p class="hint">').text('No switch is watched.')); return Promise.resolve(); }
  // One request a switch: at a big site only the switch asked for, or the first few.
  var mac = historyMac($('#hist-mac').val().trim()), count = watched.length;
  if (mac) watched = watched.filter(function (w) { return historyMac(w.sw.macAddr) === mac; });
  watched = watched.slice(0, TIMELINES_SHOWN);
  if (count > watched.length) {
    box.append($('<p class="hint">').text('Timelines of ' + watched.length + ' of the ' + count +
      ' watched switches; give a switch\'s MAC above to see its own.'));
  }
  var now = Date.now(), week = now - 7 * 86400000, day = now - 86400000;
  return Promise.all(watched.map(function (w) {
    var mac = historyMac(w.sw.macAddr);
    return fetchHistory('events', { mac: mac, since: String(week / 1000 - 86400 * 30) }, 5000)
      .then(function (events) { return { w: w, mac: mac, events: events }; }, function () { return { w: w, mac: mac, events: null }; });
  })).then(function (all) {
    all.forEach(function (a) {
      var fig = $('<figure class="timeline-row">').attr('data-mac', a.mac);
      fig.append($('<figcaption>').text((a.w.sw.systemName || '') + ' ' + a.w.sw.agentIpAddr + ' (' + a.mac + ')'));
      if (!a.events) { fig.append($('<p class="hint">').text('No history.')); box.append(fig); return; }
      [['last 24 hours', day], ['last 7 days', week]].forEach(function (p) {
        var t = timelineSvg(reachabilitySpans(a.events, p[1], now), p[1], now, a.mac + ' ' + p[0]);
        fig.append($('<div class="timeline-label">').text(p[0] + (t.down ? ': unreachable for ' + durationText(t.down) : ': always reachable')));
        fig.append(t.svg);
      });
      box.append(fig);
    });
  });
}

function refreshHistoryTab() { return Promise.all([loadHistory(), loadTimelines()]); }

$('#hist-form').on('submit', function (ev) { ev.preventDefault(); refreshHistoryTab(); });
$('#hist-table').on('change', function () { loadHistory(); });
$('#hist-text').on('input', function () { renderHistory(); });
