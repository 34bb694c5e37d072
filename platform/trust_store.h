// The certificates this system trusts for TLS servers, as one PEM file that both TLS
// libraries can read. On Linux that is the distribution's bundle, named as OpenSSL names its
// default file: SSL_CERT_FILE when set, otherwise the file OpenSSL was built with (on Debian
// /usr/lib/ssl/cert.pem, a link to /etc/ssl/certs/ca-certificates.crt); nothing is written.
// On Windows the certificates live in certificate stores, which neither OpenSSL nor the MQTT
// library reads: those of the Root and the intermediate CA stores of the machine and of the
// user (less any certificate in a Disallowed store) are written, through CryptoAPI, to a file
// of this process's own in the user's temporary folder, which only that user may open.
#pragma once

#include <string>

// The path of the system store's PEM file, made afresh on Windows (the stores read again and
// the file replaced whole, so that a reader never sees half of it). Empty when there is none,
// with *pstrProblem (may be null) saying why.
std::string SystemTrustStoreFile(std::string* pstrProblem);

// Removes the file SystemTrustStoreFile wrote, if it wrote one.
void RemoveSystemTrustStoreFile();
