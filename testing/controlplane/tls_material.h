#pragma once

#include <string>

namespace veltvpn::testcp {

struct TlsFiles {
  std::string caCert;      // PEM of the CA the clients trust
  std::string serverCert;  // PEM chain of the server
  std::string serverKey;   // PEM private key, mode 0600
};

inline constexpr const char* kDefaultServerNames = "IP:127.0.0.1,DNS:localhost";

// A throwaway CA and a server certificate for the names (subjectAltName form,
// "IP:...,DNS:..."), valid for a few days, written into dir.
bool GenerateTlsFiles(const std::string& dir, const std::string& serverNames, TlsFiles& out,
                      std::string& error);

}  // namespace veltvpn::testcp
