// ---------------------------------------------------------------------------
// Live state: the server's own truth (GET /state) read on opening and on each
// event of its stream (GET /events), so that every page shows the same upgrade
// list, engine state and results, whoever made them. Traps and configuration
// results come from the server's feeds (GET /traps, GET /operations), which
// hand nothing out: other pages and the CLI get them too.
// ---------------------------------------------------------------------------
var live = {
  enabled: false,     // the page follows the stream (and does not poll the lists that empty)
  connected: false,
  source: null,
  lastOp: 0, lastTrap: 0,
  claimed: {},        // feed entries already matched to an operation of this page
  clients: [],
  // Counts the engine's news (an engine event, this page's own start answer):
  // a /state answer asked for before the latest news is older than it, and
  // its engine part is dropped (a start answered meanwhile stays "running").
  engineNews: 0,
  // Counted up by every upgrade event and every change this page made to
  // the upgrade list: a /state answer asked for before the latest of them
  // is older than what the page shows, and must not overwrite it.
  upgradeNews: 0
};

function getJson(url) {
  return new Promise(function (resolve, reject) {
    $.ajax({ url: url, method: 'GET', dataType: 'json', timeout: 10000, cache: false,
             headers: { 'X-Vanta-Client': PAGE_CLIENT } })
      .then(resolve, function (xhr, status) {
        reject(new SoapError(xhr.status ? 'http' : 'network',
          xhr.status ? 'HTTP error ' + xhr.status + ' from ' + url : 'The server cannot be reached (' + url + ')'));
      });
  });
}

// A server of an older kind has no such JSON page: its answer is not JSON, or
// 404 (405, 501): the caller asks by SOAP from then on.
function fromOlderServer(e) {
  return e.kind === 'http' && /HTTP error (200|404|405|501)\b/.test(e.message);
}

// A requester label is the client's own label, then the user and the peer.
function isMine(sender) {
  return typeof sender === 'string' && (sender === PAGE_CLIENT || sender.indexOf(PAGE_CLIENT + ' ') === 0);
}
function whoText(label) { return isMine(label) ? 'this page' : label; }

// ---- engine
function applyEngine(e) {
  if (!e || !e.state || state.engine === 'ended') return;
  if (e.state === 'running') {
    // Started by the server itself (autostart), and the watched list it read back.
    var text = 'Engine: running' + (e.startedBy === 'server' ? ', started by the server' : '') +
      (e.restoredAt ? '; watched list restored ' + e.restoredAt + ' (' + e.restoredCount + ')' : '');
    var was = state.engine;
    if (state.engine !== 'running' || state.engineText !== text) { state.engineText = text; setEngine('running', text); setBanner(''); }
    // Started again (by another client, or after the connection came back):
    // the lists catch up and the watched list is polled again.
    if (was !== 'running' && was !== 'starting') {
      refreshWatched().catch(function () {}).then(loadSwitches);
      schedule('watched', 1000, pollWatched);
    }
  } else if (e.state === 'ending') {
    ended();
  } else {
    setEngine('failed', e.state === 'not started' ? 'Engine: not started' : 'Engine: not running');
    setBanner('The engine is not running: ' + (e.why || e.state) + '. Start it from the Server view.');
  }
}

