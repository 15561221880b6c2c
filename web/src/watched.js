// ---------------------------------------------------------------------------
// Watched switches
// ---------------------------------------------------------------------------
function toWatched(r) {
  return asList(r.arrList).map(function (m) {
    return { sw: normSwitch(m.monitorInfo), isAlive: num(m.isAlive), recvFlag: num(m.recvFlag), time: m.time || '' };
  });
}

// The watched list as the server answered it, with maps to find an entry by
// MAC or address. Only what changed is drawn again: rows added or removed
// place the table anew, a switch that changed state redraws its own rows.
function setWatched(list, announce) {
  var before = {}, sigs = {}, structural = list.length !== state.watched.length, changed = [];
  state.watched.forEach(function (w) { before[switchKey(w.sw)] = w; });
  var by = { mac: {}, ip: {} };
  list.forEach(function (w, i) {
    var k = switchKey(w.sw), was = before[k];
    if (w.sw.macAddr) by.mac[w.sw.macAddr] = w;
    by.ip[w.sw.agentIpAddr] = w;
    var prev = state.watched[i];
    if (!was || !prev || switchKey(prev.sw) !== k) { structural = true; return; }
    if (watchedSig(was) !== watchedSig(w)) changed.push(w);
    if (announce && was.isAlive === 1 && !w.isAlive) say(switchTitle(w.sw) + ' (' + w.sw.agentIpAddr + ') stopped answering.', 'error');
    if (announce && was.isAlive === 0 && w.isAlive) say(switchTitle(w.sw) + ' (' + w.sw.agentIpAddr + ') answers again.', 'ok');
  });
  state.watched = list;
  state.watchedBy = by;
  if (structural) { renderWatched(); rebuildSwitches(); return; }
  changed.forEach(function (w) {
    if (watchedView) watchedView.redrawItem(w);
    var s = swFeed.byKey[switchKey(w.sw)];
    if (s && switchView) switchView.redrawItem(s);
  });
  if (changed.length) renderSwitchSummary();
  watchedTimes();
}
// A watched switch's new description from the switch list: its watched row
// shows it now (drawn again only when what it shows changed); its
// reachability still comes with the next read of the watched list.
function followWatched(s) {
  var by = state.watchedBy, w = by && s.macAddr && by.mac[s.macAddr];
  if (!w || watchedSig({ sw: s, isAlive: w.isAlive, recvFlag: w.recvFlag }) === watchedSig(w)) return;
  if (by.ip[w.sw.agentIpAddr] === w) delete by.ip[w.sw.agentIpAddr];
  w.sw = s;
  by.ip[s.agentIpAddr] = w;
  if (watchedView) watchedView.redrawItem(w);
}
function watchedSig(w) {
  var s = w.sw;
  return [s.systemName, s.agentIpAddr, s.macAddr, s.productName, w.isAlive, w.recvFlag].join('\u0001');
}

// GET /watched answers the list and its count in JSON (a thousand watched
// switches as an XML document cost the page tens of megabytes for each read);
// null from a server of an older kind, which is asked by SOAP from then on.
function readWatchedJson() {
  if (watchedRead.json === false) return Promise.resolve(null);
  return getJson('/watched').then(function (r) {
    if (!r || !Array.isArray(r.watched)) throw new SoapError('http', 'HTTP error 200 from /watched: not a watched list');
    watchedRead.json = true;
    state.watchedCount = r.watched.length;
    return r.watched.map(function (m) {
      return { sw: normJsonSwitch(m), isAlive: num(m.isAlive), recvFlag: num(m.recvFlag), time: m.time || '' };
    });
  }).then(null, function (e) {
    if (!fromOlderServer(e)) throw e;
    watchedRead.json = false;
    return null;
  });
}

function probeWatched() {
  return readWatchedJson().then(function (list) {
    if (list) setWatched(list, false);
    else return probeWatchedSoap();
  });
}

