// ---------------------------------------------------------------------------
// The server's data folders: the device lists and firmware images there to
// pick from, and a firmware image uploaded from this computer. The server
// reads only files of these folders, as its own user, never the browser's.
// ---------------------------------------------------------------------------
var folders = { lists: [], firmware: [] };

function sizeText(n) {
  return n >= 1048576 ? (n / 1048576).toFixed(1) + ' MiB' : n >= 1024 ? (n / 1024).toFixed(1) + ' KiB' : n + ' bytes';
}

// GET /files/lists or /files/firmware: {"files":[{"name","size","mtime"}]}.
function loadFolder(name) {
  return new Promise(function (resolve) {
    $.ajax({ url: '/files/' + name, method: 'GET', dataType: 'json', timeout: 10000, cache: false })
      .done(function (r) { folders[name] = (r && r.files) || []; })
      .always(function () { renderFolder(name); resolve(folders[name]); });
  });
}

function renderFolder(name) {
  var files = folders[name], fw = name === 'firmware';
  var dl = $(fw ? '#fw-files' : '#list-files').empty(), ul = $(fw ? '#fw-folder' : '#lists-folder').empty();
  if (!files.length) ul.append($('<li class="empty">').text(fw ? 'No images yet.' : 'No saved lists yet.'));
  files.forEach(function (f) {
    dl.append($('<option>').attr('value', f.name));
    ul.append($('<li>').append($('<button type="button" class="folder-file">').attr('data-name', f.name)
      .attr('data-size', f.size).text(f.name).attr('title', sizeText(f.size))));
  });
}

function refreshFolders() { return Promise.all([loadFolder('lists'), loadFolder('firmware')]); }

$('#fw-folder').on('click', 'button.folder-file', function () {
  $('#fw-path').val($(this).attr('data-name'));
  $('#fw-size').val($(this).attr('data-size'));
});
$('#lists-folder').on('click', 'button.folder-file', function () {
  $('#load-path, #save-path').val($(this).attr('data-name'));
});
$('#btn-fw-folder').on('click', function () { loadFolder('firmware'); });
$('#btn-lists-folder').on('click', function () { loadFolder('lists'); });
$('#tab-upgrade, #tab-files').on('click focus', refreshFolders);
$('#form-save').on('submit', function () { setTimeout(function () { loadFolder('lists'); }, 500); });

// The name the server will take: letters, digits, '.', '_' and '-', not
// starting with '.'.
function uploadName(fileName) {
  return fileName.replace(/[^A-Za-z0-9._-]/g, '_').replace(/^\.+/, '') || 'image.bin';
}

$('#fw-local').on('change', function () {
  $('#btn-fw-upload').prop('disabled', !(this.files && this.files[0]));
});
$('#btn-fw-upload').on('click', function () {
  var f = $('#fw-local')[0].files[0];
  if (!f) return;
  var name = uploadName(f.name);
  if (folders.firmware.some(function (x) { return x.name === name; }) &&
      !window.confirm('The firmware folder already holds ' + name + '. Replace it?')) return;
  showResult('#fw-result', 'Uploading ' + name + ' (' + sizeText(f.size) + ')…');
  $.ajax({ url: '/files/firmware/' + encodeURIComponent(name), method: 'PUT', data: f, processData: false,
           contentType: 'application/octet-stream', dataType: 'json', timeout: 0 })
    .done(function (r) {
      $('#fw-path').val(r.name);
      $('#fw-size').val(r.size);
      showResult('#fw-result', 'Uploaded ' + r.name + ' (' + sizeText(r.size) + ') into the firmware folder. Use it with "Use this file".', 'ok');
      say('Firmware image ' + r.name + ' uploaded.', 'ok');
      loadFolder('firmware');
    })
    .fail(function (x) {
      var why = x.status === 413 ? 'it is larger than the server takes (max_firmware_bytes, max_request_bytes)'
        : x.status === 409 ? 'a link or folder of that name is in the way'
        : (x.responseJSON && x.responseJSON.error) || ('HTTP ' + x.status);
      showResult('#fw-result', 'The image was not uploaded: ' + why + '.', 'error');
    });
});