// ---- upgrade
function applyUpgrade(up) {
  if (!up || !up.switches) return;
  var now = Date.now();
  state.upgrade.queued = [];
  state.upgrade.status = {};
  up.switches.forEach(function (s) {
    if (state.upgrade.queued.indexOf(s.macAddr) < 0) state.upgrade.queued.push(s.macAddr);
    state.upgrade.status[s.macAddr] = {
      isupgrading: s.active ? 1 : 0, state: s.state, size: s.fileSize, sent: s.transmitted, failed: s.failedCode,
      rebootSeconds: s.rebootSeconds, rebootLeft: s.rebootLeftSeconds, seenAt: now,
      fwBefore: s.fwBefore || '', fwUnchanged: !!s.fwUnchanged,
      info: s.fwAfter !== undefined ? { fwVersion: s.fwAfter } : null
    };
  });
  var unfinished = up.switches.filter(function (s) { return s.state !== 9 && s.state !== 10; });
  state.upgrade.running = up.running > 0 || (!!up.startedBy && unfinished.length > 0);
  state.upgrade.fileSet = !!(up.firmware && up.firmware.path && up.firmware.size > 0);
  state.upgrade.owner = { owner: up.owner || '', startedBy: up.startedBy || '', startedAt: up.startedAt || '',
                          setBy: up.firmwareSetBy || '', endedBy: up.lastEndedBy || '', endedWhy: up.lastEndedWhy || '',
                          firmware: up.firmware || {}, writing: !!up.writing, unfinished: unfinished.length,
                          listed: up.switches.length };
  var own = state.upgrade.owner, text = '';
  if (up.switches.length) {
    text = up.switches.length + ' switch(es) in the server\'s upgrade list';
    if (own.firmware.path) text += ', image ' + own.firmware.path.replace(/^.*\//, '') + ' (' + own.firmware.size + ' bytes)';
    text += own.startedBy ? '; started by ' + whoText(own.startedBy) + ' at ' + own.startedAt
      : own.setBy ? '; set up by ' + whoText(own.setBy) : '';
    if (own.owner && own.owner !== own.startedBy && own.owner !== own.setBy) text += '; its owner is ' + whoText(own.owner);
    text += '.';
  } else if (own.endedBy) {
    text = 'No upgrade. The last one was ended by ' + whoText(own.endedBy) + (own.endedWhy ? ' (' + own.endedWhy + ')' : '') + '.';
  }
  $('#upg-owner').text(text);
  var running = unfinished.filter(function (s) { return s.active; }).map(function (s) { return s.macAddr; });
  $('#upg-now').text(running.length > 1 ? 'Now upgrading ' + running.length + ' switches: ' + running.join(', ')
    : running.length ? 'Now upgrading ' + running[0] : '');
  renderUpgrade();
  rebootTicker();
  // The end of an upgrade this page saw running, whoever started it.
  if (live.upgradeActive && up.switches.length && !unfinished.length) {
    var ok = up.switches.filter(function (s) { return s.state === 9; }).length;
    var unchanged = up.switches.filter(function (s) { return s.fwUnchanged; }).length;
    var msg = 'Upgrade finished: ' + ok + ' of ' + up.switches.length + ' succeeded.' +
      (unchanged ? ' ' + unchanged + ' of them still report the old firmware version.' : '');
    showResult('#upg-result', msg, ok === up.switches.length && !unchanged ? 'ok' : 'error');
    say(msg, ok === up.switches.length ? 'ok' : 'error');
  }
  live.upgradeActive = !!up.startedBy && unfinished.length > 0;
}

// The reboot countdown moves on between events.
function rebootTicker() {
  var rebooting = state.upgrade.queued.some(function (m) { var st = state.upgrade.status[m]; return st && st.state === 6; });
  clearTimeout(timers.reboot);
  if (rebooting) timers.reboot = setTimeout(function () { renderUpgrade(); rebootTicker(); }, 1000);
}
function rebootLeftNow(st) {
  if (st.rebootLeft === undefined) return null;
  return Math.max(0, Math.round(st.rebootLeft - (Date.now() - st.seenAt) / 1000));
}

// What runs and who started it, for a confirmation before it is cut off.
function upgradeRunsText() {
  var own = state.upgrade.owner || {}, lines = [];
  state.upgrade.queued.forEach(function (m) {
    var st = state.upgrade.status[m];
    if (st && st.state !== 9 && st.state !== 10) lines.push('  ' + m + ': ' + (UPGRADE_STATES[st.state] || ['state ' + st.state])[0]);
  });
  if (!lines.length) return '';
  var who = own.startedBy ? whoText(own.startedBy) + ' at ' + own.startedAt
    : own.setBy ? whoText(own.setBy) + ' (not started yet)' : 'another client';
  return 'An upgrade started by ' + who + ' has ' + lines.length + ' switch(es) still to go:\n' + lines.join('\n');
}

// ---- clients
function applyClients(c) {
  if (!c) return;
  live.clients = c.streams || [];
  var others = live.clients.filter(function (x) { return x.client !== PAGE_CLIENT; });
  $('#clients').text(others.length ? others.length + ' other client' + (others.length === 1 ? '' : 's') + ' connected' : '')
    .attr('title', others.map(function (x) { return (x.client || 'a client') + ' from ' + x.peer + ' since ' + x.since; }).join('\n'));
}

// ---- whether what is changed here outlives a restart of the server
function applyStorage(s) {
  state.storage = s || null;
  var text = '';
  if (s && s.state === 'read-only') text = 'Changes are refused: the server can only read its state (' + s.why + ').';
  else if (s && !s.kept) text = 'Changes are not kept across a restart of the server: ' + s.why + '.';
  $('#storage-banner').text(text).toggleClass('show', !!text);
}
// Said after a change that lives in memory only.
function notKeptNote() {
  var s = state.storage;
  return s && !s.kept && s.state !== 'read-only' ? ' It will not survive a restart of the server (' + s.why + ').' : '';
}

function loadServerState() {
  var news = live.engineNews, upgradeNews = live.upgradeNews;
  return getJson('/state').then(function (st) {
    if (news === live.engineNews) applyEngine(st.engine);
    if (upgradeNews === live.upgradeNews) applyUpgrade(st.upgrade);
    // The watched count: the watched list is read in one request, not found by trying.
    if (st.switches && typeof st.switches.watched === 'number') state.watchedCount = st.switches.watched;
    applyClients(st.clients);
    applyStorage(st.storage);
    if (st.adapters && JSON.stringify(st.adapters) !== JSON.stringify(state.adapters || [])) {
      state.adapters = st.adapters;
      lanVersion++;
      renderSwitches();
    }
    if (st.feeds && !live.lastOp) live.lastOp = st.feeds.lastOperation || 0;
    return st;
  }, function (e) { say('Server state: ' + errText(e), 'error'); });
}

// ---- traps from the feed
function addTraps(list, announce) {
  var got = [];
  list.forEach(function (t) {
    if (t.seq <= live.lastTrap) return;
    live.lastTrap = t.seq;
    got.push({ time: t.time || '', ip: t.ip || '', text: t.string || '', location: t.location || '', seq: t.seq });
  });
  if (!got.length) return;
  for (var i = 0; i < got.length; i++) state.traps.unshift(got[i]);
  if (state.traps.length > 2000) state.traps.length = 2000;
  if ($('#tab-traps').attr('aria-selected') !== 'true') state.newTraps += got.length;
  if (announce) say(got.length === 1 ? 'Trap from ' + got[0].ip + ': ' + got[0].text : got.length + ' traps received.');
  renderTraps();
}
function loadTrapFeed(announce) {
  return getJson('/traps?after=' + live.lastTrap).then(function (r) {
    addTraps(r.traps || [], announce);
    if (r.traps && r.traps.length && live.lastTrap < r.last) return loadTrapFeed(announce);
  }, function () {});
}

// ---- configuration results from the feed
function applyOperations(list) {
  var changed = false;
  list.forEach(function (d) {
    if (d.seq > live.lastOp) live.lastOp = d.seq;
    if (!isMine(d.sender) || live.claimed[d.seq]) return;
    var mac = d.macAddr || (d.agentInfo && d.agentInfo.macAddr);
    // The oldest waiting operation of that switch sent before this result.
    for (var i = state.ops.length - 1; i >= 0; i--) {
      var op = state.ops[i];
      if (op.result === null && op.mac === mac && op.operate === d.operate && !(op.after >= d.seq)) {
        op.result = d.result; changed = true; live.claimed[d.seq] = true;
        var o = opOutcome(op);
        say(OPERATE_NAMES[op.operate] + ' on ' + op.title + ': ' + o.text + '.', o.kind);
        if (state.configFor && state.configFor.macAddr === op.mac) showResult('#config-result', OPERATE_NAMES[op.operate] + ': ' + o.text + '.', o.kind);
        break;
      }
    }
  });
  if (changed) {
    renderOps();
    // With the switch list's own events the changed row comes by itself.
    refreshWatched().catch(function () {}).then(function () { if (swFeed.available !== true) return loadSwitches(); });
  }
}
function loadOperationFeed(after) {
  return getJson('/operations?after=' + (after === undefined ? live.lastOp : after)).then(function (r) { applyOperations(r.operations || []); }, function () {});
}

// ---- the stream
function openEvents() {
  if (!window.EventSource || live.source) return;
  live.enabled = true;
  var es = new EventSource('/events?client=' + encodeURIComponent(PAGE_CLIENT));
  live.source = es;
  var on = function (name, fn) {
    es.addEventListener(name, function (ev) {
      var data = {};
      try { data = JSON.parse(ev.data || '{}'); } catch (e) { data = {}; }
      fn(data);
    });
  };
  on('hello', function (h) {
    // Opened, or opened again after a break: the server replays what the page
    // missed (Last-Event-ID); the state and the feeds catch up the rest.
    var again = live.connected === false && live.everConnected;
    // Another run of the server (a restart): nothing the page holds is its.
    var restarted = !!(h.boot && live.boot && h.boot !== live.boot);
    if (h.boot) live.boot = h.boot;
    live.connected = true; live.everConnected = true;
    $('#live-state').text('Live').removeClass('bad').addClass('ok');
    if (again) say(restarted ? 'The server was restarted; the page reads its lists again.' : 'Connection to the server restored.', 'ok');
    if (restarted) {
      resetSwitchFeed();
      live.lastOp = 0;
      loadIntervals();
    }
    loadServerState(); loadTrapFeed(again); loadOperationFeed();
    if (again) refreshWatched().catch(function () {}).then(loadSwitches);
  });
  // The switch list changed on the server: the page asks for the changed rows.
  on('switches', function () { loadSwitches(); });
  on('trap', function (t) {
    if (t.seq === live.lastTrap + 1) addTraps([t], true); else if (t.seq > live.lastTrap) loadTrapFeed(true);
  });
  on('device_set', function (d) { applyOperations(d.operations || []); });
  on('upgrade', function (u) { live.upgradeNews++; applyUpgrade(u); });
  on('clients', function (list) { applyClients({ streams: Array.isArray(list) ? list : [] }); });
  on('engine', function (e) { live.engineNews++; applyEngine(e); });
  on('watched', function (w) {
    if (typeof w.count === 'number') state.watchedCount = w.count;
    // Switches taken off watch leave the views at once; the read that
    // follows brings the rest (names, reachability, additions).
    if (w.why === 'removed' && Array.isArray(w.macs) && w.macs.length) {
      var gone = {};
      w.macs.forEach(function (m) {
        gone[m] = 1;
        var s = swFeed.byKey[m];
        if (s) s._watched = false;
      });
      setWatched(state.watched.filter(function (e) { return !gone[e.sw.macAddr]; }), false);
    }
    refreshWatched().catch(function () {});
  });
  on('reset', function () { loadServerState(); loadTrapFeed(true); loadOperationFeed(); });
  on('app_exit', function () { es.close(); ended(); });
  es.onerror = function () {
    if (state.engine === 'ended') { es.close(); return; }
    if (!live.everConnected) {
      // No stream here at all: the page polls as it always did.
      es.close(); live.source = null; live.enabled = false;
      $('#live-state').text('Polling').removeClass('ok').addClass('bad');
      if (state.engine === 'running') schedule('traps', 500, pollTraps);
      return;
    }
    live.connected = false;
    $('#live-state').text('Reconnecting…').removeClass('ok').addClass('bad');
    // The engine's state is not known while the server does not answer.
    if (state.engine !== 'failed') setEngine('unknown', 'Engine: not known (no connection)');
  };
}