// GetMonitorStatus faults when asked for more entries than exist, so the count is
// found by doubling and then halving; the last list that was answered is kept.
function probeWatchedSoap() {
  var lastOk = { n: 0, list: [] };
  function tryN(n) {
    return soap('GetMonitorStatus', [['monitorNum', n]]).then(function (r) {
      lastOk = { n: n, list: toWatched(r) }; return true;
    }, function (e) { if (e.kind === 'fault') return false; throw e; });
  }
  function grow(n) {
    if (n > 4096) return Promise.resolve(4096);
    return tryN(n).then(function (ok) { return ok ? grow(n * 2) : n; });
  }
  function narrow(lo, hi) {  // lo answered, hi faulted
    if (hi - lo <= 1) return Promise.resolve();
    var mid = Math.floor((lo + hi) / 2);
    return tryN(mid).then(function (ok) { return ok ? narrow(mid, hi) : narrow(lo, mid); });
  }
  return grow(Math.max(1, state.watchedCount)).then(function (hi) {
    return narrow(lastOk.n, hi);
  }).then(function () {
    state.watchedCount = lastOk.n;
    setWatched(lastOk.list, false);
  });
}

// One read at a time, as for the switch list: events that come while one runs
// are answered by one more read after it.
// json: whether GET /watched answers (null: not asked yet).
var watchedRead = { loading: null, next: null, json: null };
function refreshWatched() {
  if (watchedRead.loading) {
    if (!watchedRead.next) watchedRead.next = watchedRead.loading.then(function () { watchedRead.next = null; return refreshWatched(); },
      function () { watchedRead.next = null; return refreshWatched(); });
    return watchedRead.next;
  }
  var p = readWatchedJson().then(function (list) {
    if (list) { setWatched(list, true); return; }
    if (!state.watchedCount) { setWatched([], true); return; }
    return soap('GetMonitorStatus', [['monitorNum', state.watchedCount]]).then(function (r) {
      setWatched(toWatched(r), true);
    }, function (e) {
      if (e.kind === 'fault') return probeWatchedSoap();
      throw e;
    });
  });
  watchedRead.loading = p;
  var done = function () { watchedRead.loading = null; };
  p.then(done, done);
  return p;
}

// With the event stream a change of reachability comes as a "watched" event;
// the poll then only refreshes the answered flags and times, and rarely: at a
// thousand watched switches one read is the page's largest piece of work.
var LIVE_POLL_MS = 60000;
function pollWatched() {
  if (state.engine !== 'running') return;
  var next = live.connected ? LIVE_POLL_MS : Math.min(10, Math.max(1, state.pollSeconds)) * 1000;
  return refreshWatched().then(function () {
    if (state.engine === 'running') setBanner('');
    schedule('watched', next, pollWatched);
  }, function (e) {
    if (e.kind === 'network') setBanner('The server does not answer at the moment; the page keeps trying.', true);
    schedule('watched', Math.max(next, 3000), pollWatched);
  });
}

var watchedView = null;
function renderWatched() {
  if (!watchedView) {
    watchedView = new VirtualRows($('#watched-table')[0], {
      cols: 7, draw: drawWatchedRow, key: function (w) { return switchKey(w.sw); }
    });
  }
  watchedView.setItems(state.watched, 'No switch is watched. Pick switches in the Switches view and press "Watch".');
  $('#count-watched').text(state.watched.length || '');
  watchedTimes();
}
// The time of the last poll changes at every poll: only the rows in sight show it.
function watchedTimes() {
  if (watchedView) {
    Object.keys(watchedView.shown).forEach(function (k) {
      var tr = watchedView.shown[k], w = state.watchedBy && (state.watchedBy.mac[tr.getAttribute('data-mac')] || state.watchedBy.ip[tr.getAttribute('data-ip')]);
      var td = tr.querySelector('td.when');
      if (w && td && td.textContent !== w.time) td.textContent = w.time;
    });
  }
  $('#watched-time').text(state.watched.length ? 'Refreshed at ' + nowText() : '');
}
function drawWatchedRow(w) {
  var s = w.sw, title = switchTitle(s);
  var tr = mk('tr');
  tr.setAttribute('data-ip', s.agentIpAddr); tr.setAttribute('data-key', switchKey(s)); tr.setAttribute('data-mac', s.macAddr);
  tr.appendChild(mk('td', 'name', s.systemName || '—'));
  tr.appendChild(mk('td', 'mono ip', s.agentIpAddr));
  tr.appendChild(mk('td', 'mono mac', s.macAddr || '—'));
  tr.appendChild(mk('td', null, s.productName));
  var td = mk('td');
  td.appendChild(aliveBadge(w)[0]);
  td.appendChild(document.createTextNode(' '));
  td.appendChild(w.recvFlag ? mk('span', 'badge info answered', 'Answered') : mk('span', 'badge muted answered', 'No answer yet'));
  tr.appendChild(td);
  tr.appendChild(mk('td', 'when', w.time));
  td = mk('td', 'actions');
  [['details', 'Details', 'Details of '], ['config', 'Configure', 'Configure '], ['unwatch', 'Unwatch', 'Stop watching ']].forEach(function (b) {
    var x = mk('button', 'small', b[1]);
    x.type = 'button'; x.setAttribute('data-act', b[0]); x.setAttribute('aria-label', b[2] + title);
    td.appendChild(x);
  });
  tr.appendChild(td);
  return tr;
}

