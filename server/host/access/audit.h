// The audit trail of served requests: every request that changes something
// (a SOAP operation in the list of changing ones, an image upload) becomes one
// history row with its client, user, operation, the switches it names and
// its outcome.
#pragma once
#include <string>

// The operation a request calls: the SOAP body's first element, or
// "UploadFirmware NAME" for PUT /files/firmware/NAME; empty when it changes
// nothing.
std::string AuditedOperation(const std::string &request);
// The MAC addresses (as "00:11:22:33:44:55") and watched-list addresses
// (strIpAddress) the request names, comma-separated, each once.
std::string AuditedSwitches(const std::string &request);
// Records the served request when it changes something. user: the Basic
// credential's user, or empty; soapError: the context's error after serving.
void AuditServedRequest(const std::string &client, const char *user, const std::string &request, int soapError);
