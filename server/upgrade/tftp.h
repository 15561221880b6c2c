// The TFTP transfer of the firmware image, answered on ReceiveThread.
#pragma once
#include <cstdint>
#include "upgrade/upgrade_list.h"

int HandleTftpPacket(ReceivedPacket *p);
// Packet builders; each returns the length written.
// buf holds at least strlen(path) + 9 bytes (the path is cut at FW_PATH_MAX).
uint32_t BuildWriteRequest(uint8_t *buf, const char *path);
// buf holds at least n + 4 bytes; n is at most 512.
uint32_t BuildDataPacket(uint8_t *buf, uint16_t block, const uint8_t *bytes, uint32_t n);

