// Throwaway TLS certificates for loopback tests: a fresh certificate
// authority and a server certificate it signed for the given names and
// addresses (P-256 keys, valid for one day). Nothing is written to disk
// unless the caller writes the PEM texts.
#pragma once

#include <string>
#include <vector>

namespace quillora::testing {

struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

TestCertificates make_test_certificates(const std::vector<std::string>& dns_names = {"localhost"},
                                        const std::vector<std::string>& ip_addresses = {"127.0.0.1"});

}  // namespace quillora::testing
