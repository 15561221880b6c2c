// ---------------------------------------------------------------------------
// Names and explanations shown for the service's codes and fields.
// ---------------------------------------------------------------------------
var OPERATE_NAMES = { 0: 'Apply settings', 1: 'Change password', 2: 'Apply settings without address', 3: 'Restore factory defaults' };

var UPGRADE_STATES = {
  0: ['Waiting', 'queued, not started yet'],
  1: ['Requested', 'upgrade announced, waiting for the switch to accept'],
  2: ['WriteRequested', 'file transfer requested, waiting for the switch'],
  3: ['Erasing', 'the switch is erasing its flash'],
  4: ['Transferring', 'sending the file'],
  5: ['LastBlockSent', 'last part sent, waiting for the switch to confirm'],
  6: ['Rebooting', 'file written, the switch is restarting'],
  7: ['Rediscovering', 'looking for the switch after its restart'],
  9: ['Succeeded', 'the switch answered after the upgrade'],
  10: ['Failed', 'the upgrade of this switch ended with a failure']
};
var UPGRADE_FAILURES = {
  1: 'The file could not be opened on the server (missing or unreadable).',
  2: 'The server could not read the next part of the file.',
  3: 'The switch did not answer the upgrade request.',
  4: 'The switch refused the upgrade (wrong password or upgrade type?).',
  5: 'The switch did not start receiving the file (or did not finish erasing its flash in time).',
  6: 'The size of the file could not be determined on the server.',
  7: 'The switch stopped confirming parts of the file.',
  8: 'The switch did not come back after restarting.',
  9: 'The switch aborted the file transfer with an error.',
  10: 'The switch refused the file (status 10: the file does not suit it?).'
};

// Friendly names for the details panel; the element name is shown beside them.
var LABELS = {
  productName: 'Product', systemName: 'Name', location: 'Location', systemTime: 'System time',
  controllerIPURL: 'Controller URL', controlledByAC: 'Controlled by AC', loginUser: 'Login user',
  customerserialnumber: 'Serial number', fwVersion2: 'Firmware version 2', bootupimageid: 'Boot image',
  agentIpAddr: 'IP address', agentNetmask: 'Netmask', agentGateway: 'Gateway', agentDNS1: 'DNS 1', agentDNS2: 'DNS 2',
  trapIpAddr: 'Trap address', newPasseord: 'New password', oldPassword: 'Password', dhcpMode: 'Address mode',
  fwVersion: 'Firmware', productType: 'Product type', httpPort: 'HTTP port', groupTimer: 'Group timer',
  lldpMode: 'LLDP mode', lldpAuthenkey: 'LLDP key', snmpMode: 'SNMP mode', agentProtoVer: 'Protocol version',
  agentFamilyType: 'Family type', agentInterfaceVer: 'Interface version', upgradeDelayTime: 'Upgrade delay (s)',
  upgradeRebootTime: 'Reboot time (s)', upgradeEreaseFlashTime: 'Flash erase time (s)', vlanID: 'VLAN',
  deviceMode: 'Device mode', remotesNum: 'Remote devices', remoteMacAddr: 'Remote MAC addresses',
  txOfRemoteDevice: 'Remote TX', rxOfRemoteDevice: 'Remote RX', errString: 'Error text', macAddr: 'MAC address',
  isLoaderMode: 'Loader mode', wifiEnable: 'Wi-Fi enabled', wifiSSID: 'SSID', wifiKey: 'Wi-Fi key',
  wifiBand: 'Band', wifiChannel: 'Channel', wifiCurrentChannel: 'Current channel', wifiSecurity: 'Security',
  radiusIP: 'RADIUS server', radiusPort: 'RADIUS port', radiusSecret: 'RADIUS secret', wifi80211Mode: '802.11 mode',
  wifiVisible: 'SSID visible', wifiSupportChannel: 'Supported channels', wifiChannelWidth: 'Channel width',
  wifiSSIDIsolution: 'SSID isolation', wifiVlanID: 'Wi-Fi VLAN', bandwidthControl: 'Bandwidth control',
  rssiScanner: 'RSSI scanner', txPowerLevel: 'TX power', fwDomain: 'Firmware domain',
  wifiBandSteering: 'Band steering', wifiRoaming: 'Roaming'
};
var SECRET_FIELDS = { wifiKey: 1, wifiKey5G: 1, radiusSecret: 1, radiusSecret5G: 1, lldpAuthenkey: 1, oldPassword: 1, newPasseord: 1 };
var DETAIL_GROUPS = [
  ['Identity', 'productName systemName location macAddr fwVersion fwVersion2 customerserialnumber productType bootupimageid isLoaderMode systemTime errString'],
  ['Addresses', 'agentIpAddr agentNetmask agentGateway agentDNS1 agentDNS2 trapIpAddr dhcpMode httpPort vlanID'],
  ['Management', 'loginUser oldPassword newPasseord controllerIPURL controlledByAC groupTimer lldpMode lldpAuthenkey snmpMode deviceMode remotesNum remoteMacAddr txOfRemoteDevice rxOfRemoteDevice'],
  ['Agent and upgrade', 'agentProtoVer agentFamilyType agentInterfaceVer upgradeDelayTime upgradeRebootTime upgradeEreaseFlashTime funBitmap0 funBitmap1 funBitmap2 funBitmap3 fwDomain'],
  ['Wi-Fi 2.4 GHz', 'wifiEnable wifiSSID wifiKey wifiBand wifiChannel wifiCurrentChannel wifiSecurity radiusIP radiusPort radiusSecret wifi80211Mode wifiVisible wifiSupportChannel wifiChannelWidth wifiSSIDIsolution wifiVlanID bandwidthControl rssiScanner txPowerLevel wifiBandSteering wifiRoaming'],
  ['Wi-Fi 5 GHz', 'wifiEnable5G wifiSSID5G wifiKey5G wifiChannel5G wifiCurrentChannel5G wifiSecurity5G radiusIP5G radiusPort5G radiusSecret5G wifi80211Mode5G wifiVisible5G wifiSupportChannel5G wifiChannelWidth5G wifiSSIDIsolution5G wifiVlanID5G bandwidthControl5G rssiScanner5G txPowerLevel5G']
];
