// ---------------------------------------------------------------------------
// Configuration: SetDeviceCfgEx lays every field it takes over the stored switch,
// so every field goes out, with the switch's current value where the user left it.
// ---------------------------------------------------------------------------
var configOpener = null, configDirty = false;
$('#form-config').on('input change', function () { configDirty = true; });
// What is wrong with an address, in words ('' when it is one).
function addressProblem(text) {
  var example = ' An address is four numbers from 0 to 255 separated by dots, like 192.168.1.20.';
  if (!text) return 'is empty.' + example;
  var bad = text.match(/[^0-9.]/);
  if (bad) return 'holds "' + bad[0] + '"; only digits and dots are allowed.' + example;
  var parts = text.split('.');
  if (parts.length !== 4) return 'has ' + parts.length + (parts.length === 1 ? ' number' : ' numbers') + ', not four.' + example;
  for (var i = 0; i < 4; i++) {
    if (!parts[i]) return 'has an empty place between two dots (or at an end).' + example;
    if (parts[i].length > 3 || Number(parts[i]) > 255) return 'has ' + parts[i] + ' in place ' + (i + 1) + '; each number is at most 255.' + example;
  }
  return '';
}
// The settings the dialog offers: the field table's settable rows (contract.json), each
// an input #cfg-OPTION that web/build-page.mjs wrote by its form (name, address, mode, number).
var SETTINGS = CONTRACT.settings;
function settingInput(st) { return $('#cfg-' + st.option); }
function settingsOfForm(form) { return SETTINGS.filter(function (st) { return st.form === form; }); }
// The browser's own bubble says the same words as the dialog.
$('input.ip').on('input', function () { var p = addressProblem(this.value.trim()); this.setCustomValidity(p ? 'The address ' + p : ''); });

// The result goes beside the button that was pressed, where the eye is.
function placeConfigResult(button) {
  var r = $('#config-result');
  var anchor = $(button).closest('p');
  r.insertAfter(anchor.length ? anchor : $(button));
  if (r[0].scrollIntoView) r[0].scrollIntoView({ block: 'nearest' });
}

function utf8Length(s) { return new TextEncoder().encode(s).length; }
// Names travel as UTF-8 when the switch says so (funBitmap0 bit 29), otherwise in a one-byte code page.
function textFits(s, sw, max) {
  if (sw.funBitmap0 & 0x20000000) return utf8Length(s) <= max ? '' : 'at most ' + max + ' bytes of UTF-8';
  if (s.length > max) return 'at most ' + max + ' characters';
  return /^[\u0000-\u00ff\u20ac\u201a-\u201e\u2020-\u2022\u2026\u2030\u2039\u203a\u0152\u0153\u0160\u0161\u0178\u017d\u017e\u0192\u02c6\u02dc\u2013\u2014\u2018\u2019\u201c\u201d\u2122]*$/.test(s)
    ? '' : 'only Western European characters (the switch does not take UTF-8)';
}

