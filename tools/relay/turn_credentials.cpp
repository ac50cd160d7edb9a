/*
 * Turns a shared secret into TURN credentials that expire, and decides which viewer may have them.
 * A TurnMinter holds the secret and the server URLs for its whole life and signs a new username on
 * each ice_servers call, so no credential is stored. What it stores is a map from session id to
 * view token with an end time, guarded by one mutex; viewer_ice_servers consults that map before
 * it mints. Entries past their time are dropped when a viewer is remembered or looked up, not by a
 * timer.
 */
#include "tools/relay/turn_credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstring>

#include "tools/relay/relay_secrets.h"

namespace live::relay {
namespace {

// A secret file is a line or two; anything larger is not one.
constexpr std::size_t MAX_SECRET_FILE = 4096;

// Four characters for each started group of three bytes: a 20-byte SHA-1 digest takes 4 * ((20 +
// 2) / 3) = 28. EVP_EncodeBlock also writes a NUL after them, which lands on the string's own
// terminator.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
  return out;
}

}  // namespace

// The MAC covers the whole username, so neither the expiry nor the session id can be altered
// without the secret. Expiry 1700000000 and sid "abc" are signed as "1700000000:abc".
TurnCredential mint_turn_credential(std::string_view secret, std::string_view sid, std::int64_t expiry_unix) {
  TurnCredential minted;
  minted.username = std::to_string(expiry_unix) + ":" + std::string(sid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(minted.username.data()), minted.username.size(), digest, &length)) {
    throw std::runtime_error("HMAC-SHA1 failed");
  }
  minted.credential = base64(digest, length);
  OPENSSL_cleanse(digest, sizeof digest);
  return minted;
}

std::string read_turn_secret(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs this process starts; O_NOCTTY keeps a path that
  // names a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw TurnSecretError("cannot read the TURN secret file " + path + ": " + std::strerror(errno));
  // Closes the descriptor on the return and on every throw below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    throw TurnSecretError("the TURN secret file " + path + " is not a regular file");
  }
  // Checked on the file opened, not on its name, so it cannot be swapped
  // between the check and the read.
  if (info.st_mode & S_IRWXO) {
    throw TurnSecretError("the TURN secret file " + path +
                          " may be read by every user on this machine; make it readable by the relay only "
                          "(chmod o-rwx " + path + ")");
  }
  if (info.st_size > static_cast<off_t>(MAX_SECRET_FILE)) {
    throw TurnSecretError("the TURN secret file " + path + " is larger than a secret (over 4 KiB)");
  }
  std::string text(MAX_SECRET_FILE, '\0');
  std::size_t have = 0;
  // A read may return fewer bytes than asked, so it repeats until end of file or a full buffer.
  // The buffer bounds it even if the file grows after fstat.
  for (;;) {
    const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw TurnSecretError("cannot read the TURN secret file " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (have == text.size()) break;
  }
  text.resize(have);
  // The first line is the secret, as coturn's static-auth-secret takes it
  // (a trailing newline from an editor or `echo` does not belong to it).
  const auto eol = text.find_first_of("\r\n");
  // Without a line end, eol is npos and the whole text is taken. "key\r\n" gives "key"; a file
  // that starts with a newline gives an empty secret, refused below.
  std::string secret = text.substr(0, eol);
  // Wipes the read buffer, including whatever followed the first line, before its memory is
  // released.
  OPENSSL_cleanse(text.data(), text.size());
  if (secret.empty()) throw TurnSecretError("the TURN secret file " + path + " holds no secret on its first line");
  return secret;
}

// Case-sensitive, and something must follow the scheme: a bare "turn:" is refused. What follows is
// not examined.
bool is_turn_url(std::string_view url) {
  for (std::string_view scheme : {"turn:", "turns:"}) {
    if (url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme) return true;
  }
  return false;
}

TurnMinter::TurnMinter(std::string secret, std::vector<std::string> urls, std::chrono::seconds ttl,
                       std::chrono::steady_clock::duration remember_for)
    : secret_(std::move(secret)), urls_(std::move(urls)), ttl_(ttl), remember_for_(remember_for) {}

TurnMinter::~TurnMinter() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

nlohmann::ordered_json TurnMinter::ice_servers(const std::string& sid) const {
  // Wall-clock time, because the TURN server compares the expiry with its own unix time. The
  // remembered viewers use the steady clock instead, so a clock change does not shift their end.
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(SystemClock::now().time_since_epoch()) + ttl_;
  const TurnCredential minted = mint_turn_credential(secret_, sid, expiry.count());
  nlohmann::ordered_json server = nlohmann::ordered_json::object();
  server["urls"] = urls_;
  server["username"] = minted.username;
  server["credential"] = minted.credential;
  return nlohmann::ordered_json::array({server});
}

void TurnMinter::remember_viewer(const std::string& sid, const std::string& view_token) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  forget_old_locked(now);
  // A session id remembered again gets the new token and a new full period.
  viewers_[sid] = Viewer{view_token, now + remember_for_};
}

void TurnMinter::forget(const std::string& sid) {
  std::lock_guard lock(mutex_);
  viewers_.erase(sid);
}

std::optional<nlohmann::ordered_json> TurnMinter::viewer_ice_servers(const std::string& sid,
                                                                    const std::string& view_token) {
  {
    // The lock covers only the lookup; minting happens after the block. An unknown session, an
    // expired one and a wrong token all give the same empty result.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    forget_old_locked(now);
    auto it = viewers_.find(sid);
    if (it == viewers_.end() || !same_secret(view_token, it->second.view_token)) return std::nullopt;
  }
  return ice_servers(sid);
}

std::size_t TurnMinter::remembered() const {
  std::lock_guard lock(mutex_);
  return viewers_.size();
}

// The caller holds mutex_, which is not recursive, so this must not lock it. An entry whose end
// equals `now` is already gone.
void TurnMinter::forget_old_locked(std::chrono::steady_clock::time_point now) {
  std::erase_if(viewers_, [now](const auto& entry) { return entry.second.until <= now; });
}

}  // namespace live::relay
