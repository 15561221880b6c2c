// ---------------------------------------------------------------------------
// Firmware upgrade
// ---------------------------------------------------------------------------
function upgradeCandidates() {
  var seen = {}, out = [];
  state.switches.concat(state.watched.map(function (w) { return w.sw; })).forEach(function (s) {
    if (s.macAddr && !seen[s.macAddr]) { seen[s.macAddr] = 1; out.push(s); }
  });
  return out;
}
// The switches to pick from, drawn as the switch table is: only those in sight.
var pickView = null;
function renderUpgradePick() {
  loadUpgradeSettings();
  if (!pickView) {
    pickView = new VirtualRows($('#upg-pick-table')[0], { cols: 5, draw: drawPickRow, key: function (s) { return s.macAddr; } });
  }
  pickView.setItems(upgradeCandidates(), 'No switches known. Run a discovery first.');
}
function drawPickRow(s) {
  var title = switchTitle(s), tr = mk('tr'), td = mk('td'), box = mk('input', 'upg-pick');
  tr.setAttribute('data-mac', s.macAddr);
  box.type = 'checkbox'; box.value = s.macAddr; box.checked = !!state.selected[switchKey(s)];
  box.setAttribute('aria-label', 'Queue ' + title + ' (' + s.macAddr + ')');
  td.appendChild(box); tr.appendChild(td);
  tr.appendChild(mk('td', null, s.systemName || s.productName));
  tr.appendChild(mk('td', 'mono', s.agentIpAddr));
  tr.appendChild(mk('td', 'mono', s.macAddr));
  tr.appendChild(mk('td', null, s.fwVersion));
  return tr;
}
$('#upg-pick-table tbody').on('change', '.upg-pick', function () {
  var s = findSwitch(this.value);
  if (!s) return;
  if (this.checked) state.selected[switchKey(s)] = true; else delete state.selected[switchKey(s)];
  if (switchView) switchView.redrawItem(s);
  updateSelectionButtons();
});

// ---------------------------------------------------------------------------
// Another client's upgrade list: the page asks before it adds to, starts,
// re-points or ends it, naming the owner and what runs, and only then sends
// with X-Vanta-Force. A "no" sends nothing.
// ---------------------------------------------------------------------------
function foreignOwner() {
  var own = state.upgrade.owner || {};
  if (!own.owner || isMine(own.owner)) return '';
  // A list whose every switch ended belongs to nobody any more.
  if (own.listed && !own.unfinished) return '';
  return own.owner;
}
function ownerQuestion(owner, what) {
  var runs = upgradeRunsText();
  return 'The upgrade list belongs to ' + owner + '.\n' + (runs || 'No switch of it has finished yet.') +
    '\n\n' + what + ' anyway? The list is then taken from its owner.';
}
function declined(owner) {
  return new SoapError('declined', 'Nothing was sent: the upgrade list stays ' + owner + '\'s.');
}
// ask: {what, force, declined}; asked before the first request, or after the
// server refused one because the list is another client's.
function upgradeRequest(op, params, ask) {
  if (ask.declined) return Promise.reject(declined(ask.declined));
  return soap(op, params, { force: ask.force }).then(function (r) {
    if (num(r.errorcode) === 0 || ask.force) return r;
    return askAfterRefusal(op, ask).then(function (again) { return again ? soap(op, params, { force: true }) : r; });
  }, function (e) {
    if (e.kind !== 'fault' || ask.force) throw e;
    return askAfterRefusal(op, ask).then(function (again) { if (again) return soap(op, params, { force: true }); throw e; });
  }).then(function (r) {
    if (ask.declined) throw declined(ask.declined);
    return r;
  });
}
function askAfterRefusal(op, ask) {
  if (!live.enabled) return Promise.resolve(false);
  return getJson('/state').then(function (st) {
    var ref = st && st.upgrade && st.upgrade.refused;
    if (!ref || !isMine(ref.by) || (ref.what && ref.what !== op)) return false;
    if (!window.confirm(ownerQuestion(ref.owner, ask.what))) { ask.declined = ref.owner || 'another client'; return false; }
    ask.force = true;
    return true;
  }, function () { return false; });
}
// Asked before anything is sent; false when the user said no.
function askFirst(ask) {
  var owner = foreignOwner();
  if (!owner) return true;
  if (!window.confirm(ownerQuestion(owner, ask.what))) { ask.declined = owner; return false; }
  ask.force = true;
  return true;
}

