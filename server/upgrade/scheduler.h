// The upgrade scheduler, the one owner of every switch's state: the start of
// each switch, its failure or success, the once-a-second pass over the list,
// and the switches' answers (upgrade reply, TFTP, rediscovery). The TFTP
// steps (tftp.h) say what an answer means; the scheduler acts on it. Its own
// state (the upgrade timer, whether the list rests, the start counter) is
// private to scheduler.cpp; the resting flag and the counter are guarded by
// the list's lock.
#pragma once
#include <string>
#include <cstdint>
#include "upgrade/upgrade_list.h"

// Milliseconds a switch in state 6 waits before it is looked for: its reboot
// time (signed, at most an hour; 110 s when 0) plus 180 s, never below 0.
uint32_t RebootWaitMs(const UpgradeRecord *rec);

// Creates the upgrade timer (the upgrade row's start); 1 on success.
int CreateUpgradeTimer();
void CloseUpgradeTimer();
// Arms the timer: first expiry after 1 s, then every 1000 ms of engine time.
int ArmUpgradeTimer();
void CancelUpgradeTimer();
// Waits up to ms for an expiry of the timer: 1 expired, 0 not yet, negative
// when the timer is gone.
int WaitUpgradeTimer(uint32_t ms);

// Arms the timer and starts the first waiting switch (or, with
// upgrade_parallel N > 1, up to N). 1 when a switch was started.
int StartUpgrade();
// Switches under way now (started, not yet succeeded or failed).
int UpgradeRunningCount();
// Caller holds UpgradeListLock(). With upgrade_parallel 1 starts the first
// waiting switch; with N > 1 starts waiting switches until N are in
// progress, unless the list rests.
int StartNextUpgrade();
// Stops the timer and discards every record, taking back their static ARP
// entries; discarded, when given, receives what they came to. A switch whose
// upgrade began and did not end has its history row ended with cause.
int ClearUpgradeList(UpgradeTally *discarded = nullptr, const std::string &cause = "cut short by the server's stop");
// ClearUpgradeList unless a switch is being written (states 1 to 5), in
// which case nothing changes: 0. Checked and cleared under one hold of the
// list's lock, so that no switch starts in between.
int ClearUpgradeListIfIdle(UpgradeTally *discarded = nullptr, const std::string &cause = "ended by new firmware settings");

// The scheduler pass, run on every expiry of the upgrade timer.
void UpgradeListProcess();
// The switches' answers; each returns 1 when the packet moved its transfer.
// TFTP datagrams come on ReceiveThread, the others on UpgradeThread.
int HandleUpgradeReply(ReceivedPacket *p);
int HandleTftpPacket(ReceivedPacket *p);
int HandleRediscovery(ReceivedPacket *p);
// The rediscovery request of a rebooted switch; returns the length written.
uint32_t BuildRediscoveryRequest(uint8_t *buf);
