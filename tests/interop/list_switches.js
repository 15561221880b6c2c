// Lists the switches the server has found, through a client that Node's soap
// package builds from the served description: node list_switches.js [WSDL_URL]
'use strict';
const soap = require('soap');

async function main() {
  const url = process.argv[2] || 'http://localhost:64567/Device.wsdl';
  const client = await soap.createClientAsync(url);
  const [answer] = await client.GetSwitchInfoListAsync({ monitorNum: 0 });
  console.log(answer.nSwitchNum, 'switches');
  for (const s of answer.arrList || []) {
    console.log(s.macAddr, s.agentIpAddr, s.productName, s.systemName);
  }
}

main().catch((err) => {
  console.error(err.message);
  process.exit(1);
});
