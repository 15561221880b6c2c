// ---------------------------------------------------------------------------
// Long tables draw only the rows in sight. A table's body holds a spacer row
// above, the rows on screen (and a few either side), and a spacer row below;
// scrolling swaps the rows, and a change to one item redraws its row alone
// when it is in sight. Every row has the same height (the stylesheet keeps
// cells on one line), which is what lets a row's place follow from its index.
// ---------------------------------------------------------------------------
var VLIST_SPARE = 12;   // rows drawn beyond each edge of the view

// table: the <table>; opts.draw(item) makes a <tr>; opts.key(item) names it;
// opts.cols: the column count, for the spacers and the empty line.
function VirtualRows(table, opts) {
  this.table = table;
  this.body = table.tBodies[0];
  this.scroller = table.closest('.scroll') || table.parentNode;
  this.opts = opts;
  this.items = [];
  this.rowHeight = 0;
  this.first = 0; this.last = -1;
  this.shown = {};          // key -> <tr> of the rows drawn now
  this.index = null;        // key -> place in items, made when first asked for
  this.drawn = 0;           // full redraws so far; a row keeps the number it was drawn at
  this.empty = '';
  var self = this, queued = false;
  this.scroller.addEventListener('scroll', function () {
    if (queued) return;
    queued = true;
    requestAnimationFrame(function () { queued = false; self.draw(false); });
  }, { passive: true });
}

// A new list of items (after a filter, a sort, a reload): the rows in sight
// are drawn again, nothing else. keepRows: only the list changed (a filter, a
// sort), so a row drawn for the same item still shows it and stays in place.
VirtualRows.prototype.setItems = function (items, emptyText, keepRows) {
  this.items = items;
  this.index = null;
  this.empty = emptyText || '';
  this.draw(true, keepRows);
};

VirtualRows.prototype.spacer = function () {
  var tr = document.createElement('tr'), td = document.createElement('td');
  tr.className = 'vspace';
  tr.setAttribute('aria-hidden', 'true');
  td.colSpan = this.opts.cols;
  td.style.padding = '0';
  td.style.border = '0';
  tr.appendChild(td);
  return tr;
};
// Its own height, not the one every drawn row has.
function spacerHeight(tr, px) {
  if (tr.style.height === px + 'px') return;
  tr.style.height = px + 'px';
  tr.firstChild.style.height = px + 'px';
}

VirtualRows.prototype.measure = function () {
  if (this.rowHeight) return this.rowHeight;
  var probe = this.body.querySelector('tr:not(.vspace)');
  var h = probe ? probe.getBoundingClientRect().height : 0;
  if (h > 0) this.rowHeight = h;
  return h || 34;
};

// force: the items changed; otherwise only the window moved. Rows that stay
// in sight are kept, not drawn again, and the table's rows are changed in
// place: every row taken out and put back costs the browser its layout and
// style again, and that garbage, collected late, was most of the page's
// memory. A row is kept when it was drawn for the same item since the last
// full redraw (force without keepRows).
VirtualRows.prototype.draw = function (force, keepRows) {
  var n = this.items.length, rh = this.measure();
  var view = this.scroller.clientHeight || 600;
  var first = Math.max(0, Math.floor(this.scroller.scrollTop / rh) - VLIST_SPARE);
  var last = Math.min(n - 1, first + Math.ceil(view / rh) + 2 * VLIST_SPARE);
  if (!force && first === this.first && last === this.last) return;
  if (force && !keepRows) this.drawn++;
  var focus = this.focusMemo();
  this.first = first; this.last = last;
  var rows = [], shown = {};
  if (!n) {
    var tr = document.createElement('tr'), td = document.createElement('td');
    td.colSpan = this.opts.cols; td.className = 'empty'; td.textContent = this.empty;
    tr.appendChild(td); rows.push(tr);
  } else {
    if (!this.above) { this.above = this.spacer(); this.below = this.spacer(); }
    spacerHeight(this.above, first * rh);
    spacerHeight(this.below, (n - 1 - last) * rh);
    rows.push(this.above);
    for (var i = first; i <= last; i++) {
      var item = this.items[i], k = this.opts.key(item), row = k && this.shown[k];
      if (!row || row.vItem !== item || row.vDrawn !== this.drawn) row = this.make(item);
      if (k) shown[k] = row;
      rows.push(row);
    }
    rows.push(this.below);
  }
  this.shown = shown;
  this.place(rows);
  if (n && !this.rowHeight) this.measure();
  this.focusBack(focus);
};
VirtualRows.prototype.make = function (item) {
  var row = this.opts.draw(item);
  row.vItem = item; row.vDrawn = this.drawn;
  return row;
};
// The body holds exactly rows, in order; rows already there are moved only
// when out of place.
VirtualRows.prototype.place = function (rows) {
  var body = this.body, keep = new Set(rows);
  for (var c = body.firstChild; c;) { var next = c.nextSibling; if (!keep.has(c)) body.removeChild(c); c = next; }
  var at = body.firstChild;
  for (var i = 0; i < rows.length; i++) {
    if (rows[i] === at) at = at.nextSibling;
    else body.insertBefore(rows[i], at);
  }
};

// One item changed (the new record in the old one's place): its row is
// drawn again if it is in sight.
VirtualRows.prototype.places = function () {
  if (!this.index) {
    this.index = {};
    for (var i = 0; i < this.items.length; i++) { var k = this.opts.key(this.items[i]); if (k) this.index[k] = i; }
  }
  return this.index;
};
VirtualRows.prototype.redrawItem = function (item) {
  var k = this.opts.key(item), at = this.places()[k], old = this.shown[k];
  if (at !== undefined) this.items[at] = item;
  if (!old || !old.parentNode) return;
  var focus = this.focusMemo();
  var row = this.make(item);
  old.parentNode.replaceChild(row, old);
  this.shown[k] = row;
  this.focusBack(focus);
};

// The control a keyboard user is on survives a redraw of its row.
VirtualRows.prototype.focusMemo = function () {
  var a = document.activeElement;
  if (!a || !this.body.contains(a)) return null;
  var tr = a.closest('tr');
  return tr && { key: tr.getAttribute('data-key'), act: a.getAttribute('data-act'), pick: a.classList.contains('pick') };
};
VirtualRows.prototype.focusBack = function (m) {
  if (!m || !m.key) return;
  var tr = this.shown[m.key];
  if (!tr) return;
  var el = m.pick ? tr.querySelector('.pick') : tr.querySelector('button[data-act="' + m.act + '"]');
  el = el || tr.querySelector('button, input');
  if (el) el.focus();
};

// Brings an item into sight (a test or a link may ask for one far down).
VirtualRows.prototype.reveal = function (key) {
  var i = this.places()[key];
  if (i === undefined) return null;
  this.scroller.scrollTop = Math.max(0, i * this.measure() - this.scroller.clientHeight / 2);
  this.draw(true);
  return this.shown[key] || null;
};

// A small element maker for the hot paths, where jQuery's parsing of HTML
// snippets cost most of the time at thousands of rows.
function mk(tag, cls, text) {
  var e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = text;
  return e;
}
