// TLS verification of the request helper against a loopback TLS server whose self-signed
// certificate is made on the fly.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "capture/common/http.h"
#include "tests/support/temp_env.h"

namespace {

// Answers every TLS connection with "200 ok" until destroyed.
class TlsServer {
 public:
  // Builds a self-signed P-256 certificate, writes it as PEM to cert_file for the caller to trust,
  // then listens on loopback. The socket is already listening on return, so a client can connect
  // before Run first polls.
  explicit TlsServer(const std::filesystem::path& cert_file) {
    key_ = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key_);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Subject and issuer are the same name and the key signs its own certificate, so this one file
    // is also the issuer that a client must trust.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes after every other change, because the signature covers the names, dates, key
    // and extensions set above.
    X509_sign(cert, key_, EVP_sha256());
    FILE* f = std::fopen(cert_file.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);

    ctx_ = SSL_CTX_new(TLS_server_method());
    // The context takes its own reference to the certificate, so the local one can be freed below.
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key_);
    X509_free(cert);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last because Run uses fd_ and ctx_ at once.
    thread_ = std::thread([this] { Run(); });
  }
  // Joining comes first: Run may still be using the socket and the context until it sees stop_.
  ~TlsServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
    EVP_PKEY_free(key_);
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void Run() {
    // A client that refuses the certificate closes early: writes must fail, not kill us.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long an idle loop takes to notice stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A client that goes silent holds up a read for 2 seconds at most, so it cannot block the
      // join for good.
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
                std::string request;
        char buf[4096];
        // The header block may arrive in several reads, so they are joined until the blank line
        // shows up.
        while (request.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        // Counted before the reply is written, so a client that has the body also sees the new
        // count.
        if (request.find("\r\n\r\n") != std::string::npos) ++requests_;
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  EVP_PKEY* key_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(HttpTls, VerifiesCertificateAndHostName) {
  qvtest::TempEnv env;
  const auto ca = env.root() / "ca.pem";
  TlsServer server(ca);
  const std::string ip_url = "https://127.0.0.1:" + std::to_string(server.port());
  const std::string name_url = "https://localhost:" + std::to_string(server.port());

  // An unknown issuer is refused.
  omb::HttpResponse r = omb::HttpGetJson(omb::HttpClient{}, ip_url, "/", "", false, 5000);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the server's certificate is not trusted for 127.0.0.1");

  platform::SetHttpCaFileForTests(ca);
  r = omb::HttpGetJson(omb::HttpClient{}, ip_url, "/", "", false, 5000);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "ok");
  // Trusted issuer, but the certificate does not name this host.
  r = omb::HttpGetJson(omb::HttpClient{}, name_url, "/", "", false, 5000);
  EXPECT_EQ(r.error, "the server's certificate is not trusted for localhost");
  platform::SetHttpCaFileForTests({});
  // Only the trusted attempt got as far as sending a request; both refusals ended before any
  // complete header block arrived.
  EXPECT_EQ(server.requests(), 1);
}

}  // namespace
