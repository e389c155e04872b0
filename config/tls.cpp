// The TLS material of the settings: certificate chain, key and client-certificate policy.
#include "config/tls.h"

#include "util/file.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

namespace config {

namespace {

std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

util::Result<std::shared_ptr<boost::asio::ssl::context>> NewTLSConfig(const TLSInfo& tlsInfo) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* raw = ctx->native_handle();
  ERR_clear_error();

  auto keyPairError = [](const std::string& why) { return util::Error("解析X509证书/密钥对时出错: " + why); };
  // Read both files first so that a missing file reports the file name.
  for (const std::string* f : {&tlsInfo.CertFile, &tlsInfo.KeyFile}) {
    auto data = util::ReadFile(*f);
    if (!data) return keyPairError(data.error().message());
  }
  if (SSL_CTX_use_certificate_chain_file(raw, tlsInfo.CertFile.c_str()) != 1) return keyPairError(opensslError());
  if (SSL_CTX_use_PrivateKey_file(raw, tlsInfo.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return keyPairError(opensslError());
  if (SSL_CTX_check_private_key(raw) != 1) return keyPairError(opensslError());

  if (!SSL_CTX_get0_certificate(raw)) return util::Error("error parsing certificate: " + opensslError());

  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (tlsInfo.Verify) SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  if (tlsInfo.CaFile.empty()) {
    // Client certificates are then verified against the system's trusted roots.
    SSL_CTX_set_default_verify_paths(raw);
    return ctx;
  }

  auto pem = util::ReadFile(tlsInfo.CaFile);
  if (!pem) return pem.error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), &BIO_free);
  X509_STORE* store = SSL_CTX_get_cert_store(raw);
  int added = 0;
  // Every PEM block of type CERTIFICATE without headers that decodes is an authority; other
  // blocks are skipped.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        if (X509_STORE_add_cert(store, cert) == 1) {
          SSL_CTX_add_client_CA(raw, cert);  // named in the certificate request
          ++added;
        }
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  if (added == 0) return util::Error("无法解析根ca证书");
  return ctx;
}

}  // namespace config
