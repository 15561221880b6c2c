// Server TLS through the runtime's OpenSSL support. The certificate chain and
// its key come from two files, as certificate tools and ACME clients write
// them; the runtime's own loader wants both in one.
#include "host/access/tls_server.h"
#include "soapH.h"
#include <openssl/err.h>
#include <openssl/ssl.h>

static std::string OpenSslError()
{
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
}

bool TlsServerSetup(struct soap *soap, const std::string &certFile, const std::string &keyFile, std::string *error)
{
    soap_ssl_init();
    // No client certificates; TLS 1.2 and 1.3 only.
    if (soap_ssl_server_context(soap, SOAP_SSL_NO_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr) != SOAP_OK || !soap->ctx) {
        *error = "cannot create the TLS context";
        return false;
    }
    if (SSL_CTX_use_certificate_chain_file(soap->ctx, certFile.c_str()) != 1) {
        *error = "tls_cert " + certFile + ": " + OpenSslError();
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(soap->ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        *error = "tls_key " + keyFile + ": " + OpenSslError();
        return false;
    }
    if (SSL_CTX_check_private_key(soap->ctx) != 1) {
        *error = "tls_key " + keyFile + " does not belong to tls_cert " + certFile;
        return false;
    }
    return true;
}
