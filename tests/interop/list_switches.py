#!/usr/bin/env python3
"""Lists the switches the server has found, through a zeep client built from
the served description: list_switches.py [WSDL_URL]"""
import sys

import zeep

url = sys.argv[1] if len(sys.argv) > 1 else "http://localhost:64567/Device.wsdl"
client = zeep.Client(url)
answer = client.service.GetSwitchInfoList(monitorNum=0)
print(answer.nSwitchNum, "switches")
for switch in answer.arrList:
    print(switch.macAddr, switch.agentIpAddr, switch.productName, switch.systemName)
