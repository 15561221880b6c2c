// The upgrade list as every front end sees it: who set it up and started it,
// each switch's progress, and the "upgrade" event when any of that changes.
#pragma once
#include <string>

// Who gave the firmware settings and who started the upgrade (the service's
// requester labels); both are forgotten when the list is cleared.
void NoteFirmwareSetBy(const std::string &who);
void NoteUpgradeStartedBy(const std::string &who);
void ForgetUpgradeOwners();
// Who ended the last list and why ("EndUpgrade", "new firmware settings"),
// kept until the next one ends.
void NoteUpgradeEndedBy(const std::string &who, const std::string &why = "EndUpgrade");

// A requester as the owner rule knows it: key tells one client from
// another (its label without the port, its user), shown names it.
struct UpgradeActor {
    std::string key;
    std::string shown;
    bool force;   // X-Vanta-Force: 1
};
// The owner rule: one client owns the list from the moment it sets it up
// (or first adds to or starts a list nobody owns); another client may add
// to, start, re-point or end it only once the list is finished (no switch
// waiting or under way) or with force, and then owns it. what: the
// operation. False when refused: the refusal is kept for /state
// ("refused") and logged, and nothing changes.
bool UpgradeActorMay(const UpgradeActor &actor, const char *what);
// Who owns the list now, as the owner rule shows it ("" for nobody), and who
// ended the last list ("WHO at TIME", "" when none was ended).
std::string UpgradeOwner();
std::string UpgradeLastEndedBy();
// Whether the list has switches not yet succeeded or failed.
bool UpgradeListUnfinished();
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