function openConfig(s, opener) {
  configOpener = openerOf(opener);
  state.configFor = s;
  var key = switchKey(s);
  fillConfig(s);
  configDirty = false;
  // Take the switch's newest values; they fill the form unless the user has begun typing.
  loadSwitches().then(function () { return refreshWatched().catch(function () {}); }).then(function () {
    var fresh = findSwitch(key);
    if (!fresh || state.configFor !== s) return;
    state.configFor = fresh;
    if (!configDirty) fillConfig(fresh);
  });
  showResult('#config-result', '');
  $('#cfg-oldpw, #cfg-newpw, #cfg-newpw2').val('');
  $('#dlg-config')[0].showModal();
  settingInput(SETTINGS[0]).trigger('focus');
}
settingsOfForm('mode').forEach(function (st) { settingInput(st).on('change', dhcpFields); });
// Whether the dialog leaves the addresses to DHCP.
function dhcpChosen() {
  return settingsOfForm('mode').some(function (st) { return settingInput(st).val() === '1'; });
}
function dhcpFields() {
  var dhcp = dhcpChosen();
  settingsOfForm('mode').forEach(function (st) {
    var hint = 'cfg-' + st.option + '-hint';
    settingsOfForm('address').forEach(function (a) {
      settingInput(a).prop('readOnly', dhcp).attr('aria-describedby', dhcp ? hint : null);
    });
    $('#' + hint).text(dhcp ? 'With DHCP the switch gets its address from the network; the fields are not sent.' : '');
  });
}
function fillConfig(s) {
  var w = watchedEntryFor(s);
  $('#config-title').text('Configure ' + switchTitle(s));
  $('#config-intro').text((s.productName || 'Switch') + ', MAC ' + s.macAddr + ', address ' + s.agentIpAddr +
    (w ? '. Watched: changes go to its address only.' : '. Changes go out on every network.'));
  SETTINGS.forEach(function (st) {
    var input = settingInput(st), v = s[st.field];
    if (st.form === 'mode') {
      input.find('option.extra').remove();
      if ([0, 1, 3].indexOf(v) < 0) input.append($('<option class="extra">').val(v).text('As reported (' + v + ')'));
      input.val(String(v));
    } else {
      input.val(v);
    }
    if (st.form === 'name') {
      $('#cfg-' + st.option + '-hint').text(s.funBitmap0 & 0x20000000 ? 'Any characters, up to ' + st.max + ' bytes.'
        : 'Up to ' + st.max + ' Western European characters.');
    }
  });
  dhcpFields();
  var dl = $('#config-readonly').empty();
  renderFieldList(dl, s, ['agentDNS1', 'agentDNS2', 'trapIpAddr', 'snmpMode', 'vlanID', 'systemTime', 'controllerIPURL',
    'controlledByAC', 'loginUser', 'wifiEnable', 'wifiSSID', 'wifiBand', 'wifiChannel', 'wifiSecurity',
    'wifiEnable5G', 'wifiSSID5G', 'wifiChannel5G', 'wifiSecurity5G', 'fwDomain', 'wifiBandSteering', 'wifiRoaming'], false);
}

function cfgExParams(sw, changes, operate) {
  var v = $.extend({}, sw, changes);
  return CFGEX_PARAMS.map(function (name) {
    if (name === 'operate') return ['operate', operate];
    var val = v[name];
    if (FIELD_IS_NUM[name]) val = num(val);
    return [name, val === undefined ? '' : val];
  });
}

function sendConfig(operate, changes) {
  var sw = state.configFor;
  if (!sw) return;
  var params = cfgExParams(sw, changes, operate);
  var title = switchTitle(sw);
  showResult('#config-result', OPERATE_NAMES[operate] + ': sending…');
  // Its result comes later than this point of the server's operation feed.
  var after = live.lastOp;
  return soap('SetDeviceCfgEx', params).then(function () {
    var op = { id: Date.now() + Math.random(), mac: sw.macAddr, operate: operate, title: title,
               newTitle: changes.systemName || title, result: null, sent: Date.now(), after: after };
    state.ops.unshift(op);
    renderOps();
    showResult('#config-result', OPERATE_NAMES[operate] + ': sent. Waiting for the switch to answer (up to 50 seconds)…');
    say(OPERATE_NAMES[operate] + ' sent to ' + title + '.');
    // The answer may have come before this point: the feed has it.
    if (live.enabled) loadOperationFeed(after);
    schedule('ops', 700, pollOps);
  }, function (e) {
    var msg = e.kind === 'fault'
      ? OPERATE_NAMES[operate] + ' was not sent: the server does not know this switch any more (run a discovery) or could not send (' + e.message + ').'
      : errText(e);
    showResult('#config-result', msg, 'error');
    say(msg, 'error');
  });
}

function opOutcome(op) {
  if (op.result === null) return { text: 'waiting for the answer…', kind: '' };
  if (op.result === -2) return { text: 'no answer within 50 seconds (timed out)', kind: 'error' };
  if (op.result === 0) return { text: 'done: the switch accepted it (status 0)', kind: 'ok' };
  return { text: 'the switch answered with status ' + op.result + ' and did not accept it (wrong password?)', kind: 'error' };
}
function renderOps() {
  var ul = $('#ops-list').empty();
  if (!state.ops.length) ul.append($('<li class="empty">').text('No changes sent yet.'));
  state.ops.slice(0, 20).forEach(function (op) {
    var o = opOutcome(op);
    ul.append($('<li>').attr('data-mac', op.mac).attr('data-result', op.result === null ? 'waiting' : op.result)
      .append($('<strong>').text(OPERATE_NAMES[op.operate] || ('Operation ' + op.operate)), ' – ' + op.title + ': ',
        $('<span>').addClass(o.kind === 'ok' ? 'badge ok' : o.kind === 'error' ? 'badge bad' : 'badge muted').text(o.text)));
  });
}