$('#watched-table tbody').on('click', 'button[data-act]', function () {
  var ip = $(this).closest('tr').attr('data-ip'), w = null;
  state.watched.forEach(function (x) { if (x.sw.agentIpAddr === ip) w = x; });
  if (!w) return;
  var act = $(this).attr('data-act');
  if (act === 'details') showDetails(w.sw, this);
  else if (act === 'config') openConfig(w.sw, this);
  else if (act === 'unwatch') unwatch(w.sw);
});

// errorcode 3: the server's state database did not take the change; the
// cause is SQLite's or the folder's, as /state gives it.
function notStoredText() {
  var s = state.storage || {};
  var cause = s.state === 'read-only' ? s.why : s.lastError;
  return 'the server could not store the change' + (cause ? ' (' + cause + ')' : '') + '; the watched list is as it was.';
}

// Many switches go in one request (POST /watched) and come back as one
// event and one redraw; one switch, or a server without that request, goes
// by AddMonitorAgent.
function watchSwitches(list) {
  var many = list.length > 1 && swFeed.available !== false;
  return (many ? watchMany(list) : watchOneByOne(list)).then(function (added) {
    return refreshWatched().catch(probeWatched).then(loadSwitches).then(function () { return added; });
  });
}
function watchMany(list) {
  return new Promise(function (resolve, reject) {
    $.ajax({ url: '/watched', method: 'POST', dataType: 'json', timeout: 60000, processData: false,
             contentType: 'application/json', headers: { 'X-Vanta-Client': PAGE_CLIENT },
             data: JSON.stringify({ add: list.map(function (s) { return { macAddr: s.macAddr, ipAddr: s.agentIpAddr }; }) }) })
      .then(resolve, function (xhr) { reject(xhr); });
  }).then(function (r) {
    var added = (r.added || []).length, refused = r.refused || [];
    if (typeof r.count === 'number') state.watchedCount = r.count; else state.watchedCount += added;
    if (added) say('Watching ' + added + ' more switch' + (added === 1 ? '' : 'es') + '.' + notKeptNote(), 'ok');
    if (refused.length) {
      say('Not watched: ' + refused.slice(0, 5).map(function (x) { return x.macAddr + ' (' + x.why + ')'; }).join(', ') +
        (refused.length > 5 ? ' and ' + (refused.length - 5) + ' more.' : '.'), 'error');
    }
    return added;
  }, function (xhr) {
    if (xhr && (xhr.status === 404 || xhr.status === 405 || xhr.status === 501)) {
      swFeed.available = false;
      return watchOneByOne(list);
    }
    say('Could not watch the ' + list.length + ' switches: ' + (xhr && xhr.status ? 'HTTP error ' + xhr.status : 'the server cannot be reached') + '.', 'error');
    return 0;
  });
}
function watchOneByOne(list) {
  var chain = Promise.resolve(), added = 0;
  list.forEach(function (s) {
    chain = chain.then(function () {
      return soap('AddMonitorAgent', [['strIpAddress', s.agentIpAddr], ['strMacAddr', s.macAddr]]).then(function (r) {
        if (num(r.errorcode) === 3) {
          say('Could not watch ' + switchTitle(s) + ' (' + s.agentIpAddr + '): ' + notStoredText(), 'error');
          return;
        }
        added++; state.watchedCount++;
        say('Watching ' + switchTitle(s) + ' (' + s.agentIpAddr + ').' + notKeptNote(), 'ok');
      }, function (e) {
        say('Could not watch ' + switchTitle(s) + ' (' + s.agentIpAddr + '): ' +
          (e.kind === 'fault' ? 'a switch with this address is already watched.' : errText(e)), 'error');
      });
    });
  });
  return chain.then(function () { return added; });
}

