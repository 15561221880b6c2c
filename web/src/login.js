// ---------------------------------------------------------------------------
// Login: who this page is logged in as, the login form and logout. The
// session lives in an HttpOnly cookie the script never sees; the server hands
// the page the session's CSRF token, which goes with every changing request.
// What the role may not do is hidden (the server refuses it all the same).
// ---------------------------------------------------------------------------
var login = { user: null, role: null, csrf: null };
var ROLE_RANK = { viewer: 1, operator: 2, admin: 3 };
// What each control needs beyond a viewer; the server's role table decides.
var LEAST_ROLE = {
  operator: ['#btn-discover', '#btn-watch-selected', '#btn-upgrade-selected', '#btn-traps-clear',
    '#btn-traps-rearm', '#btn-fw-upload', '#btn-fw-set', '#btn-upg-queue', '#btn-upg-start', '#btn-upg-end',
    '#btn-save-as', '#btn-engine-retry', '#btn-cfg-apply', '#btn-cfg-password', '#btn-cfg-restore'],
  admin: ['#btn-shutdown', 'form:has(#poll-interval)', 'form:has(#group-interval)', '[data-least-role=admin]']
};

$.ajaxPrefilter(function (opts, _orig, xhr) {
  var m = (opts.type || opts.method || 'GET').toUpperCase();
  if (login.csrf && m !== 'GET' && m !== 'HEAD') xhr.setRequestHeader('X-Vanta-CSRF', login.csrf);
});

function applyRole() {
  var rank = ROLE_RANK[login.role] || 3;
  Object.keys(LEAST_ROLE).forEach(function (role) {
    $(LEAST_ROLE[role].join(',')).toggle(rank >= ROLE_RANK[role]);
  });
  $('body').attr('data-role', login.role || '');
  $('#login-state').text(login.user ? login.user + ' (' + login.role + ')' : '');
  $('#btn-logout').toggle(login.csrf !== null);
}

function showLoginForm(why) {
  if ($('#login-form').length) return;
  var form = $('<form id="login-form" role="dialog" aria-label="Log in" style="position:fixed;inset:0;' +
    'background:rgba(20,30,40,.85);display:flex;align-items:center;justify-content:center;z-index:99">' +
    '<div style="background:#fff;padding:1.5rem;border-radius:6px;min-width:18rem">' +
    '<h2 style="margin-top:0">Log in</h2><p class="login-why"></p>' +
    '<label>User <input name="user" autocomplete="username" required></label><br>' +
    '<label>Password <input name="password" type="password" autocomplete="current-password" required></label><br>' +
    '<button type="submit">Log in</button></div></form>');
  form.find('.login-why').text(why || '');
  form.on('submit', function (ev) {
    ev.preventDefault();
    var user = form.find('[name=user]').val(), pw = form.find('[name=password]').val();
    var pair = unescape(encodeURIComponent(user + ':' + pw));
    $.ajax({ url: '/login', method: 'POST', headers: { Authorization: 'Basic ' + btoa(pair) }, dataType: 'json' })
      .then(function () { location.reload(); },
        function (xhr) {
          form.find('.login-why').text(xhr.status === 429
            ? 'Too many wrong passwords from this address: wait a minute.' : 'Wrong user name or password.');
        });
  });
  $('body').append(form);
  form.find('[name=user]').trigger('focus');
}

function logout() {
  $.ajax({ url: '/logout', method: 'POST' }).always(function () { location.reload(); });
}

// Asked once at start: a page without a login sees 401 from what it reads.
function checkLogin() {
  $('header.top').append('<span id="login-state" class="hint"></span>' +
    '<button id="btn-logout" type="button" style="display:none">Log out</button>');
  $('#btn-logout').on('click', logout);
  return $.ajax({ url: '/session', method: 'GET', dataType: 'json', cache: false }).then(function (who) {
    login.user = who.user; login.role = who.role; login.csrf = who.csrf || null;
    applyRole();
    if (who.user) return;
    return $.ajax({ url: '/state', method: 'GET', cache: false }).then(null, function (xhr) {
      if (xhr.status === 401) showLoginForm('This server asks for a login.');
    });
  });
}
// Settled (never failed) once the page knows who it is.
var loginReady = Promise.resolve(checkLogin()).catch(function () {});
