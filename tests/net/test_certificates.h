// Certificates for the TLS tests, made with OpenSSL when the fixture is
// built: a self-signed certificate for the name "localhost" only (its own
// CA) with its key, a key that belongs to no certificate, and a file that
// holds no PEM at all. Everything lives in a temporary folder that the
// destructor removes.
#pragma once

#include <string>

namespace monitor_test {

class TestCertificates {
 public:
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // Empty when the certificates could not be made.
  const std::string& Error() const { return error_; }

  std::string CertFile() const { return folder_ + "/cert.pem"; }
  std::string KeyFile() const { return folder_ + "/key.pem"; }
  std::string OtherKeyFile() const { return folder_ + "/other-key.pem"; }
  std::string GarbageFile() const { return folder_ + "/garbage.pem"; }

 private:
  std::string folder_;
  std::string error_;
};

}  // namespace monitor_test