function unwatch(s) {
  return soap('DelMonitorAgent', [['strIpAddress', s.agentIpAddr]]).then(function (r) {
    if (num(r.errorcode) === 3) {
      say('Could not stop watching ' + switchTitle(s) + ' (' + s.agentIpAddr + '): ' + notStoredText(), 'error');
      return;
    }
    if (state.watchedCount > 0) state.watchedCount--;
    say('Stopped watching ' + switchTitle(s) + ' (' + s.agentIpAddr + ').' + notKeptNote(), 'ok');
  }, function (e) { say('Unwatch: ' + errText(e), 'error'); })
  .then(function () { return refreshWatched().catch(probeWatched); })
  .then(loadSwitches);
}

$('#form-watch-addr').on('submit', function (ev) {
  ev.preventDefault();
  var ip = $('#watch-ip').val().trim(), mac = $('#watch-mac').val().trim().toUpperCase();
  watchSwitches([{ agentIpAddr: ip, macAddr: mac, systemName: '' }]).then(function (n) {
    if (n) { $('#watch-ip, #watch-mac').val(''); }
  });
});

$('#form-interval').on('submit', function (ev) {
  ev.preventDefault();
  var v = num($('#poll-interval').val());
  if (v < 0 || v > 9999) { say('The polling interval must be between 0 and 9999 seconds.', 'error'); return; }
  soap('SetRefreshTime', [['monitorPollingInterval', v]]).then(function () {
    state.pollSeconds = v;
    say('Polling interval set to ' + v + ' s.', 'ok');
    schedule('watched', 200, pollWatched);
  }, function (e) { say('Polling interval: ' + errText(e), 'error'); });
});
$('#btn-refresh-watched').on('click', function () {
  probeWatched().then(loadSwitches).catch(function (e) { say(errText(e), 'error'); });
});

// ---------------------------------------------------------------------------
// Traps: GetTrapList empties the server's list, so the page keeps them.
// ---------------------------------------------------------------------------
function pollTraps() {
  // With the event stream traps come from the server's feed, which keeps them
  // for every client; GetTrapList would take them from the others.
  if (state.engine !== 'running' || live.enabled) return;
  return soap('GetTrapList', userParams()).then(function (r) {
    var got = asList(r.arrList).map(function (t) {
      return { time: t.time || '', ip: t.ip || '', text: t.string || '', location: t.location || '' };
    });
    if (got.length) {
      // Arrival order from the server; newest first on the page.
      for (var i = 0; i < got.length; i++) state.traps.unshift(got[i]);
      if (state.traps.length > 2000) state.traps.length = 2000;
      if ($('#tab-traps').attr('aria-selected') !== 'true') state.newTraps += got.length;
      say(got.length === 1 ? 'Trap from ' + got[0].ip + ': ' + got[0].text : got.length + ' traps received.');
      renderTraps();
    }
    schedule('traps', 2000, pollTraps);
  }, function () { schedule('traps', 4000, pollTraps); });
}
function switchNameByIp(ip) {
  var w = state.watchedBy && state.watchedBy.ip[ip], s = w ? w.sw : swFeed.byIp[ip];
  return s ? switchTitle(s) : '';
}
function renderTraps() {
  var tb = $('#trap-table tbody').empty();
  if (!state.traps.length) tb.append($('<tr>').append($('<td colspan="5" class="empty">').text('No traps received.')));
  state.traps.slice(0, 500).forEach(function (t) {
    tb.append($('<tr>').append($('<td>').text(t.time), $('<td class="mono">').text(t.ip),
      $('<td>').text(switchNameByIp(t.ip)), $('<td>').text(t.location), $('<td class="event">').text(t.text)));
  });
  $('#trap-summary').text(state.traps.length ? state.traps.length + ' trap' + (state.traps.length === 1 ? '' : 's') + ' kept' +
    (state.traps.length > 500 ? ' (the newest 500 shown).' : '.') : 'No traps received.');
  renderTrapCount();
}
function renderTrapCount() { $('#count-traps').text(state.newTraps || ''); }
$('#btn-traps-clear').on('click', function () { state.traps = []; state.newTraps = 0; renderTraps(); });
$('#btn-traps-rearm').on('click', function () {
  soap('SetTrapHwnd', userParams()).then(function () { say('Trap reception armed.', 'ok'); },
    function (e) { say('Trap reception: ' + errText(e), 'error'); });
});
