// The upgrade scheduler: its timer, the pass over the list on each expiry,
// and the switches' upgrade answers and rediscovery.
#pragma once
#include <cstdint>
#include "upgrade/upgrade_list.h"

// Milliseconds a switch in state 6 waits before it is looked for: its reboot
// time (signed, at most an hour; 110 s when 0) plus 180 s, never below 0.
uint32_t RebootWaitMs(const UpgradeRecord *rec);
// The scheduler pass, run on every expiry of the upgrade timer.
void UpgradeListProcess();
void UpgradeTimerThread();
// Creates the upgrade timer (the upgrade row's start); 1 on success.
int CreateUpgradeTimer();
void CloseUpgradeTimer();
// Arms the timer: first expiry after 1 s, then every 1000 ms of engine time.
int ArmUpgradeTimer();
void CancelUpgradeTimer();
int HandleUpgradeReply(ReceivedPacket *p);
int HandleRediscovery(ReceivedPacket *p);
// The rediscovery request of a rebooted switch; returns the length written.
uint32_t BuildRediscoveryRequest(uint8_t *buf);
