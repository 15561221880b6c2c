// ---------------------------------------------------------------------------
// Watched-list files and request templates
// ---------------------------------------------------------------------------
$('#form-save').on('submit', function (ev) {
  ev.preventDefault();
  var path = $('#save-path').val().trim();
  soap('SaveFile', [['filepath', path]]).then(function (r) {
    if (num(r.errorcode) !== 0) {
      showResult('#files-result', 'The server did not write ' + path + ': give a name in its lists folder (no "..", no' +
        ' path elsewhere) that is not a folder or link, or check that the folder is writable.', 'error');
      return;
    }
    showResult('#files-result', 'The watched list (' + state.watchedCount + ' switch(es)) was written to ' + path + '.', 'ok');
    say('Watched list saved to ' + path + '.', 'ok');
  }, function (e) { showResult('#files-result', errText(e), 'error'); });
});
$('#btn-save-as').on('click', function () {
  if (!window.confirm('A Save dialog opens on the server\'s desktop (if it has one). The server answers nobody until it is closed. Go on?')) return;
  showResult('#files-result', 'Waiting for the Save dialog on the server…');
  soap('SaveFileAs', [['nUserID', 0], ['username', 'web']], { timeout: 0 }).then(function () {
    showResult('#files-result', 'The Save dialog was closed. If a name was chosen, the watched list was written there.', 'ok');
  }, function (e) { showResult('#files-result', errText(e), 'error'); });
});
$('#form-load').on('submit', function (ev) {
  ev.preventDefault();
  var path = $('#load-path').val().trim();
  if (state.watchedCount && !window.confirm('Loading replaces the ' + state.watchedCount + ' watched switch(es) with the file\'s. Go on?')) return;
  soap('LoadFile', [['filepath', path]]).then(function (r) {
    var list = toWatched(r);
    if (num(r.nErrorCode) === 3) {
      showResult('#files-result', 'Loading ' + path + ': ' + notStoredText(), 'error');
      return;
    }
    if (num(r.nErrorCode) === 1) {
      showResult('#files-result', 'The server did not load ' + path + ': it is not a file of its lists folder, holds more' +
        ' switches than a list may, or is cut short (not a whole number of records). The watched list was left as it was.', 'error');
      return;
    }
    state.watchedCount = list.length;
    showResult('#files-result', list.length
      ? 'Loaded ' + list.length + ' switch(es) from ' + path + ': ' + list.map(function (w) { return switchTitle(w.sw); }).join(', ') + '.'
      : 'The file ' + path + ' held no switches or could not be read; the watched list is now empty.', list.length ? 'ok' : 'error');
    say('Watched list loaded from ' + path + '.' + notKeptNote(), 'ok');
  }, function (e) {
    showResult('#files-result', e.kind === 'fault'
      ? 'Loading stopped part way: the file lists one address twice (' + e.message + '). The switches before it are watched.'
      : errText(e), 'error');
  }).then(function () { return probeWatched(); }).then(loadSwitches).catch(function () {});
});

$('#btn-tpl-list').on('click', function () {
  soap('GetReqXmlList', []).then(function (r) {
    var names = asList(r.ReqXml), ul = $('#tpl-list').empty();
    if (!names.length) ul.append($('<li class="empty">').text('No templates.'));
    names.forEach(function (n) {
      ul.append($('<li>').append($('<button type="button" class="tpl">').text(n).attr('data-name', n)));
    });
    say(names.length + ' template(s) listed.');
  }, function (e) {
    $('#tpl-list').empty().append($('<li class="empty">').text(e.kind === 'fault'
      ? 'The server has no templates (no files auto/*.req.xml in its working folder).' : errText(e)));
  });
});
$('#tpl-list').on('click', 'button.tpl', function () {
  var name = $(this).attr('data-name'), btn = this;
  soap('GetReqXmlFile', [['strXmlName', String(name)]]).then(function (r) {
    $('#tpl-list button').removeAttr('aria-current');
    $(btn).attr('aria-current', 'true');
    $('#tpl-name').text(String(name));
    $('#tpl-content').text(typeof r.strXmlContent === 'string' ? r.strXmlContent : '');
  }, function (e) {
    $('#tpl-name').text(String(name));
    $('#tpl-content').text('');
    say('Template ' + name + ': ' + (e.kind === 'fault' ? 'the server could not open it.' : errText(e)), 'error');
  });
});

// ---------------------------------------------------------------------------
// Server settings and shut-down
// ---------------------------------------------------------------------------
$('#form-group').on('submit', function (ev) {
  ev.preventDefault();
  var v = num($('#group-interval').val());
  if (v < 0 || v > 9999) { say('The report interval must be between 0 and 9999 seconds.', 'error'); return; }
  soap('SetUtilityGroupInterval', [['groupInterval', v]]).then(function () { say('Report interval set to ' + v + ' s.', 'ok'); },
    function (e) { say('Report interval: ' + errText(e), 'error'); });
});
$('#btn-engine-retry').on('click', startEngine);
$('#btn-shutdown').on('click', function () {
  if (!window.confirm('Shut the server down? Nobody can manage the switches until it is started again on the PC.')) return;
  stopTimers();
  // The server ends inside this call and never answers it.
  soap('GSoapClose', [['nUserID', 0], ['username', 'web']], { timeout: 5000 }).then(ended, ended);
});
function ended() {
  stopTimers();
  if (live.source) { live.source.close(); live.source = null; }
  live.connected = false;
  // Nothing of the live line stays behind the overlay: no stream, no other clients.
  $('#live-state').text('Disconnected').removeClass('ok').addClass('bad');
  $('#clients').text('').attr('title', '');
  setEngine('ended', 'Server: shut down');
  $('#ended').addClass('show').attr('tabindex', '-1').trigger('focus');
}
