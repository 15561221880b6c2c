// ---------------------------------------------------------------------------
// Watched switches
// ---------------------------------------------------------------------------
function toWatched(r) {
  return asList(r.arrList).map(function (m) {
    return { sw: normSwitch(m.monitorInfo), isAlive: num(m.isAlive), recvFlag: num(m.recvFlag), time: m.time || '' };
  });
}

// GetMonitorStatus faults when asked for more entries than exist, so the count is
// found by doubling and then halving; the last list that was answered is kept.
function probeWatched() {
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
    state.watched = lastOk.list;
    renderWatched();
  });
}

function refreshWatched() {
  if (!state.watchedCount) { state.watched = []; renderWatched(); return Promise.resolve(); }
  return soap('GetMonitorStatus', [['monitorNum', state.watchedCount]]).then(function (r) {
    var before = {};
    state.watched.forEach(function (w) { before[w.sw.agentIpAddr] = w.isAlive; });
    state.watched = toWatched(r);
    state.watched.forEach(function (w) {
      var was = before[w.sw.agentIpAddr];
      if (was === 1 && !w.isAlive) say(switchTitle(w.sw) + ' (' + w.sw.agentIpAddr + ') stopped answering.', 'error');
      if (was === 0 && w.isAlive) say(switchTitle(w.sw) + ' (' + w.sw.agentIpAddr + ') answers again.', 'ok');
    });
    renderWatched();
  }, function (e) {
    if (e.kind === 'fault') return probeWatched();
    throw e;
  });
}

function pollWatched() {
  if (state.engine !== 'running') return;
  var next = Math.min(10, Math.max(1, state.pollSeconds)) * 1000;
  return refreshWatched().then(function () {
    if (state.engine === 'running') setBanner('');
    schedule('watched', next, pollWatched);
  }, function (e) {
    if (e.kind === 'network') setBanner('The server does not answer at the moment; the page keeps trying.', true);
    schedule('watched', Math.max(next, 3000), pollWatched);
  });
}

// Polls come every second or so: re-draw only when something other than the time changed.
var watchedSig = null;
function renderWatched() {
  var sig = JSON.stringify(state.watched.map(function (w) { return [w.sw, w.isAlive, w.recvFlag]; }));
  if (sig === watchedSig) {
    state.watched.forEach(function (w, i) { $('#watched-table tbody tr').eq(i).children('td.when').text(w.time); });
    $('#watched-time').text(state.watched.length ? 'Refreshed at ' + nowText() : '');
    return;
  }
  watchedSig = sig;
  keepFocus('#watched-table', drawWatched);
  renderSwitches();
}
function drawWatched() {
  var tb = $('#watched-table tbody').empty();
  if (!state.watched.length) {
    tb.append($('<tr>').append($('<td colspan="7" class="empty">').text('No switch is watched. Pick switches in the Switches view and press "Watch".')));
  }
  state.watched.forEach(function (w) {
    var s = w.sw, title = switchTitle(s);
    var tr = $('<tr>').attr('data-ip', s.agentIpAddr).attr('data-key', switchKey(s)).attr('data-mac', s.macAddr);
    tr.append($('<td class="name">').text(s.systemName || '—'));
    tr.append($('<td class="mono ip">').text(s.agentIpAddr));
    tr.append($('<td class="mono mac">').text(s.macAddr || '—'));
    tr.append($('<td>').text(s.productName));
    tr.append($('<td>').append(aliveBadge(w), ' ',
      w.recvFlag ? $('<span class="badge info answered">').text('Answered') : $('<span class="badge muted answered">').text('No answer yet')));
    tr.append($('<td class="when">').text(w.time));
    var act = $('<td class="actions">');
    act.append($('<button type="button" class="small" data-act="details">').text('Details').attr('aria-label', 'Details of ' + title));
    act.append($('<button type="button" class="small" data-act="config">').text('Configure').attr('aria-label', 'Configure ' + title));
    act.append($('<button type="button" class="small" data-act="unwatch">').text('Unwatch').attr('aria-label', 'Stop watching ' + title));
    tb.append(tr.append(act));
  });
  $('#count-watched').text(state.watched.length || '');
  $('#watched-time').text(state.watched.length ? 'Refreshed at ' + nowText() : '');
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

function watchSwitches(list) {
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
  return chain.then(function () { return refreshWatched().catch(probeWatched); })
    .then(loadSwitches).then(function () { return added; });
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
  var all = state.watched.map(function (w) { return w.sw; }).concat(state.switches);
  for (var i = 0; i < all.length; i++) if (all[i].agentIpAddr === ip) return switchTitle(all[i]);
  return '';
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