$('#fw-local').on('change', function () {
  var f = this.files && this.files[0];
  if (f) { $('#fw-size').val(f.size); if (!$('#fw-path').val()) $('#fw-path').attr('placeholder', f.name); }
});

$('#form-fw').on('submit', function (ev) {
  ev.preventDefault();
  var path = $('#fw-path').val().trim(), type = $('#fw-type').val().trim(), key = $('#fw-key').val(), size = num($('#fw-size').val());
  if (type === 'config' && !key) { showResult('#fw-result', 'The upgrade type "config" needs the key.', 'error'); return; }
  var ask = { what: 'Choosing a file now empties that list (the server refuses while a switch is being written). Use this file' };
  if (foreignOwner()) {
    if (!askFirst(ask)) { showResult('#fw-result', declined(ask.declined).message, ''); return; }
  } else {
    var runs = upgradeRunsText();
    if (runs) {
      // Switches being written cannot be cut off this way (the server refuses);
      // waiting ones would be dropped from another client's upgrade.
      if (!window.confirm(runs + '\n\nChoosing a file now empties that upgrade list (the server refuses while a switch is being written). Go on?')) {
        showResult('#fw-result', 'Nothing changed: the upgrade list is kept.', '');
        return;
      }
    } else if (state.upgrade.queued.length && !window.confirm('Choosing a file empties the upgrade queue and forgets its results. Go on?')) return;
  }
  upgradeRequest('SetFwFilePath', [['strFwFilePath', path], ['strUpType', type], ['strEncryptKey', key], ['intFileSize', size]], ask).then(function (r) {
    if (num(r.errorcode) !== 0 && live.connected) {
      // The server may have refused because switches are being written:
      // it then changed nothing, and its state says so.
      return loadServerState().then(function (st) {
        var up = st && st.upgrade;
        if (up && up.writing) {
          var msg = 'The server refused the file: switches are being written now' +
            (up.startedBy ? ' (an upgrade started by ' + (isMine(up.startedBy) ? 'this page' : up.startedBy) + ')' : '') +
            '. Nothing changed. Wait for the upgrade to end, or end it with "End upgrade".';
          showResult('#fw-result', msg, 'error');
          say(msg, 'error');
        } else {
          state.upgrade.fileSet = false;
          showResult('#fw-result', 'The server did not take the file: it is not an image of its firmware folder (a regular file within the size limit), or the size is not above 0.', 'error');
        }
      });
    }
    if (!live.connected) { state.upgrade.queued = []; state.upgrade.status = {}; state.upgrade.running = false; }
    renderUpgrade();
    if (num(r.errorcode) === 0) {
      state.upgrade.fileSet = true;
      showResult('#fw-result', 'File set: ' + path + ' (' + size + ' bytes, type "' + type + '"). Now queue switches.', 'ok');
      say('Upgrade file set.', 'ok');
    } else {
      state.upgrade.fileSet = false;
      showResult('#fw-result', 'The server did not take the file: it is not an image of its firmware folder (a regular file within the size limit), or the size is not above 0.', 'error');
    }
  }, function (e) { showResult('#fw-result', errText(e), e.kind === 'declined' ? '' : 'error'); });
});

$('#btn-upg-queue').on('click', function () {
  // The checked switches, drawn or not: the pick list's boxes are the selection.
  var macs = Object.keys(state.selected).map(findSwitch).filter(function (s) { return s && s.macAddr; })
    .map(function (s) { return s.macAddr; });
  if (!state.upgrade.fileSet) { showResult('#upg-result', 'Choose the file first (step 1).', 'error'); return; }
  if (!macs.length) { showResult('#upg-result', 'Check the switches to queue.', 'error'); return; }
  $('#upg-table').removeAttr('data-queued');
  var pw = $('#upg-password').val(), chain = Promise.resolve(), failed = [];
  var ask = { what: 'Add ' + macs.length + ' switch(es) to it' };
  if (!askFirst(ask)) { showResult('#upg-result', declined(ask.declined).message, ''); return; }
  macs.forEach(function (mac) {
    if (state.upgrade.queued.indexOf(mac) >= 0) return;
    chain = chain.then(function () {
      return upgradeRequest('AddUpgradeAgentEx', [['macAddr', mac], ['password', pw], ['strUpType', $('#fw-type').val()],
        ['strEncryptKey', $('#fw-key').val()], ['intFileSize', num($('#fw-size').val())]], ask).then(function () {
        live.upgradeNews++;
        // The server's upgrade event may have listed it already.
        if (state.upgrade.queued.indexOf(mac) < 0) state.upgrade.queued.push(mac);
      }, function (e) {
        if (e.kind !== 'declined') failed.push(mac + ' (' + (e.kind === 'fault' ? 'not known to the server; run a discovery' : errText(e)) + ')');
      });
    });
  });
  chain.then(function () {
    renderUpgrade();
    // The page's own word that the queueing is over (tests wait for it).
    $('#upg-table').attr('data-queued', state.upgrade.queued.length);
    showResult('#upg-result', ask.declined ? declined(ask.declined).message
      : failed.length ? 'Not queued: ' + failed.join(', ') : state.upgrade.queued.length + ' switch(es) queued. Press "Start upgrade".',
      failed.length ? 'error' : ask.declined ? '' : 'ok');
    return pollUpgradeOnce();
  });
});

