// ---------------------------------------------------------------------------
// SOAP helper: envelopes out, DOMParser in, faults as SoapError.
// ---------------------------------------------------------------------------
function SoapError(kind, message, faultcode, detail) {
  this.kind = kind;            // 'fault', 'http', 'network', 'parse'; 'declined': the user said no, nothing was sent
  this.message = message;
  this.faultcode = faultcode || '';
  this.detail = detail || '';
}
SoapError.prototype = Object.create(Error.prototype);
SoapError.prototype.name = 'SoapError';

// Only characters XML 1.0 allows survive; CR is kept as a reference so it is not folded into LF.
function xmlText(v) {
  return String(v === undefined || v === null ? '' : v)
    .replace(/[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]/g, '')
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/\r/g, '&#13;');
}

// A parameter value: scalar, {seq: [...]} for a repeated element, {obj: [[name, value], ...]} for a struct.
function xmlParam(name, value) {
  if (value && value.seq) {
    return value.seq.map(function (item) { return xmlParam(name, item); }).join('');
  }
  if (value && value.obj) {
    return '<' + name + '>' + value.obj.map(function (p) { return xmlParam(p[0], p[1]); }).join('') + '</' + name + '>';
  }
  return '<' + name + '>' + xmlText(value) + '</' + name + '>';
}

function buildEnvelope(op, params) {
  var body = (params || []).map(function (p) { return xmlParam(p[0], p[1]); }).join('');
  return '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<SOAP-ENV:Envelope xmlns:SOAP-ENV="' + NS_ENV + '" xmlns:SOAP-ENC="' + NS_ENC + '"' +
    ' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema"' +
    ' xmlns:ns="urn:Ferno">' +
    '<SOAP-ENV:Body SOAP-ENV:encodingStyle="' + NS_ENC + '">' +
    '<ns:' + op + '>' + body + '</ns:' + op + '>' +
    '</SOAP-ENV:Body></SOAP-ENV:Envelope>';
}

function childElements(el) {
  var out = [];
  for (var c = el.firstChild; c; c = c.nextSibling) if (c.nodeType === 1) out.push(c);
  return out;
}
function findChild(el, local) {
  var kids = childElements(el);
  for (var i = 0; i < kids.length; i++) if (kids[i].localName === local) return kids[i];
  return null;
}

// Element to plain value: leaves give their text, others an object keyed by local name;
// a name seen twice becomes an array. SOAP-encoded references (href="#id") are followed.
function xmlToValue(el, body, depth) {
  depth = depth || 0;
  var href = el.getAttribute('href');
  if (href && href.charAt(0) === '#' && body && depth < 32) {
    var id = href.slice(1), kids = body.getElementsByTagName('*');
    for (var i = 0; i < kids.length; i++) {
      if (kids[i].getAttribute('id') === id) return xmlToValue(kids[i], body, depth + 1);
    }
    return '';
  }
  var elems = childElements(el);
  if (!elems.length) return el.textContent;
  var obj = {};
  elems.forEach(function (c) {
    var v = xmlToValue(c, body, depth + 1), k = c.localName;
    if (!(k in obj)) obj[k] = v;
    else if (Array.isArray(obj[k]) && obj[k].__rep) obj[k].push(v);
    else { var a = [obj[k], v]; a.__rep = true; obj[k] = a; }
  });
  return obj;
}

function parseResponse(text, httpStatus) {
  var doc = null;
  if (text) {
    try { doc = new DOMParser().parseFromString(text, 'text/xml'); } catch (e) { doc = null; }
  }
  var root = doc && doc.documentElement;
  if (!root || root.getElementsByTagName('parsererror').length || root.localName !== 'Envelope') {
    if (httpStatus && httpStatus >= 300) throw new SoapError('http', 'HTTP error ' + httpStatus + ' from the server');
    throw new SoapError('parse', 'The server answered with something that is not a SOAP message');
  }
  var body = findChild(root, 'Body');
  var first = body && childElements(body)[0];
  if (!first) throw new SoapError('parse', 'The server answered with an empty SOAP body');
  if (first.localName === 'Fault') {
    var fs = findChild(first, 'faultstring'), fc = findChild(first, 'faultcode'), dt = findChild(first, 'detail');
    if (!fs) {  // SOAP 1.2 form
      var reason = findChild(first, 'Reason'), code = findChild(first, 'Code');
      fs = reason && (findChild(reason, 'Text') || reason);
      fc = code && (findChild(code, 'Value') || code);
      dt = findChild(first, 'Detail');
    }
    throw new SoapError('fault', fs ? fs.textContent : 'SOAP fault', fc ? fc.textContent : '', dt ? dt.textContent : '');
  }
  var v = xmlToValue(first, body);
  return (v && typeof v === 'object') ? v : {};
}

