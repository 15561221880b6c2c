// The process's lock order, the one place it is written: a thread that holds
// a lock takes only locks of a higher rank. MutexLock checks it where the
// check is on (debug and sanitizer builds, the unit tests) and stops the
// program at the first lock taken out of order. Every lock of the server is
// a SyncMutex with one of these ranks.
#pragma once

enum LockRank {
    // Held across each part of the process's start (host/main.cpp): a stop
    // on a signal waits for the part being started.
    RANK_PROCESS_START = 1,  // s_startLock (host/main.cpp): the parts started so far
    // Held across a whole engine start or stop, which takes most locks below.
    RANK_SERVICE_START,      // StartEngineService's turn (service/service_layer.cpp)
    RANK_ENGINE_LIFECYCLE,   // s_lifecycleMutex (engine/engine.cpp): EngineStart/EngineStop
    RANK_MONITOR_STORE_TURN, // s_storeTurn (monitor/monitor.cpp): one storer of changed entries

    // The engine and its modules.
    RANK_UPGRADE_LIST,       // s_listLock (upgrade/upgrade_list.cpp): the upgrade list, firmware settings
    RANK_OPERATIONS,         // g_setVecMutex (devcfg/operations.h): the operation list
    RANK_ACTIONS,            // g_actionMutex (engine/agent_table.h): pending actions; a
                             // discovery's callback stores agents under it
    RANK_AGENT_TABLE,        // g_discoverMutex (engine/agent_table.h): the discovered agents
    RANK_MONITOR,            // g_monitorMutex (monitor/monitor.h): the watched list
    RANK_SWITCH_CHANGES,     // s_changesLock (engine/switch_changes.cpp): the switch-change sequence
    RANK_ADAPTERS,           // g_adapterMutex (engine/adapters.h): adapters, sends, ARP changes
    RANK_SOCKETS,            // g_socketMutex (engine/adapters.h): the socket list
    RANK_RECEIVE_QUEUE,      // g_recvQueueMutex (engine/engine.h): PacketProcessThread's queue
    RANK_UPGRADE_QUEUE,      // s_queueLock (upgrade/upgrade_thread.cpp): UpgradeThread's queue
    RANK_TRAP_LIST,          // the trap list (monitor/traps.cpp)
    RANK_SEQUENCE,           // the request sequence counter (engine/engine.cpp)
    RANK_ARP_PINS,           // s_pinLock (engine/arp.cpp): the ARP pins and their file
    RANK_UPGRADE_OWNER,      // s_ownerLock (upgrade/upgrade_state.cpp): who started the upgrade
    RANK_UPGRADE_POST,       // s_postLock (upgrade/upgrade_state.cpp): the last progress posted

    // Taken under the engine's locks: what they record and whom they tell.
    RANK_ENGINE_STATE,       // s_lock (service/engine_state.cpp): who started the engine, when
    RANK_AUTOSTART,          // s_factsLock (host/autostart.cpp): the last start try
    RANK_HISTORY_DISCOVERED, // s_discoveredLock (state/history_changes.cpp): last descriptions seen
    RANK_HISTORY,            // s_lock (state/history.cpp): rows waiting for the writer
    RANK_STATE_DB,           // g_stateLock (state/state_db.cpp): the database and its statements
    RANK_STATE_READERS,      // s_readLock (state/state_db.cpp): the history's read connections, answers' budget
    RANK_MONITOR_RESTORE,    // s_restoreLock (monitor/monitor.cpp): the last restore's facts
    RANK_EVENT_STREAM,       // s_publishLock (host/event_stream.cpp): events for the dispatcher
    RANK_EVENT_RING,         // s_ringLock (host/event_stream.cpp): the event ring and its streams
    RANK_PUSH,               // s_sendMu (host/push.cpp): the push channel's connection
    RANK_LISTENER,           // s_lock (host/listener.cpp): connection slots and the request queue
    RANK_USERS,              // s_lock (host/access/users.cpp): the accounts as last read
    RANK_SESSIONS,           // s_lock (host/access/sessions.cpp): the page's login sessions
    RANK_AUTH_GATE,          // s_lock (host/auth_gate.cpp): credential checks and budgets
    RANK_REFUSALS,           // s_lock (host/access/refusals.cpp): refusals counted this window
    RANK_LOG,                // s_writeMu (platform/log.cpp): one line at a time, under anything
};
