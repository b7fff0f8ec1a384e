/*
 * Makes two P-256 keys, signs a certificate with the first and writes the files the TLS tests
 * load. The constructor works in steps and stops at the first failure, leaving the reason in
 * error_; callers must look at Error() before using the files. The OpenSSL objects are held by
 * unique_ptr, so each early return frees them.
 */
#include "tests/net/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace monitor_test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using File = std::unique_ptr<FILE, FileClose>;

// The certificate is passed as both subject and issuer because it signs itself. X509_add_ext
// stores a copy, so the extension is freed here whether or not it was added.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) {
    return false;
  }
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

Cert SelfSigned(EVP_PKEY* key) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  if (cert == nullptr || X509_set_version(cert.get(), 2) != 1) {
    return nullptr;
  }
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago, so a small clock difference does no harm, until two days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // Signing comes last because the signature covers all the fields set before it. X509_sign gives
  // the signature's size, 0 on failure.
  if (X509_set_pubkey(cert.get(), key) != 1 ||
      !AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost") ||
      X509_sign(cert.get(), key, EVP_sha256()) == 0) {
    return nullptr;
  }
  return cert;
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
  File file(std::fopen(path.c_str(), "w"));
  return file != nullptr &&
         PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

bool WriteCert(const std::string& path, X509* cert) {
  File file(std::fopen(path.c_str(), "w"));
  return file != nullptr && PEM_write_X509(file.get(), cert) == 1;
}

}  // namespace

TestCertificates::TestCertificates() {
  // A writable array, since mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/pop3guard-certs-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    error_ = "cannot make a temporary folder";
    return;
  }
  // Set before the later steps, so the destructor removes the folder even when one of them fails.
  folder_ = pattern;
  Key key(EVP_EC_gen("P-256"));
  Key other(EVP_EC_gen("P-256"));
  if (key == nullptr || other == nullptr) {
    error_ = "cannot make keys";
    return;
  }
  Cert cert = SelfSigned(key.get());
  if (cert == nullptr) {
    error_ = "cannot make the certificate";
    return;
  }
  if (!WriteCert(CertFile(), cert.get()) || !WriteKey(KeyFile(), key.get()) ||
      !WriteKey(OtherKeyFile(), other.get())) {
    error_ = "cannot write the certificate files";
    return;
  }
  std::ofstream(GarbageFile()) << "this is no PEM file\n";
}

TestCertificates::~TestCertificates() {
  if (!folder_.empty()) {
    // With an error code remove_all reports failure without a filesystem exception leaving the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

}  // namespace monitor_test
