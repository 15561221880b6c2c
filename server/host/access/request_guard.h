// Refuses requests that a foreign web page or a rebound DNS name could send.
#pragma once
#include <string>
#include <vector>

// 1 when the request may be served: Host (when sent) names localhost,
// 127.0.0.1 or [::1] at any port, or one of allowed; Origin (when sent)
// names one of those too. Either may be null when the request has none.
int RequestAllowed(const char *host, const char *origin, const std::vector<std::string> &allowed);
