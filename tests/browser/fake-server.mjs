// A stand-in for VantaServer, to exercise the page without the engine and the lab.
// It serves the page like the real server (any GET path naming "index.html" or
// "jquery.js", labelled text/html), answers the 29 operations from a small simulated
// network of switches, and checks every request against the service contract:
// a request whose parameters are missing, extra or out of order is refused and
// recorded, so the tests can assert that the page speaks the contract exactly.
//
// Test hooks (the real server has none): GET /__ctl/state, /__ctl/off?mac=,
// /__ctl/on?mac=, /__ctl/trap?mac=&text=, /__ctl/violations; with the event
// stream also /__ctl/churn?rate=N (N switches changed a second, each change
// logged with its time: /__ctl/changes) and /__ctl/restart (a new server run).
//
// createFakeServer({live: true}) serves what a server with a live console serves
// beside the operations: the event stream (GET /events: hello with the run's
// boot id, switches, watched with macs and count, upgrade, engine, clients),
// GET /state, /traps, /operations, GET /switches[?since=N], GET and POST /watched, and
// the upgrade list's owner: another client's request that adds to, starts,
// re-points or ends an unfinished list is refused unless it carries
// X-Vanta-Force: 1. Without live it is a server of an older kind (no stream,
// no switch list), which the page must serve as well. {switches: N} puts N
// switches on a second network (198.18.0.0/15) for the long-list tests.
//
// Run alone: node fake-server.mjs [port]  (prints the page's address)

import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildPage, readContract } from '../../web/build-page.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, '../../web');

// The contract the page is built with: field lists and parameter orders.
const CONTRACT = readContract();
const splitName = (f) => { const [name, type] = f.split(':'); return { name, type, num: type === 'n' }; };
const SWITCH_FIELDS = CONTRACT.SwitchInfo.map(splitName);
// Request parameters of every operation, in contract order; null for the operations
// that take a structure, which the page never sends.
const OPS = Object.fromEntries(Object.entries(CONTRACT.operations).map(([op, ps]) => {
  const params = ps.map(splitName);
  return [op, params.every((x) => x.type === 's' || x.type === 'n') ? params : null];
}));

const TEMPLATES = {
  'discover.req.xml': '<?xml version="1.0"?>\n<request name="discover">\n  <item type="1"/>\n</request>\n',
  'set-name.req.xml': '<?xml version="1.0"?>\n<request name="set">\n  <systemName>switch &amp; co</systemName>\n</request>\n'
};