$('#btn-upg-start').on('click', function () {
  if (!state.upgrade.queued.length) { showResult('#upg-result', 'Queue switches first (step 2).', 'error'); return; }
  var ask = { what: 'Start it' };
  if (!askFirst(ask)) { showResult('#upg-result', declined(ask.declined).message, ''); return; }
  upgradeRequest('StartUpgrade', userParams(), ask).then(function () {
    state.upgrade.running = true;
    showResult('#upg-result', 'Upgrade started.', 'ok');
    say('Upgrade started.', 'ok');
    if (!live.connected) schedule('upgrade', 300, pollUpgrade);
  }, function (e) {
    showResult('#upg-result', e.kind === 'declined' ? e.message
      : e.kind === 'fault' ? 'No switch could be started: every waiting switch failed at once (see its result) or none is waiting.' : errText(e),
      e.kind === 'declined' ? '' : 'error');
  });
});

$('#btn-upg-end').on('click', function () {
  var runs = upgradeRunsText();
  var ask = { what: 'Ending it now cuts those switches off (a switch being written is left with half an image). End it' };
  if (foreignOwner()) {
    if (!askFirst(ask)) { showResult('#upg-result', 'Nothing changed: the upgrade goes on. ' + declined(ask.declined).message, ''); return; }
  } else if (runs && !window.confirm(runs + '\n\nEnding the upgrade now cuts those switches off (a switch being written is left with half an image). End it?')) {
    showResult('#upg-result', 'Nothing changed: the upgrade goes on.', '');
    return;
  }
  upgradeRequest('EndUpgrade', userParams(), ask).then(function () {
    live.upgradeNews++;
    state.upgrade.queued = []; state.upgrade.status = {}; state.upgrade.running = false;
    clearTimeout(timers.upgrade);
    renderUpgrade();
    showResult('#upg-result', 'Upgrade ended; the queue is empty.', 'ok');
  }, function (e) {
    showResult('#upg-result', e.kind === 'declined' ? 'Nothing changed: the upgrade goes on. ' + e.message : errText(e), e.kind === 'declined' ? '' : 'error');
  });
});

function pollUpgradeOnce() {
  var chain = Promise.resolve();
  state.upgrade.queued.forEach(function (mac) {
    chain = chain.then(function () {
      return soap('GetUpgradeStatus', [['strMacAddr', mac]]).then(function (r) {
        state.upgrade.status[mac] = {
          isupgrading: num(r.isupgrading), state: num(r.upgradeStatus), size: num(r.fwFileSize),
          sent: num(r.transmitedSize), failed: num(r.failedCode), time: r.time || '',
          info: r.agentInfo ? normSwitch(r.agentInfo) : null
        };
      }, function (e) { if (e.kind !== 'fault') throw e; });
    });
  });
  return chain.then(function () {
    return soap('GetUpgradingAgent', userParams()).then(function (r) {
      // The server may upgrade several switches at once: name every one in
      // progress; GetUpgradingAgent names the one that started first.
      var running = state.upgrade.queued.filter(function (m) { var st = state.upgrade.status[m]; return st && st.isupgrading; });
      var first = r.strMacAddr && r.strMacAddr !== '0' ? r.strMacAddr + ' at ' + r.strIpAddr : '';
      $('#upg-now').text(running.length > 1 ? 'Now upgrading ' + running.length + ' switches: ' + running.join(', ')
        : first ? 'Now upgrading ' + first : '');
    }, function () {});
  }).then(renderUpgrade);
}

