// Plans and jobs over HTTP (JSON), behind the listener's guard and login as
// every request is:
//   POST /plans                 the plan of a CSV or of a selection with patterns (changes nothing)
//   POST /jobs                  apply a plan now or in a window: 201 and the job, 409 and the plan
//   GET  /jobs, GET /jobs/ID    every job, one job with its switches
//   POST /jobs/ID/cancel        cancel (whoever set it up, or an administrator)
//   POST /jobs/ID/passwords     the switch passwords again, after a restart
//   GET  /jobs/ID/undo          the plan that puts back what the job changed (CSV and plan)
#pragma once
#include <string>
struct soap;

// Serves the request when its path is one of the above; false otherwise
// (the request is then served as SOAP or GET as before).
bool ServeJobsRequest(struct soap *soap, const std::string &request);
