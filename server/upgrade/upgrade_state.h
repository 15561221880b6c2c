// The upgrade list as every front end sees it: who set it up and started it,
// each switch's progress, and the "upgrade" event when any of that changes.
#pragma once
#include <string>

// Who gave the firmware settings and who started the upgrade (the service's
// requester labels); both are forgotten when the list is cleared.
void NoteFirmwareSetBy(const std::string &who);
void NoteUpgradeStartedBy(const std::string &who);
void ForgetUpgradeOwners();
// Who ended the last list (EndUpgrade), kept until the next one ends.
void NoteUpgradeEndedBy(const std::string &who);
// The firmware settings, the list with each switch's progress, who started
// it and when, as one JSON object text (the "upgrade" part of GET /state and
// the data of the "upgrade" event).
std::string UpgradeStateJson();
// True while a switch of the list is being written (states 1 to 5).
bool UpgradeWriting();
// Posts "upgrade" when the list changed since the last post: always for a
// new state or a new switch, at most every half second for progress alone.
// force posts in any case (the service's own changes).
void PostUpgradeChanged(bool force);
