// Test keys and certificates made with the OpenSSL library: a certificate
// authority, certificates it signs for servers and clients, and the PEM
// files the TLS layer reads (a trusted-certificate file, and a key file
// holding the certificate chain followed by the key, optionally encrypted
// with a password). Keys are P-256 so that making them is quick.
#ifndef QUZ_TEST_TLS_CERTS_H
#define QUZ_TEST_TLS_CERTS_H

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace testtls {

struct KeyCert {
  EVP_PKEY *key = nullptr;
  X509 *cert = nullptr;
  KeyCert() = default;
  KeyCert(const KeyCert &) = delete;
  KeyCert &operator=(const KeyCert &) = delete;
  ~KeyCert();
};

using KeyCertPtr = std::shared_ptr<KeyCert>;

// A self-signed certificate authority named cn.
KeyCertPtr make_ca(const std::string &cn);

// A certificate for cn signed by issuer, with subject alternative names:
// dns names and IP addresses (text form).
KeyCertPtr make_cert(const KeyCert &issuer, const std::string &cn,
                     const std::vector<std::string> &dns = {},
                     const std::vector<std::string> &ips = {});

// Writes the certificates (PEM), e.g. a trusted-certificate file.
void write_certs(const std::string &path, const std::vector<const KeyCert *> &certs);

// Writes a key file: leaf certificate, then the issuer's (when given),
// then the private key, encrypted with AES-128-CBC when password is not
// empty.
void write_key_file(const std::string &path, const KeyCert &leaf, const KeyCert *issuer,
                    const std::string &password = "");

// The SHA-1 fingerprint of a certificate as 40 upper-case hex digits.
std::string sha1_fingerprint(const KeyCert &kc);

} // namespace testtls

#endif
