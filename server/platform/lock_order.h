// The process's lock order, the one place it is written: a thread that holds
// a lock takes only locks of a higher rank. MutexLock checks it where the
// check is on (debug and sanitizer builds, the unit tests) and stops the
// program at the first lock taken out of order.
#pragma once

enum LockRank {
    RANK_UPGRADE_LIST = 1,   // g_upgradeListMutex (upgrade/upgrade_thread.h): the upgrade list
    RANK_OPERATIONS,         // g_setVecMutex (devcfg/operations.h): the operation list
    RANK_ACTIONS,            // g_actionMutex (engine/agent_table.h): pending actions; a
                             // discovery's callback stores agents under it
    RANK_AGENT_TABLE,        // g_discoverMutex (engine/agent_table.h): the discovered agents
    RANK_MONITOR,            // g_monitorMutex (monitor/monitor.h): the watched list
    RANK_ADAPTERS,           // g_adapterMutex (engine/adapters.h): adapters, sends, ARP changes
    RANK_SOCKETS,            // g_socketMutex (engine/adapters.h): the socket list
    RANK_RECEIVE_QUEUE,      // g_recvQueueMutex (engine/engine.h): PacketProcessThread's queue
    RANK_UPGRADE_QUEUE,      // g_upgradeQueueMutex (upgrade/upgrade_thread.h): UpgradeThread's queue
    RANK_TRAP_LIST,          // the trap list (monitor/traps.cpp)
    RANK_SEQUENCE,           // the request sequence counter (engine/engine.cpp)
};
