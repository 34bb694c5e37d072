// The check both TLS channels make of the client certificate and key files before offering
// them, so that a file that cannot be read is named in the log instead of showing as a
// failed handshake.
#pragma once

#include <string>

// The empty text when the named files can be read (or neither is named); otherwise one
// sentence saying which file cannot be read and why, or that a key was named without a
// certificate. strKey may be empty: the certificate file then holds the key as well.
std::string ClientCertFilesProblem(const std::string& strCert, const std::string& strKey);
