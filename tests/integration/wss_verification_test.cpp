// "wss://" against a local TLS WebSocket server: an untrusted certificate and a certificate for
// another host fail the connect; a trusted one for the URL's host connects and sends SNI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/ws_test_client.h"

namespace varnolt {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using testing::WsTestClient;

// Deleters that let unique_ptr free the OpenSSL objects below on every return or throw.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

// A certificate and its private key, both as PEM text, in the form the TLS server context loads
// them.
struct Identity {
  std::string cert_pem;
  std::string key_pem;
};

// BIO_get_mem_data points into the BIO's own buffer and returns its length; the bytes are copied
// into the string so they outlive the BIO.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A self-signed P-256 certificate for one DNS name.
Identity self_signed(const std::string& dns_name, long serial) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!key || !cert) throw std::runtime_error("OpenSSL: cannot make a key or certificate");
  // Version field 2 means an X.509 v3 certificate, which the subjectAltName extension below
  // requires.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dns_name.c_str()), -1, -1,
                             0);
  // Issuer equals subject, so the certificate is self-signed and can serve as its own trust
  // anchor.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::string san = "DNS:" + dns_name;
  // Hostname checks compare the URL's host with this DNS subjectAltName, so a certificate for
  // localhost does not match 127.0.0.1.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(cert.get(), key.get(), EVP_sha256());

  std::unique_ptr<BIO, BioFree> cert_bio(BIO_new(BIO_s_mem())), key_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  // No cipher is passed, so the key is written unencrypted and the server loads it without a
  // password.
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

// The trust store of this test program: one certificate for "localhost", put in place before
// the first TLS connect reads the default verify paths.
const Identity& trusted_localhost() {
  // Made once per process, so the certificate in the trust store and the one trusted servers
  // present are the same. Another self_signed call for the same name makes a new key and is not
  // trusted.
  static const Identity identity = self_signed("localhost", 1);
  return identity;
}

// OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR when a context loads its default verify paths.
// Setting them in this environment's SetUp, which runs before any test, makes the one trusted
// certificate the whole store.
class TrustedStore : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("varnolt-wss-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "trusted.pem") << trusted_localhost().cert_pem;
    ::setenv("SSL_CERT_FILE", (dir_ / "trusted.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 private:
  std::filesystem::path dir_;
};
const auto* const trusted_store = ::testing::AddGlobalTestEnvironment(new TrustedStore);

// A TLS WebSocket server on 127.0.0.1 that echoes each message and notes what it saw.
class TlsEchoServer {
 public:
  // Port 0 gives an ephemeral port; the accept loop is spawned before the thread starts running
  // the context.
  explicit TlsEchoServer(const Identity& identity)
      : tls_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(asio::buffer(identity.cert_pem));
    tls_.use_private_key(asio::buffer(identity.key_pem), asio::ssl::context::pem);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop makes run return even with connections still pending. Joining here keeps the thread from
  // touching members that are about to be destroyed.
  ~TlsEchoServer() {
    io_.stop();
    thread_.join();
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  // The server names of the handshakes so far, after waiting (up to 5 s) for the first `count`:
  // a client that gives up on the certificate returns before the server has seen the end.
  std::vector<std::string> server_names(std::size_t count) const {
    std::unique_lock lock(mutex_);
    // After the timeout, whatever has been recorded is returned, even if it holds fewer than count
    // names.
    handshaken_.wait_for(lock, std::chrono::seconds(5), [&] { return server_names_.size() >= count; });
    return server_names_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), tls_);
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    // Errors go to ec instead of throwing, so a failed TLS handshake still reaches the recording
    // step.
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, token);
    {
      // Recorded before the error check, so a handshake that the client aborts over the
      // certificate still counts. A client that sent no SNI yields null, which is stored as an
      // empty string.
      const char* name = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(mutex_);
      server_names_.push_back(name ? name : "");
    }
    handshaken_.notify_all();
    if (ec) co_return;
    co_await ws.async_accept(token);
    // Echoes each message until a read or write fails, as it does on a close or a dropped
    // connection.
    while (!ec) {
      beast::flat_buffer buffer;
      co_await ws.async_read(buffer, token);
      if (!ec) co_await ws.async_write(buffer.data(), token);
    }
  }

  // io_ must stay declared before acceptor_, which is built on it in the constructor's initializer
  // list.
  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable handshaken_;
  std::vector<std::string> server_names_;
};

TEST(WssVerificationTest, TrustedCertificateForTheHostConnectsWithServerName) {
  TlsEchoServer server(trusted_localhost());
  testing::WsTestClient client("wss://localhost:" + server.port() + "/ws/agent");
  client.send_text("olá");
  EXPECT_EQ(client.next_text(), "olá");
  // The name sent comes from the URL's host, so localhost is expected.
  EXPECT_EQ(server.server_names(1), std::vector<std::string>{"localhost"});
}

TEST(WssVerificationTest, UnverifiedCertificatesFailTheConnect) {
  // Same name as the trusted certificate but a new key, so it is absent from the trust store.
  TlsEchoServer untrusted(self_signed("localhost", 2));
  EXPECT_THAT(WsTestClient::connect_error("wss://localhost:" + untrusted.port() + "/ws/agent"),
              HasSubstr("certificate verify failed"));

  // Trusted, but issued for another name than the URL's host.
  TlsEchoServer trusted(trusted_localhost());
  EXPECT_THAT(WsTestClient::connect_error("wss://127.0.0.1:" + trusted.port() + "/ws/agent"),
              HasSubstr("certificate verify failed"));
  EXPECT_EQ(trusted.server_names(1), std::vector<std::string>{""});  // no SNI for an address
}

}  // namespace
}  // namespace varnolt