// How this page names itself to the server (X-Vanta-Client): the server labels
// the operations and upgrades it starts with it, so that the page finds its own
// results in the shared feeds and other clients see who started what.
var PAGE_CLIENT = 'page ' + Math.random().toString(16).slice(2, 8);

// One call at a time: the server serves one connection after the other anyway,
// and ordered calls keep polls from overtaking the changes they should show.
var callChain = Promise.resolve();
function soap(op, params, opts) {
  opts = opts || {};
  var run = function () {
    return new Promise(function (resolve, reject) {
      $.ajax({
        url: opts.url || '/',
        type: 'POST',
        data: buildEnvelope(op, params),
        processData: false,
        contentType: 'text/xml; charset=utf-8',
        // X-Vanta-Force: the user was asked and takes another client's upgrade list over.
        headers: opts.force ? { SOAPAction: '""', 'X-Vanta-Client': PAGE_CLIENT, 'X-Vanta-Force': '1' }
          : { SOAPAction: '""', 'X-Vanta-Client': PAGE_CLIENT },
        dataType: 'text',
        cache: false,
        timeout: opts.timeout === undefined ? 30000 : opts.timeout
      }).done(function (text, _s, xhr) {
        try { resolve(parseResponse(text, xhr.status)); } catch (e) { reject(e); }
      }).fail(function (xhr, status) {
        if (xhr.status === 0) {
          reject(new SoapError('network', status === 'timeout'
            ? 'The server did not answer in time (' + op + ')'
            : 'The server cannot be reached (' + op + ')'));
          return;
        }
        try { parseResponse(xhr.responseText, xhr.status); reject(new SoapError('http', 'HTTP error ' + xhr.status)); }
        catch (e) { reject(e); }
      });
    });
  };
  var p = callChain.then(run, run);
  callChain = p.then(function () {}, function () {});
  return p;
}

function userParams() { return [['nUserID', 0], ['strUserName', 'web']]; }
function asList(v) {
  if (v === undefined || v === null || v === '') return [];
  return (Array.isArray(v) && v.__rep) ? v : [v];
}
function num(v) { var n = parseInt(v, 10); return isNaN(n) ? 0 : n; }
function errText(e) {
  if (!e) return 'Unknown error';
  if (e.kind === 'fault') return 'The server refused: ' + e.message + (e.faultcode ? ' [' + e.faultcode + ']' : '') + (e.detail ? ' – ' + e.detail : '');
  return e.message || String(e);
}

// A SwitchInfo as received, completed with every field so it can be sent back.
function normSwitch(raw) {
  var s = {};
  raw = (raw && typeof raw === 'object') ? raw : {};
  SWITCH_FIELDS.forEach(function (f) { s[f.name] = normValue(f, raw[f.name]); });
  return s;
}
function normValue(f, v) {
  if (Array.isArray(v)) v = v[0];
  if (v && typeof v === 'object') v = '';
  return f.num ? num(v) : (v === undefined || v === null ? '' : String(v));
}
// A switch of a JSON answer (GET /switches, /watched), put right in place:
// the rows of one answer share one hidden shape, and a copy made member by
// member would double what reading ten thousand of them costs.
function normJsonSwitch(raw) {
  for (var i = 0; i < SWITCH_FIELDS.length; i++) {
    var f = SWITCH_FIELDS[i], v = raw[f.name];
    if (f.num ? typeof v !== 'number' || v % 1 !== 0 : typeof v !== 'string') raw[f.name] = normValue(f, v);
  }
  return raw;
}
function switchTitle(s) { return s.systemName || s.productName || s.agentIpAddr || s.macAddr || 'switch'; }
