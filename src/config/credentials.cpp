/*
 * Keeps the data key in a file and uses it to encrypt and decrypt stored secrets. Loading tries to
 * read the file first, creates it only when it is absent, and then reads it back, so processes
 * that start together end up with the same key. Sealing produces prefixed hexadecimal text of
 * nonce, ciphertext and tag, and opening splits that layout again and checks the tag. Several key
 * buffers are wiped as soon as they have been used.
 */
#include "config/credentials.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/crypto.hpp"

namespace vantrel::config {

namespace {

// Twelve bytes is OpenSSL's default nonce length for GCM, so no call sets the length. Both sizes
// are part of the stored layout: changing one makes existing sealed values unreadable.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// Reads errno, so it must run before any other call that could overwrite it.
Error os_error(std::string_view what, const std::filesystem::path& path) {
  return Error::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte, high half first: "1f" gives 1 << 4 | 15 = 31. Odd length or a non-hex
// character gives none; empty text gives an empty vector.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t k = 0; k < out.size(); ++k) {
    const int hi = hex_digit(text[2 * k]);
    const int lo = hex_digit(text[2 * k + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[k] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Closes its descriptor on every way out of the scope; a negative one, from a failed open, is
// skipped.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Reads an existing key file; none when it does not exist.
Result<std::optional<std::array<std::uint8_t, 32>>> read_key_file(
    const std::filesystem::path& file) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_CLOEXEC keeps the
  // descriptor out of programs started by exec.
  FdCloser f{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (f.fd < 0) {
    // Only a missing file counts as "no key yet". Other failures, such as denied permission, are
    // errors, so the caller does not go on to create a key.
    if (errno == ENOENT) return std::optional<std::array<std::uint8_t, 32>>{};
    return fail(os_error("open", file));
  }
  // Working on the descriptor changes the mode of the very file being read, even if the path is
  // replaced meanwhile.
  if (::fchmod(f.fd, 0600) != 0) return fail(os_error("set the mode of", file));
  char buffer[128];
  std::string text;
  for (;;) {
    const ssize_t n = ::read(f.fd, buffer, sizeof buffer);
    if (n < 0) return fail(os_error("read", file));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 1024) break;  // far beyond a key: refused below
  }
  // create_key_file ends the text with a newline, so its 65 bytes become 64 digits and then 32 key
  // bytes. A file without the newline is accepted too.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  auto bytes = text.size() == 64 ? from_hex(text) : std::nullopt;
  // Wiped before the validity test, so text that is refused is cleared as well. OPENSSL_cleanse is
  // used because a plain memset of dying memory may be optimized away.
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(buffer, sizeof buffer);
  if (!bytes) return failf("{} holds no valid key", file.string());
  std::array<std::uint8_t, 32> key{};
  std::memcpy(key.data(), bytes->data(), key.size());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return std::optional(key);
}

// Writes a new key file without ever replacing one: a temporary sibling is
// written and synced, then linked to the final name, which fails when another
// process created the file first.
// True when this call created the file, false when it already existed.
Result<bool> create_key_file(const std::filesystem::path& file) {
  std::filesystem::path temp = file;
  // The random suffix keeps concurrent creators apart, and staying in the same directory matters
  // because a hard link cannot cross file systems.
  temp += ".tmp-" + crypto::uuid_v4_simple();
  {
    FdCloser f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (f.fd < 0) return fail(os_error("create", temp));
    std::uint8_t key[32];
    crypto::random_bytes(key, sizeof key);
    std::string text = crypto::to_hex(key, sizeof key) + "\n";
    OPENSSL_cleanse(key, sizeof key);
    const ssize_t n = ::write(f.fd, text.data(), text.size());
    OPENSSL_cleanse(text.data(), text.size());
    // A short write counts as failure. Syncing before the link ensures the final name does not
    // appear for contents that have not been flushed.
    if (n != static_cast<ssize_t>(text.size()) || ::fsync(f.fd) != 0) {
      // The message is built before the unlink, which could change errno.
      Error e = os_error("write", temp);
      ::unlink(temp.c_str());
      return fail(std::move(e));
    }
  }
  // Unlike rename, link fails with EEXIST instead of replacing an existing file. Its errno is
  // saved because the unlink that follows may overwrite it.
  const bool linked = ::link(temp.c_str(), file.c_str()) == 0;
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (!linked) {
    if (link_errno == EEXIST) return false;
    errno = link_errno;
    return fail(os_error("create", file));
  }
  // Syncing the directory makes the new name durable; a bare file name has no parent path, so "."
  // stands in. A failure here is ignored, since the key file is already in place.
  const auto dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  FdCloser d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) (void)::fsync(d.fd);
  return true;
}

}  // namespace

Result<CredentialKey> CredentialKey::load_or_create(const std::filesystem::path& file) {
  auto existing = VANTREL_TRY(read_key_file(file));
  if (!existing) {
    // Whether we linked our file or another process won the race, the file
    // now exists and is read back.
    VANTREL_TRY(create_key_file(file));
    existing = VANTREL_TRY(read_key_file(file));
    if (!existing) return failf("{} could not be created", file.string());
  }
  CredentialKey key(*existing);
  OPENSSL_cleanse(existing->data(), existing->size());
  return key;
}

// Each copy of the object holds its own key bytes and wipes them when it goes.
CredentialKey::~CredentialKey() {
  OPENSSL_cleanse(key_.data(), key_.size());
}

// The buffer holds the nonce at 0, the ciphertext at 12 and the tag right after it. GCM ciphertext
// is as long as its plaintext, so a 20-byte secret takes 12 + 20 + 16 = 48 bytes, or 96 hex digits
// after the prefix. The tag can be fetched only after the final step.
Result<std::string> CredentialKey::seal(std::string_view secret) const {
  std::vector<std::uint8_t> out(kNonceBytes + secret.size() + kTagBytes);
  std::uint8_t* nonce = out.data();
  std::uint8_t* body = out.data() + kNonceBytes;
  crypto::random_bytes(nonce, kNonceBytes);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len,
                        reinterpret_cast<const unsigned char*>(secret.data()),
                        static_cast<int>(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          body + secret.size()) != 1) {
    return fail("seal credential");
  }
  return std::string(kSealedPrefix) + crypto::to_hex(out.data(), out.size());
}

std::optional<std::string> CredentialKey::open(std::string_view stored) const {
  if (!is_sealed(stored)) return std::string(stored);
  auto bytes = from_hex(stored.substr(kSealedPrefix.size()));
  // A sealed empty secret is exactly 28 bytes. Anything shorter is refused, which also keeps the
  // subtraction below from wrapping around.
  if (!bytes || bytes->size() < kNonceBytes + kTagBytes) return std::nullopt;
  const std::size_t body_size = bytes->size() - kNonceBytes - kTagBytes;
  std::uint8_t* nonce = bytes->data();
  std::uint8_t* body = nonce + kNonceBytes;
  std::uint8_t* tag = body + body_size;
  std::string plain(body_size, '\0');
  auto* plain_bytes = reinterpret_cast<unsigned char*>(plain.data());
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  // The tag must be set before the final step, which compares it. The update step has already
  // written unverified plaintext by then, so a mismatch wipes it and returns none.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain_bytes, &len, body, static_cast<int>(body_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain_bytes + len, &final_len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace vantrel::config
