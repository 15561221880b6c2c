// IGMP membership reports for the engine's multicast group.
#pragma once
#include <cstdint>

void IgmpReportThread();
// IGMP version 1 membership report for the group (network order).
const uint32_t IGMP_REPORT_LEN = 8;
void BuildIgmpReport(uint32_t groupAddr, uint8_t report[IGMP_REPORT_LEN]);
// RFC 1071 Internet checksum, in host order (store it big-endian).
uint16_t InternetChecksum(const uint8_t *bytes, uint32_t len);
// Sends the report to the group out of every interface; 1 if any send left.
int SendIgmpReport(int rawSock, const uint8_t report[IGMP_REPORT_LEN]);
