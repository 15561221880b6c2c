// The jobs' rows in the state database: one row a job, its whole record as
// a JSON text the job runner (jobs/) writes and reads. Passwords are never
// part of it: the runner keeps them in memory only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct JobRow {
    int64_t id;
    std::string doc;   // the job's JSON record
};

// True when a state folder is configured: jobs are then stored, and a store
// that fails is a job not taken. False: jobs live in memory only.
bool JobStoreWanted();
// Inserts or replaces the row; false when it was not stored.
bool JobStoreSave(const JobRow &row);
// Every stored job, oldest first; false when nothing could be read.
bool JobStoreLoad(std::vector<JobRow> *rows);