function pollOps() {
  var waiting = state.ops.filter(function (o) { return o.result === null; });
  if (!waiting.length) return;
  if (live.enabled) {
    // The feed hands nothing out: reading it never takes another client's result.
    return loadOperationFeed().then(function () {
      if (state.ops.some(function (o) { return o.result === null; })) schedule('ops', 2000, pollOps);
    });
  }
  return soap('GetOperateResult', userParams()).then(function (r) {
    var done = asList(r.arrList), changed = false;
    done.forEach(function (d) {
      var sw = normSwitch(d.agentInfo), operate = num(d.operate), result = num(d.result);
      // Results come back once each; match them to the oldest waiting operation of that switch.
      for (var i = state.ops.length - 1; i >= 0; i--) {
        var op = state.ops[i];
        if (op.result === null && op.mac === sw.macAddr && op.operate === operate) {
          op.result = result; changed = true;
          var o = opOutcome(op);
          say(OPERATE_NAMES[operate] + ' on ' + op.title + ': ' + o.text + '.', o.kind);
          if (state.configFor && state.configFor.macAddr === op.mac) showResult('#config-result', OPERATE_NAMES[operate] + ': ' + o.text + '.', o.kind);
          break;
        }
      }
    });
    if (changed) {
      renderOps();
      return refreshWatched().catch(function () {}).then(loadSwitches);
    }
  }).then(function () {
    if (state.ops.some(function (o) { return o.result === null; })) schedule('ops', 1000, pollOps);
  }, function () { schedule('ops', 3000, pollOps); });
}

$('#form-config').on('submit', function (ev) {
  ev.preventDefault();
  placeConfigResult('#btn-cfg-apply');
  var sw = state.configFor, dhcp = dhcpChosen(), bad = '';
  var changes = { oldPassword: $('#cfg-oldpw').val(), newPasseord: '' };
  // The first problem is told, in the dialog's order.
  ['name', 'address', 'number'].forEach(function (form) {
    settingsOfForm(form).forEach(function (st) {
      var input = settingInput(st), v = input.val(), p;
      if (form === 'address') v = v.trim();
      if (bad) return;
      if (form === 'name' && (p = textFits(v, sw, st.max))) bad = st.label + ': ' + p;
      // With DHCP the addresses are not sent; they are not checked either.
      if (form === 'address' && !dhcp && (p = addressProblem(v))) { bad = st.label + ' "' + v + '" ' + p; input.trigger('focus'); }
      if (form === 'number' && (!/^\d+$/.test(v) || Number(v) > st.max)) bad = st.label + ': a whole number from 0 to ' + st.max + '.';
    });
  });
  if (bad) { showResult('#config-result', bad, 'error'); return; }
  SETTINGS.forEach(function (st) {
    var v = settingInput(st).val();
    changes[st.field] = st.form === 'mode' ? num(v) : st.form === 'address' ? v.trim() : v;
  });
  sendConfig(0, changes);
});
$('#form-password').on('submit', function (ev) {
  ev.preventDefault();
  placeConfigResult('#btn-cfg-password');
  var a = $('#cfg-newpw').val(), b = $('#cfg-newpw2').val();
  if (a !== b) { showResult('#config-result', 'The two new passwords differ.', 'error'); return; }
  if (/[^\u0020-\u007e]/.test(a)) { showResult('#config-result', 'Use printable ASCII characters for the password.', 'error'); return; }
  sendConfig(1, { oldPassword: $('#cfg-oldpw').val(), newPasseord: a }).then(function () { $('#cfg-newpw, #cfg-newpw2').val(''); });
});
$('#btn-cfg-restore').on('click', function () {
  var sw = state.configFor;
  placeConfigResult('#btn-cfg-restore');
  if (!sw || !window.confirm('Restore the factory defaults of ' + switchTitle(sw) + '? It forgets every setting, its address included.')) return;
  sendConfig(3, { oldPassword: $('#cfg-oldpw').val(), newPasseord: '' });
});
