// ---------------------------------------------------------------------------
// Plans: a CSV (as vanta list --csv writes it) or a selection of switches with
// patterns ("Rack {n}", "{name}-old") planned by the server (POST /plans) and
// shown as a table of differences; applied now or in a window as a job of the
// server (POST /jobs); every job's progress per switch, cancel and undo.
// The tab and its panel are made here, so the page's markup needs no part.
// ---------------------------------------------------------------------------
// open: a job's details as the user left them (id -> open), kept over the redraws;
// fromSelection: what the MAC box was last filled with from the Switches tab.
var plansView = { input: null, plan: null, jobs: [], jobsText: '', open: {}, fromSelection: '', timer: null };

function plansEsc(s) { return $('<span>').text(s === undefined || s === null ? '' : String(s)).html(); }

function plansRequest(method, url, body) {
  return new Promise(function (resolve, reject) {
    $.ajax({ url: url, method: method, dataType: 'json', timeout: 30000, cache: false,
      contentType: 'application/json', data: body ? JSON.stringify(body) : undefined })
      .done(function (r) { resolve(r); })
      .fail(function (xhr) {
        var j = xhr.responseJSON || {};
        var e = new Error(j.error || ('HTTP ' + xhr.status));
        e.plan = j.plan;
        reject(e);
      });
  });
}

function plansPanelHtml() {
  return '<section role="tabpanel" id="view-plans" aria-labelledby="tab-plans" tabindex="0" hidden>' +
    '<h2>Planned changes</h2>' +
    '<p>Paste what <code>vanta list --csv</code> writes, edited, or choose switches and set fields with a ' +
    'pattern: <code>{n}</code> is the switch\'s place in the selection, <code>{name}</code> its name, ' +
    '<code>{FIELD}</code> any field\'s present value.</p>' +
    '<label>CSV <textarea id="plan-csv" rows="5" cols="80" spellcheck="false"></textarea></label>' +
    '<p><label>or switches (MACs, one a line; those checked under Switches) <textarea id="plan-macs" rows="3" cols="24"></textarea></label> ' +
    '<label>field <input id="plan-field" value="location" size="12"></label> ' +
    '<label>pattern <input id="plan-pattern" value="Rack {n}" size="20"></label></p>' +
    '<p><button id="plan-make">Plan</button> <span id="plan-summary" role="status"></span></p>' +
    '<table id="plan-table"><thead><tr><th>MAC</th><th>Switch</th><th>Field</th><th>Now</th><th>Planned</th>' +
    '<th>Note</th></tr></thead><tbody></tbody></table>' +
    '<fieldset id="plan-apply" disabled><legend>Apply</legend>' +
    '<label>switch password <input type="password" id="plan-password" autocomplete="off"></label> ' +
    '<label>at once <input type="number" id="plan-parallel" value="4" min="1" max="256" size="4"></label> ' +
    '<label>stop after failures <input type="number" id="plan-stop" value="0" min="0" size="4"></label> ' +
    '<label>from <input type="datetime-local" id="plan-at"></label> ' +
    '<label>until <input type="datetime-local" id="plan-until"></label> ' +
    '<button id="plan-go">Apply</button> <span id="plan-apply-note" role="status"></span></fieldset>' +
    '<h3>Jobs</h3><div id="plan-jobs"></div></section>';
}

// The switches checked in the Switches tab, in the table's order ({n} counts in it),
// those the filter hides after them.
function selectedMacs() {
  var seen = {}, out = [];
  ((switchView && switchView.items) || []).concat(Object.keys(state.selected).map(findSwitch)).forEach(function (s) {
    if (s && s.macAddr && state.selected[switchKey(s)] && !seen[s.macAddr]) {
      seen[s.macAddr] = true;
      out.push(s.macAddr);
    }
  });
  return out;
}

// The MAC box follows the selection until the user writes in it.
function takeSelection() {
  var $box = $('#plan-macs');
  if ($box.val() !== plansView.fromSelection) return;
  plansView.fromSelection = selectedMacs().join('\n');
  $box.val(plansView.fromSelection);
}

function planInput() {
  var csv = $('#plan-csv').val().trim();
  if (csv) return { csv: csv + '\n' };
  var macs = $('#plan-macs').val().split(/[\s,]+/).filter(function (m) { return m; });
  var set = {};
  set[$('#plan-field').val().trim()] = $('#plan-pattern').val();
  return { select: macs, set: set };
}

function renderPlan(plan) {
  var rows = [];
  (plan.switches || []).forEach(function (s) {
    var who = plansEsc(s.systemName) + (s.ip ? ' <small>' + plansEsc(s.ip) + '</small>' : '');
    s.changes.forEach(function (c) {
      rows.push('<tr><td>' + plansEsc(s.macAddr) + '</td><td>' + who + '</td><td>' + plansEsc(c.field) +
        '</td><td>' + plansEsc(c.old) + '</td><td><b>' + plansEsc(c['new']) + '</b></td><td></td></tr>');
    });
    s.notSettable.forEach(function (c) {
      rows.push('<tr class="muted"><td>' + plansEsc(s.macAddr) + '</td><td>' + who + '</td><td>' +
        plansEsc(c.field) + '</td><td>' + plansEsc(c.old) + '</td><td>' + plansEsc(c['new']) +
        '</td><td>not set: ' + plansEsc(c.why) + '</td></tr>');
    });
    s.problems.forEach(function (p) {
      rows.push('<tr class="bad"><td>' + plansEsc(s.macAddr) + '</td><td>' + who +
        '</td><td colspan="3"></td><td>' + plansEsc(p) + '</td></tr>');
    });
  });
  (plan.problems || []).concat(plan.notes || []).forEach(function (p) {
    rows.push('<tr class="bad"><td colspan="6">' + plansEsc(p) + '</td></tr>');
  });
  $('#plan-table tbody').html(rows.join(''));
  $('#plan-summary').text(plan.changes + ' changes; ' +
    (plan.applicable ? 'the plan can be applied' : 'the plan cannot be applied'));
  $('#plan-apply').prop('disabled', !plan.applicable || !plan.changes);
}

