// The relay's own HTTPS, and the relay behind nginx: certificates from a
// private CA made here with the openssl command, curl as the client (it
// trusts only the CA it is given), and Debian's nginx as the TLS proxy on
// loopback. Everything listens on 127.0.0.0/8.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "tests/support/quiet_spawn.h"
#include "tests/tools/relay_process.h"

namespace {

using namespace relay_test;

struct Ran {
  int status = -1;
  std::string output;  // stdout
};

// A shell command; its stderr goes to the test's.
Ran run(const std::string& command) {
  Ran result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A CA and the certificates it signs, in `dir`.
class TestCa {
 public:
  TestCa(fs::path dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {
    ok_ = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + name_ +
              " -keyout " + quoted(key()) + " -out " + quoted(cert()) + " 2>/dev/null")
              .status == 0;
    write_file(dir_ / "server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  }
  bool ok() const { return ok_; }
  fs::path cert() const { return dir_ / (name_ + ".pem"); }
  fs::path key() const { return dir_ / (name_ + ".key"); }

  // A server certificate for 127.0.0.1 with this serial (hex), and its key.
  bool sign_server(const fs::path& cert_out, const fs::path& key_out, const std::string& serial) const {
    const fs::path request = dir_ / "server.csr";
    return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " +
               quoted(key_out) + " -out " + quoted(request) + " 2>/dev/null && openssl x509 -req -in " +
               quoted(request) + " -CA " + quoted(cert()) + " -CAkey " + quoted(key()) + " -set_serial 0x" + serial +
               " -days 2 -extfile " + quoted(dir_ / "server.ext") + " -out " + quoted(cert_out) + " 2>/dev/null")
               .status == 0;
  }

 private:
  fs::path dir_;
  std::string name_;
  bool ok_ = false;
};

// The serial of the certificate a new connection to 127.0.0.1:port sees.
std::string served_serial(int port) {
  const Ran served = run("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                         " -servername localhost </dev/null 2>/dev/null | openssl x509 -noout -serial 2>/dev/null");
  std::string text = served.output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// curl's exit status and the HTTP status, trusting only `ca`.
Ran curl(const std::string& url, const fs::path& ca, const std::string& extra = "") {
  return run("curl -sS -o /dev/null -w '%{http_code}' --max-time 30 --cacert " + quoted(ca) + " " + extra + " '" +
             url + "' 2>/dev/null");
}

class RelayTlsTest : public RelayTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok()) << "openssl could not make the test CA";
    ASSERT_TRUE(other_ca_.ok());
    cert_ = dir_.path() / "relay.pem";
    key_ = dir_.path() / "relay.key";
    ASSERT_TRUE(ca_.sign_server(cert_, key_, "1111"));
    start({"--verbose", "--tls-cert", cert_.string(), "--tls-key", key_.string()});
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(relay_->port()) + path; }

  TestCa ca_{dir_.path(), "test-ca"};
  TestCa other_ca_{dir_.path(), "other-ca"};
  fs::path cert_, key_;
};

TEST_F(RelayTlsTest, AClientThatTrustsTheCaGetsThroughAndOneThatDoesNotIsRefused) {
  EXPECT_TRUE(std::regex_match(relay_->stdout_text(), std::regex(R"(live-relay listening on https://127\.0\.0\.1:\d+\n)")))
      << relay_->stdout_text();
  const Ran trusted = curl(url("/rd/config"), ca_.cert());
  EXPECT_EQ(trusted.status, 0);
  EXPECT_EQ(trusted.output, "200");
  // curl 60: the peer's certificate is not one it can verify.
  const Ran untrusted = curl(url("/rd/config"), other_ca_.cert());
  EXPECT_EQ(untrusted.status, 60) << untrusted.output;
  // Plain HTTP to the TLS port gets no HTTP reply.
  EXPECT_NE(run("curl -sS -o /dev/null --max-time 10 http://127.0.0.1:" + std::to_string(relay_->port()) +
                "/rd/config 2>/dev/null")
                .status,
            0);
  // TLS 1.1 is refused, 1.2 and 1.3 taken.
  const std::string connect = "openssl s_client -connect 127.0.0.1:" + std::to_string(relay_->port()) +
                              " -CAfile " + quoted(ca_.cert()) + " -verify_return_error </dev/null >/dev/null 2>&1";
  EXPECT_NE(run(connect + " -tls1_1").status, 0);
  EXPECT_EQ(run(connect + " -tls1_2").status, 0);
  EXPECT_EQ(run(connect + " -tls1_3").status, 0);
  // The key never shows in the log.
  const std::string key = read_file(key_);
  const auto body = key.find('\n') + 1;
  EXPECT_EQ(relay_->stderr_text().find(key.substr(body, 40)), std::string::npos);
}

TEST_F(RelayTlsTest, RequestsAndHeldPollsWorkOverTls) {
  // A whole exchange: a detector poll held and answered by an offer.
  const std::string poll = R"({"topic":"room-e2e","token":"tok","machine":"pc-tls","wait":0})";
  const Ran online = run("curl -sS --cacert " + quoted(ca_.cert()) + " -H 'Content-Type: application/json' -d '" +
                         poll + "' " + url("/detector/poll"));
  EXPECT_EQ(online.status, 0);
  EXPECT_EQ(Json::parse(online.output, nullptr, false), (Json{{"ok", true}, {"events", Json::array()}}))
      << online.output;

  // A held poll whose client goes away is dropped there and then, as over
  // plain HTTP: the relay reads through TLS while it holds.
  const std::string held = R"({"topic":"room-e2e","token":"tok","machine":"pc-tls","wait":20})";
  const std::string pid_file = (dir_.path() / "curl.pid").string();
  ASSERT_EQ(run("(curl -sS --cacert " + quoted(ca_.cert()) + " -H 'Content-Type: application/json' -d '" + held +
                "' " + url("/detector/poll") + " >/dev/null 2>&1 & echo $! > '" + pid_file + "')")
                .status,
            0);
  ASSERT_TRUE(relay_->log_shows("/detector/poll topic=room-e2e machine=pc-tls: held up to 20000 ms", 10s))
      << relay_->stderr_text();
  const pid_t curl_pid = std::stoi(read_file(pid_file));
  ::kill(curl_pid, SIGKILL);
  EXPECT_TRUE(relay_->log_shows("machine=pc-tls: the poll's connection closed while it waited", 10s))
      << relay_->stderr_text();

  // And one answered while it is held: a stopping relay answers every held
  // request at once, here through TLS.
  const std::string held_again = R"({"topic":"room-e2e","token":"tok","machine":"pc-tls-2","wait":20})";
  auto poll_reply = std::async(std::launch::async, [&] {
    return run("curl -sS --max-time 30 --cacert " + quoted(ca_.cert()) + " -H 'Content-Type: application/json' -d '" +
               held_again + "' " + url("/detector/poll"));
  });
  // Held: the log says so (over TLS a connection in its handshake looks
  // just as quiet to the kernel's table).
  ASSERT_TRUE(relay_->log_shows("machine=pc-tls-2: held up to 20000 ms", 10s)) << relay_->stderr_text();
  EXPECT_EQ(relay_->terminate(), 0);
  const Ran answered = poll_reply.get();
  EXPECT_EQ(answered.status, 0);
  EXPECT_EQ(Json::parse(answered.output, nullptr, false)["ok"], true) << answered.output;
}

TEST_F(RelayTlsTest, SighupSwapsTheCertificateForNewConnectionsAndKeepsItWhenTheNewFilesAreBad) {
  EXPECT_EQ(served_serial(relay_->port()), "serial=1111");
  // A renewed certificate, written over the old files.
  ASSERT_TRUE(ca_.sign_server(cert_, key_, "2222"));
  ::kill(relay_->pid(), SIGHUP);
  ASSERT_TRUE(relay_->log_shows("SIGHUP: TLS certificate", 10s)) << relay_->stderr_text();
  EXPECT_EQ(served_serial(relay_->port()), "serial=2222");
  EXPECT_EQ(curl(url("/rd/config"), ca_.cert()).output, "200");

  // A broken file: the relay says why and goes on with the one it has.
  write_file(cert_, "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n");
  ::kill(relay_->pid(), SIGHUP);
  ASSERT_TRUE(relay_->log_shows("SIGHUP: keeping the TLS certificate in use", 10s)) << relay_->stderr_text();
  EXPECT_EQ(served_serial(relay_->port()), "serial=2222");
  // A key that is not the certificate's.
  ASSERT_TRUE(ca_.sign_server(cert_, dir_.path() / "unused.key", "3333"));
  ::kill(relay_->pid(), SIGHUP);
  ASSERT_TRUE(relay_->log_shows("keeping the TLS certificate in use: cannot use the TLS key", 10s)) << relay_->stderr_text();
  EXPECT_EQ(served_serial(relay_->port()), "serial=2222");
  EXPECT_EQ(relay_->terminate(), 0);
}

TEST(RelayTlsStart, RefusesFilesItCannotUse) {
  ScratchDir dir;
  write_file(dir.path() / "bad.pem", "nothing\n");
  RelayProcess relay({"--listen", "127.0.0.1:0", "--room", "room-e2e:tok", "--tls-cert",
                      (dir.path() / "bad.pem").string(), "--tls-key", (dir.path() / "bad.pem").string()},
                     dir.path());
  EXPECT_FALSE(relay.started());
  EXPECT_EQ(relay.wait_exit(), 1);
  EXPECT_NE(relay.stderr_text().find("cannot use the TLS certificate"), std::string::npos) << relay.stderr_text();
  RelayProcess half({"--listen", "127.0.0.1:0", "--room", "room-e2e:tok", "--tls-cert", "x.pem"}, dir.path());
  EXPECT_EQ(half.wait_exit(), 2);
  EXPECT_NE(half.stderr_text().find("--tls-cert and --tls-key go together"), std::string::npos);
}

// ---- behind nginx ------------------------------------------------------------------

int free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Debian's nginx in the foreground, one process, everything in `dir`: TLS on
// 127.0.0.1 in front of the relay, reaching it from 127.0.0.2 (proxy_bind),
// so the relay can trust the proxy's address and nothing else on loopback.
class Nginx {
 public:
  Nginx(const fs::path& dir, int relay_port, const fs::path& cert, const fs::path& key, const std::string& read_timeout)
      : port_(free_tcp_port()) {
    fs::create_directories(dir / "nginx-temp");
    const std::string d = dir.string();
    write_file(dir / "nginx.conf",
               "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n"
               "error_log " + d + "/nginx-error.log info;\n"
               "events { worker_connections 64; }\n"
               "http {\n  access_log off;\n"
               "  client_body_temp_path " + d + "/nginx-temp/body;\n  proxy_temp_path " + d + "/nginx-temp/proxy;\n"
               "  fastcgi_temp_path " + d + "/nginx-temp/fastcgi;\n  uwsgi_temp_path " + d + "/nginx-temp/uwsgi;\n"
               "  scgi_temp_path " + d + "/nginx-temp/scgi;\n"
               "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n"
               "    ssl_certificate " + cert.string() + ";\n    ssl_certificate_key " + key.string() + ";\n"
               "    location / {\n      proxy_pass http://127.0.0.1:" + std::to_string(relay_port) + ";\n"
               "      proxy_bind 127.0.0.2;\n      proxy_http_version 1.1;\n"
               "      proxy_set_header Connection \"\";\n      proxy_set_header Host $host;\n"
               "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
               "      proxy_buffering off;\n      proxy_read_timeout " + read_timeout + ";\n    }\n  }\n}\n");
    std::vector<std::string> words{"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/nginx-error.log"};
    pid_ = test_support::spawn_quiet(std::move(words), /*keep_stderr=*/true);
    // Ready once it takes connections on its port.
    ready_ = pid_ > 0 && test_support::wait_until(
                             [&] {
                               const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                               sockaddr_in to{};
                               to.sin_family = AF_INET;
                               to.sin_port = htons(static_cast<std::uint16_t>(port_));
                               to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                               const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
                               ::close(fd);
                               return up || ::waitpid(pid_, nullptr, WNOHANG) != 0;
                             },
                             10s, 10ms) &&
             ::kill(pid_, 0) == 0;
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

bool nginx_installed() { return run("command -v nginx >/dev/null 2>&1 || test -x /usr/sbin/nginx").status == 0; }

class RelayBehindNginx : public RelayTest {
 protected:
  void SetUp() override {
    if (!nginx_installed()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
    ::setenv("PATH", (std::string(::getenv("PATH") ? ::getenv("PATH") : "") + ":/usr/sbin").c_str(), 1);
    ASSERT_TRUE(ca_.ok());
    ASSERT_TRUE(ca_.sign_server(dir_.path() / "proxy.pem", dir_.path() / "proxy.key", "4444"));
    start({"--verbose", "--trusted-proxy", "127.0.0.2"});
    // A short time-out of nginx's, to show the relay's holds must stay under it.
    nginx_ = std::make_unique<Nginx>(dir_.path(), relay_->port(), dir_.path() / "proxy.pem", dir_.path() / "proxy.key",
                                     "3s");
    ASSERT_TRUE(nginx_->ready()) << read_file(dir_.path() / "nginx-error.log");
  }
  std::string direct(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(relay_->port()) + path; }

  TestCa ca_{dir_.path(), "test-ca"};
  std::unique_ptr<Nginx> nginx_;
};

TEST_F(RelayBehindNginx, XForwardedForCountsOnlyFromTheTrustedProxy) {
  // A direct client's own header names whatever it likes: ignored.
  EXPECT_EQ(run("curl -sS -o /dev/null -w '%{http_code}' -H 'X-Forwarded-For: 198.51.100.7' '" +
                direct("/probe-direct") + "'")
                .output,
            "404");
  EXPECT_TRUE(relay_->log_shows("GET /probe-direct from 127.0.0.1\n")) << relay_->stderr_text();
  // Through nginx (which the relay trusts) from 127.0.0.3: the client's address.
  EXPECT_EQ(curl(nginx_->url("/probe-proxied"), ca_.cert(), "--interface 127.0.0.3").output, "404");
  EXPECT_TRUE(relay_->log_shows("GET /probe-proxied from 127.0.0.3\n")) << relay_->stderr_text();
  // A forged header through nginx: nginx appends the address it saw, and
  // that is the one the relay takes.
  EXPECT_EQ(curl(nginx_->url("/probe-forged"), ca_.cert(), "--interface 127.0.0.3 -H 'X-Forwarded-For: 198.51.100.7'")
                .output,
            "404");
  EXPECT_TRUE(relay_->log_shows("GET /probe-forged from 127.0.0.3\n")) << relay_->stderr_text();
  EXPECT_EQ(relay_->stderr_text().find("from 198.51.100.7"), std::string::npos) << relay_->stderr_text();
}

TEST_F(RelayBehindNginx, ALongPollShorterThanTheProxysTimeoutComesThroughAndALongerOneDoesNot) {
  const auto poll = [&](int wait) {
    const std::string body =
        R"({"topic":"room-e2e","token":"tok","machine":"pc-nginx","wait":)" + std::to_string(wait) + "}";
    return run("curl -sS -w '\\n%{http_code}' --max-time 30 --cacert " + quoted(ca_.cert()) +
               " -H 'Content-Type: application/json' -d '" + body + "' " + nginx_->url("/detector/poll"));
  };
  // Held 1 s by the relay, under nginx's 3 s: the relay's own reply.
  const Ran held = poll(1);
  EXPECT_EQ(held.status, 0);
  EXPECT_NE(held.output.find(R"({"ok":true,"events":[]})"), std::string::npos) << held.output;
  EXPECT_EQ(held.output.substr(held.output.rfind('\n') + 1), "200");
  // Held past nginx's time-out: nginx gives up first (504), which is what
  // a deployment whose proxy_read_timeout is under the relay's longest hold
  // would see on every quiet poll.
  const Ran cut = poll(6);
  EXPECT_EQ(cut.output.substr(cut.output.rfind('\n') + 1), "504") << cut.output;
}

// The shipped nginx example keeps every long poll: its proxy_read_timeout
// (and send timeout) exceed the relay's longest hold, a poll's 25 s and the
// default 15 s offer wait.
TEST(RelayDeploymentExamples, NginxTimeoutsOutliveTheRelaysLongestHold) {
  const std::string text = read_file(fs::path(LIVE_RELAY_DATA_DIR) / "nginx-live-relay.conf");
  ASSERT_FALSE(text.empty());
  constexpr int LONGEST_HOLD_S = 25;
  int seen = 0;
  const std::regex directive(R"((proxy_read_timeout|proxy_send_timeout)\s+(\d+)(s|m)?\s*;)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), directive); it != std::sregex_iterator(); ++it) {
    const int value = std::stoi((*it)[2]) * ((*it)[3] == "m" ? 60 : 1);
    EXPECT_GT(value, LONGEST_HOLD_S + 10) << (*it)[0];
    ++seen;
  }
  EXPECT_GE(seen, 2) << "the example sets no read and send time-outs";
  EXPECT_NE(text.find("X-Forwarded-For $proxy_add_x_forwarded_for"), std::string::npos);
  EXPECT_NE(text.find("proxy_pass http://127.0.0.1:8765"), std::string::npos);
  // Caddy's example: its reverse proxy has no read time-out by default;
  // the file must not set one under the hold either.
  const std::string caddy = read_file(fs::path(LIVE_RELAY_DATA_DIR) / "Caddyfile");
  ASSERT_FALSE(caddy.empty());
  EXPECT_NE(caddy.find("reverse_proxy 127.0.0.1:8765"), std::string::npos);
  EXPECT_EQ(caddy.find("read_timeout"), std::string::npos);
}

}  // namespace
