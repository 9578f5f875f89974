// Where the tests find the HTTPS servers that the CTest fixtures start (scripts/https-server):
// nginx (fixture https_server) and the fault server (fixture fault_server). Both serve the
// same document root. A test that uses one declares the fixture; run outside CTest, the
// helpers fail the test with a message saying so.
#pragma once

#include <string>

namespace testing_support {

// nginx: "https://127.0.0.1:PORT", the directory it serves, and the test CA (PEM) whose
// certificate it presents.
std::string baseUrl();
std::string documentRoot();
std::string caFile();

// The CA of faultServerOtherCaUrl's certificate.
std::string otherCaFile();

// The fault server (modes in tests/support/fault_server.py), with the same CA.
std::string faultServerUrl();
// The same modes, presenting a certificate from a CA the tests never trust.
std::string faultServerOtherCaUrl();
// The same modes, presenting a certificate from the test CA for another host name.
std::string faultServerWrongNameUrl();
// A listener that never accepts: a connection is made by the kernel, TLS never starts.
std::string faultServerSilentUrl();

}  // namespace testing_support
