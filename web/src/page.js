// ---------------------------------------------------------------------------
// Page state
// ---------------------------------------------------------------------------
var state = {
  engine: 'starting',   // starting, running, failed, ended, unreachable, unknown (the stream broke)
  switches: [],         // from GetSwitchInfoList: watched first, then discovered
  watched: [],          // MonitorInfo entries {sw, isAlive, recvFlag, time}
  watchedBy: { mac: {}, ip: {} },   // the same entries by MAC and by address
  watchedCount: 0,      // how many entries the server's watched list holds (GetMonitorStatus faults beyond)
  pollSeconds: 15,
  traps: [], newTraps: 0,
  sortKey: null, sortDir: 1, filter: '', selected: {},
  ops: [],              // configuration operations sent from this page
  upgrade: { queued: [], status: {}, running: false, fileSet: false },
  configFor: null, discovering: false
};
var timers = {};

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------
function nowText() { var d = new Date(); return d.toLocaleTimeString(); }
function say(text, kind) {
  var li = $('<li>').addClass(kind || '');
  li.append($('<time>').text(nowText()), document.createTextNode(text));
  $('#messages').prepend(li);
  // The latest line stays in sight beside the tabs when the activity column sits below.
  $('#last-msg').removeClass('ok error').addClass(kind || '').text(text).attr('title', text);
  $('#messages li').slice(12).remove();
}
function showResult(sel, text, kind) {
  $(sel).removeClass('ok error').addClass(kind || '').text(text);
}
function setBanner(text, warn) {
  var b = $('#banner');
  if (!text) { b.removeClass('show warn').text(''); return; }
  b.text(text).addClass('show').toggleClass('warn', !!warn);
}
function setEngine(st, text) {
  state.engine = st;
  // Grey while starting or not known (no connection), red when it is known not to run.
  $('#engine-state').removeClass('ok bad').addClass(st === 'running' ? 'ok' : (st === 'starting' || st === 'unknown' ? '' : 'bad')).text(text);
  var off = st !== 'running';
  $('#btn-discover, #btn-upg-start, #btn-upg-queue, #btn-fw-set, #form-interval button, #form-watch-addr button, #btn-traps-rearm')
    .prop('disabled', off);
  $('#btn-engine-retry').prop('disabled', st === 'running' || st === 'ended');
}

// ---------------------------------------------------------------------------
// Tabs (arrow keys move between them, as for any tab list)
// ---------------------------------------------------------------------------
function selectTab(tab, focus) {
  var $tabs = $('[role=tab]');
  $tabs.attr('aria-selected', 'false').attr('tabindex', '-1');
  $(tab).attr('aria-selected', 'true').removeAttr('tabindex');
  $('[role=tabpanel]').attr('hidden', true);
  $('#' + $(tab).attr('aria-controls')).removeAttr('hidden');
  if (focus) tab.focus();
  if (tab.id === 'tab-traps') { state.newTraps = 0; renderTrapCount(); }
  if (tab.id === 'tab-upgrade') renderUpgradePick();
  if (tab.id === 'tab-history') refreshHistoryTab();
}
$('[role=tab]').on('click', function () { selectTab(this, false); });
$('[role=tablist]').on('keydown', '[role=tab]', function (ev) {
  var tabs = $('[role=tab]').toArray(), i = tabs.indexOf(this), j = null;
  if (ev.key === 'ArrowRight') j = (i + 1) % tabs.length;
  else if (ev.key === 'ArrowLeft') j = (i - 1 + tabs.length) % tabs.length;
  else if (ev.key === 'Home') j = 0;
  else if (ev.key === 'End') j = tabs.length - 1;
  if (j !== null) { ev.preventDefault(); selectTab(tabs[j], true); }
});

// ---------------------------------------------------------------------------
// Engine start
// ---------------------------------------------------------------------------
function startEngine() {
  setEngine('starting', 'Engine: starting…');
  // A viewer may not start the engine; the event stream says whether it runs.
  return Promise.resolve(loginReady).then(function () {
    return login.role === 'viewer' ? afterStart() : startEngineNow();
  });
}

function startEngineNow() {
  return soap('EngineLayerStartup', userParams()).then(function (r) {
    var code = num(r.errorcode);
    live.engineNews++;
    if (code === 0) {
      setBanner('');
      setEngine('running', 'Engine: running');
      say('Engine started.', 'ok');
      return afterStart();
    }
    var why = code === 1
      ? 'The engine did not start: its settings file (cfg/define.ecf in the server\'s working folder) is missing or damaged (errorcode 1).'
      : code === 2
        ? 'The engine did not start: the discovery port is in use by another program (errorcode 2). Close that program and start the engine again (Server view).'
        : 'The engine did not start (errorcode ' + code + ').';
    setEngine('failed', 'Engine: not running');
    setBanner(why);
    say(why, 'error');
  }, function (e) {
    setEngine('unreachable', 'Server: not reachable');
    setBanner('The server cannot be reached: ' + errText(e) + ' Is VantaServer running?');
    say(errText(e), 'error');
  });
}

function afterStart() {
  return loadIntervals()
    .then(probeWatched)
    .then(loadSwitches)
    .then(function () {
      // Taking traps is an operator's (GetTrapList empties the list).
      if (login.role !== 'viewer') schedule('traps', 500, pollTraps);
      schedule('watched', 1000, pollWatched);
    });
}

function loadIntervals() {
  return soap('GetRefreshTimeEx', userParams()).then(function (r) {
    state.pollSeconds = num(r.monitorPollingInterval);
    $('#poll-interval').val(state.pollSeconds);
  }, function (e) { say('Polling interval: ' + errText(e), 'error'); })
  .then(function () { return soap('GetUtilityGroupInterval', userParams()); })
  .then(function (r) { if (r) $('#group-interval').val(num(r.groupInterval)); },
        function (e) { say('Report interval: ' + errText(e), 'error'); });
}

// ---------------------------------------------------------------------------
// Timers: each poll re-arms itself after it finished, so polls never pile up.
// ---------------------------------------------------------------------------
function schedule(name, ms, fn) {
  clearTimeout(timers[name]);
  if (state.engine === 'ended') return;
  timers[name] = setTimeout(function () {
    timers[name] = null;
    Promise.resolve().then(fn).catch(function () {});
  }, ms);
}
function stopTimers() { Object.keys(timers).forEach(function (k) { clearTimeout(timers[k]); timers[k] = null; }); }
