/*
 * Creates a throwaway certificate authority and a server certificate signed by it, and writes them
 * with the server key as PEM files. GenerateTlsFiles drives the work: it makes two keys, builds
 * each certificate with NewCert, adds the extensions, signs, and writes to disk last. OpenSSL
 * objects are held in unique_ptr aliases, so each early return frees what was made so far. The CA
 * key is never written, so nothing more can be issued under that CA once the call returns.
 */
#include "tls_material.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace veltvpn::testcp {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
struct ExtDeleter {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
// unique_ptr skips its deleter for null, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;
using Ext = std::unique_ptr<X509_EXTENSION, ExtDeleter>;
using File = std::unique_ptr<FILE, FileCloser>;

// 604800 seconds, or seven days, counted from the time of creation.
constexpr long kValiditySeconds = 7L * 24 * 3600;

// Makes a key on the P-256 curve. Any failed step leaves key null, so the caller gets an empty
// pointer; the context is freed on both paths.
Pkey NewKey() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1) == 1) {
    if (EVP_PKEY_keygen(ctx, &key) != 1) {
      key = nullptr;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return Pkey(key);
}

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets values refer to the certificates: "hash" is computed from the subject's
  // public key, and "keyid" is copied from the issuer's key identifier. The CA therefore needs its
  // identifier before the server certificate is built.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ext still owns its object and frees it on return.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool RandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return false;
  }
  // Clearing the top bit keeps the serial positive within 16 bytes, as that bit is the sign in a
  // DER integer.
  bytes[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (bn == nullptr) {
    return false;
  }
  // Writes into the serial number the certificate already owns, so there is nothing to assign or
  // free afterwards.
  const bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

// Fills the fields both certificates have in common; issuer, extensions and signature are left to
// the caller. Version 2 means X.509 v3, since the field counts from zero, and v3 is what permits
// extensions. The start lies an hour back, so a client whose clock is slightly behind still
// accepts it.
Cert NewCert(EVP_PKEY* key, const char* commonName) {
  Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !RandomSerial(cert.get()) ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>(commonName);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1) {
    return nullptr;
  }
  return cert;
}

bool WriteCert(const std::string& path, X509* cert) {
  File f(std::fopen(path.c_str(), "wb"));
  return f && PEM_write_X509(f.get(), cert) == 1;
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
  File f(std::fopen(path.c_str(), "wb"));
  // The mode is set before any key byte is written. The key itself is stored unencrypted, as no
  // cipher is passed below.
  if (!f || chmod(path.c_str(), 0600) != 0) {
    return false;
  }
  return PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

bool GenerateTlsFiles(const std::string& dir, const std::string& serverNames, TlsFiles& out,
                      std::string& error) {
  Pkey caKey = NewKey();
  Pkey serverKey = NewKey();
  if (!caKey || !serverKey) {
    error = "key generation failed";
    return false;
  }
  Cert ca = NewCert(caKey.get(), "veltvpn test control plane CA");
  // The CA names itself as issuer and signs with its own key. pathlen:0 allows no further CA
  // beneath it. Signing comes last because the signature covers the names and extensions.
  if (!ca || X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1 ||
      !AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) {
    error = "CA certificate failed";
    return false;
  }
  Cert server = NewCert(serverKey.get(), "127.0.0.1");
  if (!server || X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) != 1 ||
      !AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(server.get(), ca.get(), NID_subject_alt_name, serverNames.c_str()) ||
      !AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid") ||
      X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0) {
    error = "server certificate failed";
    return false;
  }
  out.caCert = dir + "/ca.pem";
  out.serverCert = dir + "/server.pem";
  out.serverKey = dir + "/server.key";
  // The paths in out are set before this point, so after a write error they are filled in and some
  // of the files may already exist.
  if (!WriteCert(out.caCert, ca.get()) || !WriteCert(out.serverCert, server.get()) ||
      !WriteKey(out.serverKey, serverKey.get())) {
    error = "cannot write the certificate files in " + dir;
    return false;
  }
  return true;
}

}  // namespace veltvpn::testcp