function xmlEsc(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}
function xmlUnesc(s) {
  return s.replace(/&#(\d+);/g, (_, d) => String.fromCodePoint(Number(d)))
    .replace(/&#x([0-9a-f]+);/gi, (_, h) => String.fromCodePoint(parseInt(h, 16)))
    .replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, '&');
}

function blankSwitch() {
  const s = {};
  for (const f of SWITCH_FIELDS) s[f.name] = f.num ? 0 : '';
  return s;
}
// Switch number i of a big site, on the benchmarking network 198.18.0.0/15
// (after the small network's, so that its group comes second).
function bigSwitch(i) {
  const hex = (n) => n.toString(16).toUpperCase().padStart(2, '0');
  return makeSwitch(0, {
    productName: 'VS-24' + (i % 3 ? 'P' : 'G'), systemName: 'site-' + String(i).padStart(5, '0'), location: 'hall ' + (i % 40),
    agentIpAddr: '198.' + (18 + ((i + 1) >> 16)) + '.' + (((i + 1) >> 8) & 255) + '.' + ((i + 1) & 255), agentNetmask: '255.254.0.0', agentGateway: '198.18.0.1',
    macAddr: '02-5A-00-' + hex((i >> 16) & 255) + '-' + hex((i >> 8) & 255) + '-' + hex(i & 255), fwVersion: '1.' + (i % 7) + '.0',
    wifiSSID: '', wifiKey: '', customerserialnumber: 'SN' + i
  });
}
function makeSwitch(i, over) {
  return Object.assign(blankSwitch(), {
    productName: 'VS-108' + (i % 2 ? 'P' : 'G'), systemName: 'switch-' + i, location: 'rack ' + i,
    agentIpAddr: '192.168.7.' + (10 + i), agentNetmask: '255.255.255.0', agentGateway: '192.168.7.1',
    agentDNS1: '192.168.7.1', trapIpAddr: '192.168.7.2', macAddr: '00-1A-2B-00-00-0' + i, fwVersion: '1.0.' + i,
    fwVersion2: '1.0', dhcpMode: 0, groupTimer: 30, snmpMode: 1, vlanID: 1, productType: 3, httpPort: 80,
    funBitmap0: 0x2020019F, agentProtoVer: 2, agentInterfaceVer: 2, upgradeRebootTime: 1, upgradeEreaseFlashTime: 0,
    wifiSSID: i === 2 ? 'office' : '', wifiKey: i === 2 ? 'secret-key' : '', customerserialnumber: 'SN000' + i
  }, over || {});
}

function switchXml(tag, s) {
  return '<' + tag + ' xsi:type="ns:SwitchInfo">' +
    SWITCH_FIELDS.map((f) => '<' + f.name + '>' + xmlEsc(s[f.name]) + '</' + f.name + '>').join('') + '</' + tag + '>';
}
function envelope(inner) {
  return '<?xml version="1.0" encoding="UTF-8"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" ' +
    'xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" ' +
    'xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:ns="urn:Ferno"><SOAP-ENV:Body ' +
    'SOAP-ENV:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">' + inner + '</SOAP-ENV:Body></SOAP-ENV:Envelope>\n';
}
function fields(tag, pairs) {
  return '<ns:' + tag + '>' + pairs.map(([k, v]) => '<' + k + '>' + xmlEsc(v) + '</' + k + '>').join('') + '</ns:' + tag + '>';
}

class Fault extends Error {}

export function createFakeServer(opts = {}) {
  const engineCode = opts.engineCode ?? 0;
  const network = [1, 2, 3, 4].map((i) => ({ sw: makeSwitch(i, i === 4 ? { isLoaderMode: 1, systemName: '', fwVersion: 'loader' } : {}),
    on: true, password: opts.password ?? '' }));
  for (let i = 0; i < (opts.switches || 0); i++) network.push({ sw: bigSwitch(i), on: true, password: opts.password ?? '' });
  const netByMac = new Map(network.map((n) => [n.sw.macAddr, n]));
  const netByIp = new Map(network.map((n) => [n.sw.agentIpAddr, n]));
  const live = !!opts.live;
  const st = {
    owner: { owner: '', setBy: '', startedBy: '', startedAt: '', endedBy: '', endedWhy: '', refused: null },
    trapFeed: [], opFeed: [], changes: [],
    started: false, pollMs: 15000, groupS: 60, discovered: [], monitored: [], traps: [], ops: [],
    fw: { path: '', type: '', key: '', size: 0 }, upgrades: [], violations: [], calls: [], ended: false,
    // The history the real server keeps (GET /history/TABLE), newest last: traps and reachability changes.
    history: { traps: [], events: [], changes: [], upgrades: [], audit: [] }
  };
  const histMac = (mac) => String(mac).replace(/-/g, ':').toLowerCase();
  const histEvent = (m, kind) => {
    const now = Date.now(), mac = histMac(m.sw.macAddr);
    const last = st.history.events.filter((e) => e.mac === mac).pop();
    st.history.events.push({ time: new Date(now).toISOString(), mac, ip: m.sw.agentIpAddr, kind, name: m.sw.systemName,
      outage_ms: kind === 'reachable' && last && last.kind === 'unreachable' ? now - Date.parse(last.time) : null });
  };
  // The data folders: lists and firmware images are read and written only
  // inside them, as by the real server.
  const dirs = {
    lists: opts.listsDir || fs.mkdtempSync(path.join(os.tmpdir(), 'vanta-fake-lists-')),
    firmware: opts.firmwareDir || fs.mkdtempSync(path.join(os.tmpdir(), 'vanta-fake-firmware-'))
  };
  const maxFirmwareBytes = opts.maxFirmwareBytes ?? 64 << 20;
  const inFolder = (dir, name) => {
    if (!name || name.split('/').includes('..')) return null;
    if (path.isAbsolute(name)) return name.startsWith(dir + '/') ? name : null;
    return path.join(dir, name);
  };
  const regularFiles = (dir) => fs.readdirSync(dir).filter((n) => !n.startsWith('.')).sort()
    .map((n) => [n, fs.lstatSync(path.join(dir, n))]).filter(([, st]) => st.isFile())
    .map(([n, st]) => ({ name: n, size: st.size, mtime: Math.floor(st.mtimeMs / 1000) }));
  const byMac = (mac) => netByMac.get(mac);
  const byIp = (ip) => netByIp.get(ip);
  const fault = (msg) => { throw new Fault(msg || 'Error -1'); };

  function monitorTick() {
    const now = Date.now(), turned = [];
    for (const m of st.monitored) {
      const n = byIp(m.sw.agentIpAddr) || byMac(m.sw.macAddr);
      if (n && n.on) {
        if (m.alive === 0) { histEvent(m, 'reachable'); turned.push(m.sw.macAddr); }
        m.answered = 1; m.alive = 1; m.lastAnswer = now;
        if (m.sw.systemName !== n.sw.systemName || m.sw.location !== n.sw.location) m.sw = { ...n.sw };
      } else if (now - m.lastAnswer > 3 * Math.max(1000, st.pollMs)) {
        if (m.alive === 1) { histEvent(m, 'unreachable'); turned.push(m.sw.macAddr); }
        m.alive = 0; m.answered = 0;
      }
      else m.answered = 0;
    }
    if (turned.length) publishWatched('reachability', turned);
  }
  const tick = setInterval(() => { monitorTick(); upgradeTick(); }, 250);

  // ---- the live side: the event stream and the switch list's changes
  const boot = () => 'run-' + Math.random().toString(16).slice(2, 10);
  const ev = { clients: new Set(), id: 0, boot: boot(), nextStream: 1 };
  const sw = { seq: 0, rowSeq: new Map(), gone: [], timer: null, why: 'changed' };
  function publish(word, data) {
    if (!live) return;
    ev.id++;
    const text = 'id: ' + ev.id + '\nevent: ' + word + '\ndata: ' + JSON.stringify(data) + '\n\n';
    for (const c of ev.clients) c.res.write(text);
  }
  // A switch row changed: its sequence number moves on, and one "switches"
  // event goes out at most every half second.
  function touch(mac, why) {
    if (!mac) return;
    sw.rowSeq.set(mac, ++sw.seq);
    sw.why = why || 'changed';
    if (!live || sw.timer) return;
    sw.timer = setTimeout(() => { sw.timer = null; publish('switches', { seq: sw.seq, count: knownRows().size, why: sw.why }); }, 500);
  }
  function knownRows() {
    const rows = new Map();
    for (const s of st.discovered) rows.set(s.macAddr, s);
    for (const m of st.monitored) if (m.sw.macAddr && !rows.has(m.sw.macAddr)) rows.set(m.sw.macAddr, m.sw);
    return rows;
  }
  function publishWatched(why, macs) { publish('watched', { why, macs, count: st.monitored.length }); }
  function clientsJson() {
    return [...ev.clients].map((c) => ({ id: c.id, client: c.client, peer: '127.0.0.1', since: c.since }));
  }
  function upgradeJson() {
    const o = st.owner;
    return {
      firmware: { path: st.fw.path, type: st.fw.type, size: st.fw.size }, parallel: 1,
      switches: st.upgrades.map((u) => ({ macAddr: u.mac, ipAddr: u.ip, state: u.state, active: !!u.active, failedCode: u.failed,
        fileSize: u.size, transmitted: u.sent, rebootSeconds: 1, fwBefore: '1.0', ...(u.state === 9 ? { fwAfter: '2.0.0', fwUnchanged: false } : {}) })),
      running: st.upgrades.filter((u) => u.active).length, writing: st.upgrades.some((u) => u.active && u.state >= 2 && u.state <= 5),
      owner: o.owner, firmwareSetBy: o.setBy, startedBy: o.startedBy, startedAt: o.startedAt,
      lastEndedBy: o.endedBy, lastEndedWhy: o.endedWhy, refused: o.refused
    };
  }
  const publishUpgrade = () => publish('upgrade', upgradeJson());
  function engineJson() {
    return st.started ? { state: 'running', errorcode: 0, why: '', startedBy: 'a client' }
      : { state: 'not started', errorcode: engineCode, why: 'not started yet', startedBy: '' };
  }
  // The owner's rule: another client's request on an unfinished list needs the force header.
  function ownerRefuses(who, what) {
    const o = st.owner;
    const unfinished = st.upgrades.length === 0 || st.upgrades.some((u) => u.state !== 9 && u.state !== 10);
    if (!live || !o.owner || o.owner === who.label || !unfinished || who.force) return false;
    o.refused = { by: who.label, owner: o.owner, what };
    publishUpgrade();
    return true;
  }

  function upgradeTick() {
    if (st.hold) return;
    if (live && st.upgrades.some((u) => u.active)) setImmediate(publishUpgrade);
    for (const u of st.upgrades) {
      if (!u.active) continue;
      const n = byMac(u.mac);
      if (!n || !n.on) { u.state = 10; u.failed = u.state === 1 ? 3 : 7; u.active = 0; startNext(); continue; }
      if (u.state === 1) u.state = 2;
      else if (u.state === 2) u.state = 4;
      else if (u.state === 4) {
        u.sent = Math.min(u.size, u.sent + Math.ceil(u.size / 6));
        if (u.sent >= u.size) u.state = 5;
      } else if (u.state === 5) u.state = 6;
      else if (u.state === 6) u.state = 7;
      else if (u.state === 7) { u.state = 9; u.active = 0; n.sw.fwVersion = '2.0.0'; startNext(); }
    }
  }
  function startNext() {
    for (const u of st.upgrades) {
      if (u.state !== 0) continue;
      if (!fs.existsSync(st.fw.path)) { u.state = 10; u.failed = 1; continue; }
      u.size = fs.statSync(st.fw.path).size; u.state = 1; u.active = 1;
      return true;
    }
    return false;
  }

  function watchOne(sw) {
    st.monitored.push({ sw, alive: 1, answered: 0, lastAnswer: Date.now() });
    st.discovered = st.discovered.filter((s) => !(s.agentIpAddr === sw.agentIpAddr && s.macAddr === sw.macAddr));
  }

  function findKnown(mac) {
    return st.discovered.find((s) => s.macAddr === mac) || st.monitored.map((m) => m.sw).find((s) => s.macAddr === mac);
  }

  const handlers = {
    EngineLayerStartup() {
      if (engineCode === 0 && !st.started) { st.started = true; publish('engine', engineJson()); }
      return fields('EngineLayerStartupResponse', [['errorcode', engineCode]]);
    },
    SetDiscoverToAgents() {
      const watched = new Set(st.monitored.map((m) => m.sw.macAddr));
      st.discovered = network.filter((n) => n.on && !watched.has(n.sw.macAddr)).map((n) => ({ ...n.sw }));
      for (const s of st.discovered) touch(s.macAddr, 'discovered');
      return fields('SetDiscoverToAgentsResponse', [['errorcode', 0]]);
    },
    GetSwitchInfoList(p) {
      const k = Number(p.monitorNum);
      if (k > st.monitored.length) fault();
      const list = st.monitored.slice(0, Math.max(0, k)).map((m) => m.sw);
      for (const s of st.discovered) if (!list.some((x) => x.macAddr === s.macAddr)) list.push(s);
      return '<ns:SwitchInfoList><nErrorCode>0</nErrorCode><nSwitchNum>' + list.length + '</nSwitchNum>' +
        list.map((s) => switchXml('arrList', s)).join('') + '</ns:SwitchInfoList>';
    },
    GetRefreshTime() { return fields('GetRefreshTimeResponse', [['monitorPollingInterval', st.pollMs / 1000]]); },
    GetRefreshTimeEx() { return fields('GetRefreshTimeExResponse', [['monitorPollingInterval', st.pollMs / 1000]]); },
    SetRefreshTime(p) {
      const v = Number(p.monitorPollingInterval);
      if (v > 9999) fault();
      st.pollMs = v * 1000;
      publish('settings', { monitorPollingInterval: v });
      return fields('SetRefreshTimeResponse', [['errorcode', 0]]);
    },
    GetUtilityGroupInterval() { return fields('GetUtilityGroupIntervalResponse', [['groupInterval', st.groupS]]); },
    SetUtilityGroupInterval(p) {
      const v = Number(p.groupInterval);
      if (v > 9999) fault();
      st.groupS = v;
      return fields('SetUtilityGroupIntervalResponse', [['errorcode', 0]]);
    },
    SetTrapHwnd() { return fields('SetTrapHwndResponse', [['errorcode', 0]]); },
    GetTrapList() {
      const t = st.traps; st.traps = [];
      return '<ns:TrapList><nErrorCode>0</nErrorCode><nTrapNum>' + t.length + '</nTrapNum>' +
        t.map((x) => '<arrList><time>' + x.time + '</time><ip>' + x.ip + '</ip><string>' + xmlEsc(x.text) +
          '</string><location>' + xmlEsc(x.location) + '</location></arrList>').join('') + '</ns:TrapList>';
    },
    AddMonitorAgent(p) {
      if (st.monitored.some((m) => m.sw.agentIpAddr === p.strIpAddress)) fault();
      const found = st.discovered.filter((s) => s.agentIpAddr === p.strIpAddress && s.macAddr === p.strMacAddr).pop();
      const sw = found ? { ...found } : Object.assign(blankSwitch(), { agentIpAddr: p.strIpAddress });
      watchOne(sw);
      touch(sw.macAddr); publishWatched('added', [sw.macAddr]);
      return fields('AddMonitorAgentResponse', [['errorcode', 0]]);
    },
    DelMonitorAgent(p) {
      const i = st.monitored.findIndex((m) => m.sw.agentIpAddr === p.strIpAddress);
      if (i >= 0) {
        const mac = st.monitored[i].sw.macAddr;
        st.discovered.push(st.monitored[i].sw); st.monitored.splice(i, 1);
        touch(mac); publishWatched('removed', [mac]);
      }
      return fields('DelMonitorAgentResponse', [['errorcode', 0]]);
    },
    GetMonitorStatus(p) {
      const k = Number(p.monitorNum);
      if (k > st.monitored.length) fault();
      const list = st.monitored.slice(0, Math.max(0, k));
      const time = new Date().toISOString().slice(0, 19).replace('T', ' ').replace(/-/g, '/');
      return '<ns:MonitorList><nErrorCode>0</nErrorCode><nMonitorNum>' + list.length + '</nMonitorNum>' +
        list.map((m) => '<arrList>' + switchXml('monitorInfo', m.sw) + '<isAlive>' + m.alive + '</isAlive><recvFlag>' +
          m.answered + '</recvFlag><time>' + time + '</time></arrList>').join('') + '</ns:MonitorList>';
    },
    SetDeviceCfgEx(p, who) {
      const known = findKnown(p.macAddr);
      if (!known) fault();
      const operate = Number(p.operate);
      const op = { mac: p.macAddr, operate, result: -1, sw: { ...known }, sender: who.label };
      st.ops.push(op);
      if (operate > 3) fault();
      const n = byMac(p.macAddr);
      setTimeout(() => {
        if (!n || !n.on) { setTimeout(() => { op.result = -2; }, 1500); return; }
        if (p.oldPassword !== n.password) { op.result = 1; return; }
        if (operate === 0) {
          for (const k of ['systemName', 'location', 'agentIpAddr', 'agentNetmask', 'agentGateway']) n.sw[k] = p[k];
          n.sw.dhcpMode = Number(p.dhcpMode); n.sw.groupTimer = Number(p.groupTimer);
        } else if (operate === 1) n.password = p.newPasseord;
        else if (operate === 3) Object.assign(n.sw, { systemName: '', location: '' });
        op.result = 0; op.sw = { ...n.sw };
        const d = st.discovered.findIndex((s) => s.macAddr === n.sw.macAddr);
        if (d >= 0) st.discovered[d] = { ...n.sw };
        const m = st.monitored.find((x) => x.sw.macAddr === n.sw.macAddr);
        if (m) m.sw = { ...n.sw };
        if (live) {
          // The result in the operation feed, and the switch's row changed.
          const seq = st.opFeed.length + 1;
          st.opFeed.push({ seq, sender: op.sender, operate, result: 0, time: new Date().toISOString(), agentInfo: { ...n.sw } });
          publish('device_set', { operations: [st.opFeed[seq - 1]] });
          touch(n.sw.macAddr);
        }
      }, 600);
      return fields('SetDeviceCfgExResponse', [['errorcode', 0]]);
    },
    GetOperateResult() {
      const done = st.ops.filter((o) => o.result !== -1);
      st.ops = st.ops.filter((o) => o.result === -1);
      return '<ns:OperateList><nOperateNum>' + done.length + '</nOperateNum>' +
        done.map((o) => '<arrList>' + switchXml('agentInfo', o.sw) + '<operate>' + o.operate + '</operate><result>' +
          o.result + '</result></arrList>').join('') + '</ns:OperateList>';
    },
    SetFwFilePath(p, who) {
      if (ownerRefuses(who, 'SetFwFilePath')) return fields('SetFwFilePathResponse', [['errorcode', 1]]);
      if (st.upgrades.length && st.owner.owner) Object.assign(st.owner, { endedBy: who.label, endedWhy: 'new firmware settings' });
      st.upgrades = [];
      Object.assign(st.owner, { owner: who.label, setBy: who.label, startedBy: '', startedAt: '' });
      setImmediate(publishUpgrade);
      let code = 0;
      const image = inFolder(dirs.firmware, p.strFwFilePath);
      if (image && fs.existsSync(image) && fs.lstatSync(image).isFile()) {
        st.fw.path = image; st.fw.type = p.strUpType.slice(0, 11); st.fw.key = p.strEncryptKey.slice(0, 9);
        if (Number(p.intFileSize) > 0) st.fw.size = Number(p.intFileSize); else code = 1;
      } else code = 1;
      return fields('SetFwFilePathResponse', [['errorcode', code]]);
    },
    AddUpgradeAgentEx(p, who) {
      const known = findKnown(p.macAddr);
      if (!known || ownerRefuses(who, 'AddUpgradeAgentEx')) fault();
      if (who.force) st.owner.owner = who.label;
      st.upgrades.push({ mac: p.macAddr, ip: known.agentIpAddr, state: 0, active: 0, size: 0, sent: 0, failed: 0 });
      setImmediate(publishUpgrade);
      return fields('AddUpgradeAgentExResponse', [['errorcode', 0]]);
    },
    StartUpgrade(p, who) {
      if (ownerRefuses(who, 'StartUpgrade')) fault();
      // A second start while one runs adds nothing: one switch at a time.
      if (!st.upgrades.some((u) => u.active) && !startNext()) fault();
      Object.assign(st.owner, { owner: who.force || !st.owner.owner ? who.label : st.owner.owner, startedBy: who.label,
        startedAt: new Date().toISOString() });
      setImmediate(publishUpgrade);
      return fields('StartUpgradeResponse', [['errorcode', 0]]);
    },
    EndUpgrade(p, who) {
      if (ownerRefuses(who, 'EndUpgrade')) return fields('EndUpgradeResponse', [['errorcode', 1]]);
      st.upgrades = [];
      Object.assign(st.owner, { owner: '', setBy: '', startedBy: '', startedAt: '', endedBy: who.label, endedWhy: 'EndUpgrade', refused: null });
      setImmediate(publishUpgrade);
      return fields('EndUpgradeResponse', [['errorcode', 0]]);
    },
    GetUpgradeStatus(p) {
      const u = st.upgrades.filter((x) => x.mac === p.strMacAddr).pop();
      if (!u) fault();
      const info = u.state === 9 ? { ...byMac(u.mac).sw } : blankSwitch();
      return '<ns:UpgradeInfo>' + [['isupgrading', u.active], ['upgradeStatus', u.state], ['fwFileSize', u.size],
        ['transmitedSize', u.sent], ['failedCode', u.failed], ['time', '2024/01/01 12:00:00']]
        .map(([k, v]) => '<' + k + '>' + v + '</' + k + '>').join('') + switchXml('agentInfo', info) + '</ns:UpgradeInfo>';
    },
    GetUpgradingAgent() {
      const u = st.upgrades.find((x) => x.active);
      return '<ns:UpgradeAddr><strMacAddr>' + (u ? u.mac : '0') + '</strMacAddr><strIpAddr>' + (u ? u.ip : '0') + '</strIpAddr></ns:UpgradeAddr>';
    },
    SaveFile(p) {
      const file = inFolder(dirs.lists, p.filepath);
      let code = 0;
      try { fs.writeFileSync(file, JSON.stringify(st.monitored.map((m) => ({ sw: m.sw, alive: m.alive })))); } catch { code = 1; }
      return fields('SaveFileResponse', [['errorcode', code]]);
    },
    SaveFileAs() { return fields('SaveFileAsResponse', [['errorcode', 0]]); },
    LoadFile(p) {
      let recs = [];
      const file = inFolder(dirs.lists, p.filepath);
      try { recs = JSON.parse(fs.readFileSync(file, 'utf8')); } catch {
        return '<ns:MonitorList><nErrorCode>1</nErrorCode><nMonitorNum>0</nMonitorNum></ns:MonitorList>';
      }
      st.monitored = [];
      for (const r of recs) {
        if (st.monitored.some((m) => m.sw.agentIpAddr === r.sw.agentIpAddr)) fault();
        st.monitored.push({ sw: r.sw, alive: 1, answered: 0, lastAnswer: Date.now() });
        touch(r.sw.macAddr);
      }
      publishWatched('loaded', recs.map((r) => r.sw.macAddr));
      return '<ns:MonitorList><nErrorCode>0</nErrorCode><nMonitorNum>' + recs.length + '</nMonitorNum>' +
        recs.map((r) => '<arrList>' + switchXml('monitorInfo', r.sw) + '<isAlive>' + r.alive +
          '</isAlive><recvFlag>0</recvFlag><time></time></arrList>').join('') + '</ns:MonitorList>';
    },
    GetReqXmlList() {
      const names = Object.keys(TEMPLATES);
      return '<ns:ReqXmlList><nErrorCode>0</nErrorCode><nNum>' + names.length + '</nNum>' +
        names.map((n) => '<ReqXml>' + xmlEsc(n) + '</ReqXml>').join('') + '</ns:ReqXmlList>';
    },
    GetReqXmlFile(p) {
      if (!(p.strXmlName in TEMPLATES)) fault();
      return fields('GetReqXmlFileResponse', [['strXmlContent', TEMPLATES[p.strXmlName]]]);
    }
  };

  // Flat requests only: the page sends no nested parameters.
  function parseRequest(xml) {
    const m = /<(?:[\w.-]+:)?Body\b[^>]*>\s*<([\w.-]+):([\w.-]+)\s*(\/>|>([\s\S]*?)<\/\1:\2>)/.exec(xml);
    if (!m) return null;
    if (!new RegExp('xmlns:' + m[1] + '="urn:Ferno"').test(xml)) return { op: null };
    const names = [], params = {};
    const inner = m[4] || '';
    const re = /<([\w.-]+)(?:\s[^>]*)?(?:\/>|>([^<]*)<\/\1>)/g;
    let r, consumed = 0;
    while ((r = re.exec(inner))) {
      if (inner.slice(consumed, r.index).trim()) return { op: m[2], bad: 'unexpected content before <' + r[1] + '>' };
      names.push(r[1]); params[r[1]] = xmlUnesc(r[2] || '');
      consumed = re.lastIndex;
    }
    if (inner.slice(consumed).trim()) return { op: m[2], bad: 'unparsed content' };
    return { op: m[2], names, params };
  }

  function checkContract(req) {
    const want = OPS[req.op];
    if (want === undefined) return 'unknown operation ' + req.op;
    if (want === null) return 'operation ' + req.op + ' is not expected from the page';
    if (req.bad) return req.bad;
    const names = want.map((p) => p.name);
    if (req.names.join(' ') !== names.join(' ')) return req.op + ': parameters [' + req.names.join(' ') + '] instead of [' + names.join(' ') + ']';
    for (const p of want) {
      if (p.num && !/^-?\d+$/.test(req.params[p.name])) return req.op + ': ' + p.name + ' is not a number: "' + req.params[p.name] + '"';
    }
    return null;
  }

  function sendJson(res, status, obj) {
    res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', Connection: 'close' });
    res.end(JSON.stringify(obj));
  }

  // PUT /files/firmware/NAME: the same name rule and size cap as the server.
  function upload(req, res, url) {
    const m = /^\/files\/firmware\/(.*)$/.exec(url.pathname);
    if (!m) return sendJson(res, 405, { error: 'device lists are saved with SaveFile' });
    const name = m[1];
    if (!/^[A-Za-z0-9_-][A-Za-z0-9._-]{0,199}$/.test(name)) return sendJson(res, 400, { error: 'bad name' });
    const chunks = [];
    let size = 0;
    req.on('data', (c) => { size += c.length; if (size <= maxFirmwareBytes) chunks.push(c); });
    req.on('end', () => {
      if (size > maxFirmwareBytes) return sendJson(res, 413, { error: 'larger than max_firmware_bytes' });
      fs.writeFileSync(path.join(dirs.firmware, name), Buffer.concat(chunks));
      st.uploads = (st.uploads || 0) + 1;
      sendJson(res, 201, { name, size });
    });
  }

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (req.method === 'GET') {
      if (url.pathname.startsWith('/__ctl/')) return control(url, res);
      // A server without the event stream: 204 tells an EventSource not to
      // come back, and the page polls as it always did.
      if (url.pathname === '/events') {
        if (!live) { res.writeHead(204); return res.end(); }
        return openStream(req, res, url);
      }
      if (live && liveGet(url, res)) return;
      const line = req.method + ' ' + req.url + ' HTTP/' + req.httpVersion;
      let body = ' <HTML> SOAP method should be post. </HTML> ';
      // The page is assembled afresh for each request, so edits show on reload.
      if (line.includes('jquery.js')) {
        try { body = fs.readFileSync(path.join(webDir, 'node_modules/jquery/dist/jquery.min.js')); } catch { body = ' <HTML> the file not exist. </HTML> '; }
      } else if (line.includes('index.html')) body = buildPage();
      const hist = /^\/history\/(\w+)$/.exec(url.pathname);
      if (hist) return serveHistory(hist[1], url.searchParams, res);
      const listing = /^\/files\/(lists|firmware)$/.exec(url.pathname);
      if (listing) return sendJson(res, 200, { files: regularFiles(dirs[listing[1]]) });
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(body);
    }
    if (req.method === 'PUT' && url.pathname.startsWith('/files/')) return upload(req, res, url);
    if (live && req.method === 'POST' && url.pathname === '/watched') return postWatched(req, res);
    if (req.method !== 'POST') { res.writeHead(405); return res.end(); }
    // The real server refuses cross-origin posts; so does the fake.
    const host = req.headers.host || '';
    const origin = req.headers.origin;
    if (origin && origin !== 'http://' + host) { res.writeHead(403); return res.end('cross-origin'); }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const xml = Buffer.concat(chunks).toString('utf8');
      const parsed = parseRequest(xml);
      const send = (status, inner) => {
        res.writeHead(status, { 'Content-Type': 'text/xml; charset=utf-8', Connection: 'close' });
        res.end(envelope(inner));
      };
      const sendFault = (text) => send(500, '<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode><faultstring>' +
        xmlEsc(text) + '</faultstring></SOAP-ENV:Fault>');
      if (!parsed || !parsed.op) return sendFault('Method not implemented: method name or namespace not recognized');
      st.calls.push(parsed.op);
      if (req.headers['x-vanta-force'] === '1') (st.forced = st.forced || []).push(parsed.op);
      const bad = checkContract(parsed);
      const ctype = req.headers['content-type'] || '';
      if (bad || !/^text\/xml/.test(ctype)) {
        st.violations.push(bad || 'content type ' + ctype);
        return sendFault('contract violation: ' + (bad || ctype));
      }
      if (parsed.op === 'GSoapClose') { st.ended = true; req.socket.destroy(); return; }
      const who = { label: (req.headers['x-vanta-client'] || 'a client') + ' (127.0.0.1)', force: req.headers['x-vanta-force'] === '1' };
      try { send(200, handlers[parsed.op](parsed.params, who)); } catch (e) {
        if (e instanceof Fault) sendFault(e.message); else { st.violations.push('fake crashed: ' + e.stack); sendFault('crash'); }
      }
    });
  });

  // since/until as seconds or ISO 8601, mac, limit; newest first, as the real server answers.
  function serveHistory(table, q, res) {
    const rows = st.history[table];
    if (!rows) return sendJson(res, 404, { error: 'no such history' });
    // Like the real server: an unknown parameter is refused ("_" is jQuery's cache-buster).
    const unknown = [...q.keys()].find((k) => !['since', 'until', 'mac', 'limit', '_'].includes(k));
    if (unknown) return sendJson(res, 400, { error: 'unknown parameter ' + unknown });
    const when = (v) => (v === null ? null : /^[\d.]+$/.test(v) ? Number(v) * 1000 : Date.parse(v));
    const since = when(q.get('since')), until = when(q.get('until')), mac = q.get('mac') && histMac(q.get('mac'));
    const out = rows.filter((r) => {
      const t = Date.parse(r.time || r.start);
      return (since === null || t >= since) && (until === null || t <= until) && (!mac || r.mac === mac);
    }).reverse().slice(0, Number(q.get('limit') || 1000));
    return sendJson(res, 200, out);
  }

  function openStream(req, res, url) {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
    const c = { id: ev.nextStream++, res, client: url.searchParams.get('client') || '', since: new Date().toISOString() };
    res.write('retry: 500\n\n');
    res.write('id: ' + ev.id + '\nevent: hello\ndata: ' + JSON.stringify({ lastId: ev.id, client: c.client, peer: '127.0.0.1', boot: ev.boot }) + '\n\n');
    ev.clients.add(c);
    publish('clients', clientsJson());
    req.on('close', () => { ev.clients.delete(c); publish('clients', clientsJson()); });
  }

  function liveGet(url, res) {
    const after = Number(url.searchParams.get('after') || 0);
    if (url.pathname === '/state') {
      sendJson(res, 200, {
        engine: engineJson(), upgrade: upgradeJson(),
        switches: { discovered: st.discovered.length, watched: st.monitored.length },
        clients: { streams: clientsJson(), pushChannel: false },
        feeds: { lastEvent: ev.id, lastOperation: st.opFeed.length, lastTrap: st.trapFeed.length },
        adapters: [{ name: 'eth0', address: '192.168.7.2', netmask: '255.255.255.0' },
          ...(opts.switches ? [{ name: 'eth1', address: '198.18.0.2', netmask: '255.254.0.0' }] : [])],
        storage: { kept: true, state: 'opened', path: '', why: '', lastError: '' }
      });
    } else if (url.pathname === '/traps') {
      const traps = st.trapFeed.filter((t) => t.seq > after);
      sendJson(res, 200, { last: st.trapFeed.length, first: traps.length ? traps[0].seq : st.trapFeed.length + 1, traps });
    } else if (url.pathname === '/operations') {
      const operations = st.opFeed.filter((o) => o.seq > after);
      sendJson(res, 200, { last: st.opFeed.length, first: operations.length ? operations[0].seq : st.opFeed.length + 1, operations });
    } else if (url.pathname === '/watched') {
      const time = new Date().toISOString().slice(0, 19).replace('T', ' ').replace(/-/g, '/');
      sendJson(res, 200, { count: st.monitored.length,
        watched: st.monitored.map((m) => ({ ...m.sw, watched: true, isAlive: m.alive, recvFlag: m.answered, time })) });
    } else if (url.pathname === '/switches') {
      const rows = knownRows(), since = url.searchParams.get('since');
      const watched = new Set(st.monitored.map((m) => m.sw.macAddr));
      const row = (s) => ({ ...s, watched: watched.has(s.macAddr) });
      const n = since === null ? null : Number(since);
      // A number from another run (ahead of this one's) or none: the whole list.
      if (n === null || !(n <= sw.seq)) {
        sendJson(res, 200, { seq: sw.seq, whole: n !== null, switches: [...rows.values()].map(row) });
      } else {
        const changed = [...rows.values()].filter((s) => (sw.rowSeq.get(s.macAddr) || 0) > n).map(row);
        const removed = sw.gone.filter((g) => g.seq > n && !rows.has(g.mac)).map((g) => g.mac);
        sendJson(res, 200, { seq: sw.seq, switches: changed, removed });
      }
    } else return false;
    return true;
  }

  // POST /watched {"add":[{macAddr, ipAddr}]} or {"remove":[ip]}: one answer, one event.
  function postWatched(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      let body;
      try { body = JSON.parse(Buffer.concat(chunks).toString('utf8')); } catch { return sendJson(res, 400, { error: 'not JSON' }); }
      st.watchPosts = (st.watchPosts || 0) + 1;
      const added = [], removed = [], refused = [];
      const ips = new Set(st.monitored.map((m) => m.sw.agentIpAddr));
      const discovered = new Map(st.discovered.map((s) => [s.macAddr, s]));
      for (const a of body.add || []) {
        if (ips.has(a.ipAddr)) { refused.push({ macAddr: a.macAddr, why: 'already watched' }); continue; }
        const found = discovered.get(a.macAddr);
        const sw = found && found.agentIpAddr === a.ipAddr ? { ...found } : Object.assign(blankSwitch(), { agentIpAddr: a.ipAddr, macAddr: a.macAddr });
        st.monitored.push({ sw, alive: 1, answered: 0, lastAnswer: Date.now() });
        discovered.delete(a.macAddr);
        ips.add(a.ipAddr); added.push(a.macAddr); touch(a.macAddr);
      }
      if (added.length) st.discovered = [...discovered.values()];
      for (const ip of body.remove || []) {
        const i = st.monitored.findIndex((m) => m.sw.agentIpAddr === ip);
        if (i < 0) continue;
        st.discovered.push(st.monitored[i].sw); touch(st.monitored[i].sw.macAddr);
        st.monitored.splice(i, 1); removed.push(ip);
      }
      if (added.length || removed.length) publishWatched(added.length ? 'added' : 'removed', added.concat(removed));
      sendJson(res, 200, { added, removed, refused, count: st.monitored.length });
    });
  }

  // Changes at a steady rate, each logged with its time so that a benchmark
  // can see how long the page took to show it.
  let churn = null;
  function startChurn(rate) {
    clearInterval(churn);
    if (!rate) return;
    const every = Math.max(1, Math.round(1000 / rate));
    let k = 0, rows = [];
    churn = setInterval(() => {
      // Every switch of the list, watched or not; the first ones are in sight.
      if (k % 100 === 0) rows = [...knownRows().values()];
      if (!rows.length) return;
      // One change in ten goes to the first rows, which are in sight.
      const s = rows[k % 10 === 0 ? (k / 10) % Math.min(20, rows.length) : Math.floor(Math.random() * rows.length)];
      k++;
      const t = Date.now(), text = 'chg-' + t + '-' + k;
      s.location = text;
      const n = byMac(s.macAddr);
      if (n) n.sw.location = text;
      st.changes.push({ mac: s.macAddr, text, t });
      if (st.changes.length > 20000) st.changes.splice(0, 10000);
      touch(s.macAddr);
    }, every);
  }

  function control(url, res) {
    const q = url.searchParams, what = url.pathname.slice('/__ctl/'.length);
    let out = { ok: true };
    const n = q.get('mac') && byMac(q.get('mac'));
    if (what === 'off' && n) n.on = false;
    else if (what === 'on' && n) n.on = true;
    else if (what === 'trap' && n) {
      const d = new Date(), p = (x) => String(x).padStart(2, '0');
      st.traps.push({ time: d.getFullYear() + '/' + p(d.getMonth() + 1) + '/' + p(d.getDate()) + ' ' + p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds()),
        ip: n.sw.agentIpAddr, text: q.get('text') || 'link up', location: n.sw.location });
      st.history.traps.push({ time: d.toISOString(), mac: histMac(n.sw.macAddr), ip: n.sw.agentIpAddr, form: 'short',
        location: '', text: q.get('text') || 'link up' });
      if (live) {
        const t = { seq: st.trapFeed.length + 1, time: st.traps[st.traps.length - 1].time, ip: n.sw.agentIpAddr,
          string: q.get('text') || 'link up', location: n.sw.location };
        st.trapFeed.push(t);
        publish('trap', t);
      }
    } else if (what === 'hold') st.hold = q.get('on') === '1';
    else if (what === 'churn') startChurn(Number(q.get('rate') || 0));
    else if (what === 'changes') out = st.changes.filter((c) => c.t >= Number(q.get('since') || 0));
    else if (what === 'restart') {
      // A new run: a new boot id, and the streams cut as a restart cuts them.
      ev.boot = boot(); sw.seq = 0; sw.rowSeq.clear(); sw.gone = [];
      for (const c of ev.clients) c.res.destroy();
      ev.clients.clear();
    } else if (what === 'state') out = { switches: network.slice(0, 4).map((x) => ({ ...x.sw, on: x.on, password: x.password })), calls: st.calls,
      ended: st.ended, forced: st.forced || [], watchPosts: st.watchPosts || 0, owner: st.owner, watched: st.monitored.length };
    else if (what === 'violations') out = st.violations;
    else out = { ok: false };
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(out));
  }

  return {
    server,
    listen(port = 0) {
      return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server.address().port)));
    },
    close() {
      clearInterval(tick); clearInterval(churn); clearTimeout(sw.timer);
      for (const c of ev.clients) c.res.destroy();
      server.closeAllConnections?.();
      return new Promise((r) => server.close(() => r()));
    },
    network, state: st
  };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  const fake = createFakeServer({ engineCode: Number(process.env.FAKE_ENGINE_CODE || 0) });
  const port = await fake.listen(Number(process.argv[2] || 0));
  const fw = path.join(os.tmpdir(), 'vanta-fake-firmware.bin');
  fs.writeFileSync(fw, Buffer.alloc(3000, 0x5a));
  console.log('page: http://127.0.0.1:' + port + '/tools/js_client/index.html');
  console.log('a firmware file to use: ' + fw + ' (3000 bytes)');
}