// GET /upgrade/settings: {"upgrade_parallel": N}, how many switches the server
// upgrades at once (upgrade_parallel in the server's cfg/server.conf).
function loadUpgradeSettings() {
  $.ajax({ url: '/upgrade/settings', method: 'GET', dataType: 'json', timeout: 10000, cache: false }).then(function (r) {
    var n = Number(r && r.upgrade_parallel);
    if (!(n >= 1)) return;
    $('#upg-parallel').prop('hidden', false).text(n === 1
      ? 'The server upgrades one switch after another (upgrade_parallel = 1 in its cfg/server.conf).'
      : 'The server upgrades up to ' + n + ' switches at once (upgrade_parallel = ' + n + ' in its cfg/server.conf); the next waiting switch starts as soon as one ends.');
  }, function () { $('#upg-parallel').prop('hidden', true); });
}

function pollUpgrade() {
  // With the event stream the server tells the progress itself.
  if (live.connected || !state.upgrade.running || !state.upgrade.queued.length) return;
  return pollUpgradeOnce().then(function () {
    var all = state.upgrade.queued.every(function (m) { var st = state.upgrade.status[m]; return st && (st.state === 9 || st.state === 10); });
    if (all) {
      state.upgrade.running = false;
      var ok = state.upgrade.queued.filter(function (m) { return state.upgrade.status[m].state === 9; }).length;
      var msg = 'Upgrade finished: ' + ok + ' of ' + state.upgrade.queued.length + ' succeeded.';
      showResult('#upg-result', msg, ok === state.upgrade.queued.length ? 'ok' : 'error');
      say(msg, ok === state.upgrade.queued.length ? 'ok' : 'error');
      return;
    }
    schedule('upgrade', 1000, pollUpgrade);
  }, function () { schedule('upgrade', 3000, pollUpgrade); });
}
function renderUpgrade() {
  var tb = $('#upg-table tbody').empty();
  if (!state.upgrade.queued.length) tb.append($('<tr>').append($('<td colspan="5" class="empty">').text('Nothing queued.')));
  state.upgrade.queued.forEach(function (mac) {
    var st = state.upgrade.status[mac], s = findSwitch(mac), title = s ? switchTitle(s) : mac;
    var tr = $('<tr>').attr('data-mac', mac);
    tr.append($('<td>').text(title), $('<td class="mono">').text(mac));
    var size = st ? st.size : 0, sent = st ? Math.min(st.sent, st.size || st.sent) : 0;
    var bar = $('<progress class="upg-bar">').attr('max', size || 1).val(size ? sent : 0)
      .attr('aria-label', 'Transferred to ' + title);
    var pct = size ? Math.floor(sent * 100 / size) : 0;
    tr.append($('<td>').append(bar, $('<div class="hint upg-bytes">').text(size ? sent + ' of ' + size + ' bytes (' + pct + '%)' : 'not started')));
    var name = st ? (UPGRADE_STATES[st.state] || ['State ' + st.state, ''])  : ['—', ''];
    tr.append($('<td>').append($('<span class="upg-state">').text(name[0]), $('<div class="hint">').text(name[1])));
    var res = $('<td class="upg-outcome">');
    if (st && st.state === 9) res.append($('<span class="badge ok">').text('Succeeded'),
      st.info && st.info.fwVersion ? $('<div class="hint">').text('Firmware now ' + st.info.fwVersion) : '',
      st.fwUnchanged ? $('<div class="failure fw-unchanged">').text('Warning: the switch still reports firmware ' +
        st.info.fwVersion + ', as before the upgrade. It may not have installed the image.') : '');
    else if (st && st.state === 6) {
      var left = rebootLeftNow(st);
      res.append($('<span class="badge info">').text('Rebooting'), $('<div class="hint reboot-left">').text(
        'The switch said its restart takes ' + st.rebootSeconds + ' s' + (left !== null ? '; looking for it in about ' + left + ' s.' : '.')));
    }
    else if (st && st.state === 10) res.append($('<span class="badge bad">').text('Failed (code ' + st.failed + ')'),
      $('<div class="failure">').text(UPGRADE_FAILURES[st.failed] || 'Unknown failure code ' + st.failed + '.'));
    else if (st && st.isupgrading) res.append($('<span class="badge info">').text('In progress'));
    else res.append($('<span class="badge muted">').text('Waiting'));
    tb.append(tr.append(res));
  });
}
