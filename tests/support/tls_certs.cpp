// Test keys and certificates made with the OpenSSL library.
#include "tls_certs.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace testtls {

namespace {

void check(bool ok, const char *what)
{
  if (!ok)
    throw std::runtime_error(std::string("tls_certs: ") + what + " failed");
}

long next_serial()
{
  // Shared by the whole process and atomic, so certificates made on different threads still get
  // different serial numbers.
  static std::atomic<long> serial{1};
  return serial++;
}

// Builds the extension from OpenSSL's configuration text. The context names issuer and subject
// because some values are computed from them: "hash" for the subject key identifier needs the
// public key already set in cert.
void add_ext(X509 *cert, X509 *issuer, int nid, const std::string &value)
{
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy, at the end for -1, so the extension made here is still ours to
  // free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

KeyCertPtr make(const KeyCert *issuer, const std::string &cn, bool ca,
                const std::vector<std::string> &dns, const std::vector<std::string> &ips)
{
  // The key and certificate belong to kc from the moment they are made, so a check that throws
  // further down releases them through the destructor.
  auto kc = std::make_shared<KeyCert>();
  kc->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(kc->key != nullptr, "key generation");
  kc->cert = X509_new();
  X509 *c = kc->cert;
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), next_serial());
  // Valid from one hour ago, which tolerates a peer whose clock is somewhat behind, until 30 days
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 30);
  X509_set_pubkey(c, kc->key);
  X509_NAME *name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate is its own. Its subject name must be filled in before this
  // point, since it is copied as the issuer name.
  X509 *issuer_cert = issuer ? issuer->cert : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));

  if (ca) {
    add_ext(c, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c, issuer_cert, NID_basic_constraints, "CA:FALSE");
    add_ext(c, issuer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  add_ext(c, issuer_cert, NID_subject_key_identifier, "hash");
  std::string san;
  for (const auto &d : dns)
    san.append(san.empty() ? "" : ",").append("DNS:").append(d);
  for (const auto &i : ips)
    san.append(san.empty() ? "" : ",").append("IP:").append(i);
  if (!san.empty())
    add_ext(c, issuer_cert, NID_subject_alt_name, san);

  EVP_PKEY *signer = issuer ? issuer->key : kc->key;
  // Signing comes last because the signature covers all fields and extensions; a change after it
  // would make the certificate fail verification.
  check(X509_sign(c, signer, EVP_sha256()) > 0, "X509_sign");
  return kc;
}

FILE *open_for_writing(const std::string &path)
{
  FILE *fp = fopen(path.c_str(), "w");
  check(fp != nullptr, "fopen");
  return fp;
}

} // namespace

KeyCert::~KeyCert()
{
  // Both free functions accept null, so an object that was only partly filled in can be destroyed
  // too.
  EVP_PKEY_free(key);
  X509_free(cert);
}

KeyCertPtr make_ca(const std::string &cn)
{
  return make(nullptr, cn, true, {}, {});
}

KeyCertPtr make_cert(const KeyCert &issuer, const std::string &cn,
                     const std::vector<std::string> &dns, const std::vector<std::string> &ips)
{
  return make(&issuer, cn, false, dns, ips);
}

void write_certs(const std::string &path, const std::vector<const KeyCert *> &certs)
{
  FILE *fp = open_for_writing(path);
  for (const KeyCert *kc : certs)
    PEM_write_X509(fp, kc->cert);
  fclose(fp);
}

void write_key_file(const std::string &path, const KeyCert &leaf, const KeyCert *issuer,
                    const std::string &password)
{
  FILE *fp = open_for_writing(path);
  PEM_write_X509(fp, leaf.cert);
  if (issuer)
    PEM_write_X509(fp, issuer->cert);
  int ok;
  if (password.empty())
    ok = PEM_write_PrivateKey(fp, leaf.key, nullptr, nullptr, 0, nullptr, nullptr);
  else
    ok = PEM_write_PrivateKey(fp, leaf.key, EVP_aes_128_cbc(),
                              reinterpret_cast<const unsigned char *>(password.data()),
                              static_cast<int>(password.size()), nullptr, nullptr);
  fclose(fp);
  check(ok == 1, "PEM_write_PrivateKey");
}

std::string sha1_fingerprint(const KeyCert &kc)
{
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(kc.cert, EVP_sha1(), md, &n);
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // High half first: the byte 0x3C becomes "3C". SHA-1 gives 20 bytes, hence 40 digits.
  for (unsigned int i = 0; i < n; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xf];
  }
  return out;
}

} // namespace testtls
