// ---------------------------------------------------------------------------
// The service contract (namespace urn:Ferno, RPC style, SOAP 1.1 encoding).
// ---------------------------------------------------------------------------
var NS_ENV = 'http://schemas.xmlsoap.org/soap/envelope/';
var NS_ENC = 'http://schemas.xmlsoap.org/soap/encoding/';

// Every element of ns:SwitchInfo in contract order: s = text, n = number.
var SWITCH_FIELDS = CONTRACT.SwitchInfo.map(function (f) {
  var p = f.split(':'); return { name: p[0], num: p[1] === 'n' };
});
var FIELD_IS_NUM = {};
SWITCH_FIELDS.forEach(function (f) { FIELD_IS_NUM[f.name] = f.num; });

// The 60 parameters of ns:SetDeviceCfgEx in contract order.
var CFGEX_PARAMS = CONTRACT.operations.SetDeviceCfgEx.map(function (p) { return p.split(':')[0]; });