function makePlan(input) {
  plansView.input = input;
  $('#plan-summary').text('planning…');
  plansRequest('POST', '/plans', input).then(function (plan) {
    plansView.plan = plan;
    renderPlan(plan);
  }, function (e) { $('#plan-summary').text(e.message); });
}

function localMs(id) {
  var v = $(id).val();
  if (!v) return null;
  var d = new Date(v);
  return isNaN(d.getTime()) ? null : d.getTime();
}

function applyPlan() {
  var body = $.extend({}, plansView.input, {
    parallel: Number($('#plan-parallel').val()) || 1, stopAfter: Number($('#plan-stop').val()) || 0,
    password: $('#plan-password').val(), at: localMs('#plan-at'), until: localMs('#plan-until') });
  // Off until the answer, and after it for good: a second click (a double click, or
  // one while the first is out) would set up the same plan again as a second job.
  $('#plan-apply').prop('disabled', true);
  $('#plan-apply-note').text('…');
  plansRequest('POST', '/jobs', body).then(function (r) {
    $('#plan-password').val('');
    $('#plan-apply-note').text('job ' + r.id + ' set up');
    refreshJobs();
  }, function (e) {
    $('#plan-apply-note').text(e.message);
    if (e.plan) renderPlan(e.plan);
    else $('#plan-apply').prop('disabled', false);
  });
}

function jobEnded(j) { return ['finished', 'stopped', 'cancelled', 'ended'].indexOf(j.state) >= 0; }

function renderJobs() {
  var html = plansView.jobs.map(function (j) {
    var counts = Object.keys(j.counts).map(function (k) { return j.counts[k] + ' ' + k; }).join(', ');
    var when = j.at ? ' window ' + localTimeText(j.at) + (j.until ? ' – ' + localTimeText(j.until) : '') : '';
    var buttons = jobEnded(j) ? '<button class="job-undo" data-id="' + j.id + '">Undo plan</button>'
      : '<button class="job-cancel" data-id="' + j.id + '">Cancel</button>';
    var rows = (j.switches || []).map(function (s) {
      return '<tr class="' + (s.state === 'failed' ? 'bad' : '') + '"><td>' + plansEsc(s.macAddr) + '</td><td>' +
        plansEsc(s.systemName) + '</td><td>' + plansEsc(s.state) + '</td><td>' + plansEsc(s.result) + '</td></tr>';
    }).join('');
    var open = j.id in plansView.open ? plansView.open[j.id] : !jobEnded(j);
    return '<details' + (open ? ' open' : '') + '><summary>Job ' + j.id + ': ' + plansEsc(j.state) +
      (j.reason ? ' (' + plansEsc(j.reason) + ')' : '') + ' — ' + plansEsc(counts) + when + ', by ' +
      plansEsc(j.createdBy) + '</summary>' + buttons +
      '<table><thead><tr><th>MAC</th><th>Switch</th><th>State</th><th>Result</th></tr></thead><tbody>' + rows +
      '</tbody></table></details>';
  }).join('');
  $('#plan-jobs').html(html || '<p>No jobs.</p>');
}

function refreshJobs() {
  plansRequest('GET', '/jobs').then(function (r) {
    // Drawn again only when something changed: a redraw takes the focus and the
    // text selection away every second.
    var text = JSON.stringify(r.jobs || []);
    if (text === plansView.jobsText) return;
    plansView.jobsText = text;
    plansView.jobs = r.jobs || [];
    renderJobs();
  }, function () {});
}

function startPlans() {
  var $tab = $('<button role="tab" id="tab-plans" aria-controls="view-plans" aria-selected="false" ' +
    'tabindex="-1">Plans</button>');
  $('#tab-history').before($tab);
  $('[role=tabpanel]').last().after(plansPanelHtml());
  $tab.on('click', function () { selectTab(this, false); takeSelection(); refreshJobs(); });
  $('#plan-make').on('click', function () { makePlan(planInput()); });
  $('#plan-go').on('click', applyPlan);
  $('#plan-jobs').on('click', 'summary', function () {
    var d = $(this).parent(), id = d.find('button[data-id]').attr('data-id');
    if (id) plansView.open[id] = !d.prop('open');   // the click toggles it after this
  });
  $('#plan-jobs').on('click', '.job-cancel', function () {
    plansRequest('POST', '/jobs/' + $(this).data('id') + '/cancel').then(refreshJobs, function (e) {
      $('#plan-apply-note').text(e.message);
    });
  });
  $('#plan-jobs').on('click', '.job-undo', function () {
    plansRequest('GET', '/jobs/' + $(this).data('id') + '/undo').then(function (r) {
      $('#plan-csv').val(r.csv);
      makePlan({ csv: r.csv });
    }, function (e) { $('#plan-apply-note').text(e.message); });
  });
  // Progress as every client sees it: the page polls while the tab is shown.
  // The tab reached from the keyboard (arrow keys) gets no click: the selection is taken here too.
  plansView.timer = setInterval(function () {
    if ($('#tab-plans').attr('aria-selected') !== 'true') return;
    takeSelection();
    refreshJobs();
  }, 1000);
}
