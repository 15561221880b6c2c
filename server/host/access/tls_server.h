// The HTTPS side of the SOAP runtime: one OpenSSL context for all connections.
#pragma once
#include <string>
struct soap;

// Gives the runtime context a server TLS context with the PEM certificate
// chain and private key; false with the reason in error.
bool TlsServerSetup(struct soap *soap, const std::string &certFile, const std::string &keyFile, std::string *error);
