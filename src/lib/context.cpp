/*
 * Builds the one application context on first use and tests it for the mistakes a build can
 * introduce. The rest of the program reads it through app_context, while check_context takes a
 * context as a parameter and returns the first problem found. The Base64 and key helpers serve
 * only that check.
 */
#include "lib/context.hpp"

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "common/version.hpp"
#include "lib/context_build.hpp"

namespace vantrel::lib {
namespace {

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // Each four characters give three bytes, so the 56 characters of a key line give 42.
  std::string out(text.size() / 4 * 3, '\0');
  int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(text.data()),
                             static_cast<int>(text.size()));
  if (size < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // For "TQ==" the decoder reports 3 bytes and the two padding signs are taken off, leaving 1.
  out.resize(static_cast<std::size_t>(size) - padding);
  return out;
}

// A minisign public-key file: "untrusted comment: ..." then the Base64 of
// "Ed", an 8-byte key id and a 32-byte Ed25519 key.
bool valid_public_key(std::string_view encoded) {
  // Base64 is applied twice: the setting encodes the whole file, whose second line is Base64
  // again. The views below point into this buffer, so it must stay alive to the end.
  auto file = base64_decode(encoded);
  if (!file) return false;
  std::string_view text = *file;
  if (!text.starts_with("untrusted comment: ")) return false;
  std::size_t end_of_comment = text.find('\n');
  if (end_of_comment == std::string_view::npos) return false;
  std::string_view line = text.substr(end_of_comment + 1);
  // Removes one newline only. A carriage return left in place makes 57 characters, which fails the
  // multiple-of-four test.
  if (line.ends_with('\n')) line.remove_suffix(1);
  auto key = base64_decode(line);
  return key && key->size() == 42 && key->starts_with("Ed");
}

}  // namespace

const AppContext& app_context() {
  // Initialised once, even when threads race for the first call, and the reference stays valid
  // until static destruction. The fields are mostly views, so whatever is assigned here needs
  // static storage.
  static const AppContext context = [] {
    AppContext c;
    c.version = kVersion;
    c.identifier = build::kIdentifier;
    c.about_urls = {"https://vantrel.app", "https://github.com/vantrel/vantrel",
                    "https://github.com/vantrel/vantrel/issues"};
    c.updater = {build::kUpdaterEndpoint, build::kUpdaterPublicKey};
    // Inline styles work but inline scripts do not, and the page can connect only to its own
    // origin. A front end that loads from elsewhere needs its source added here.
    c.content_security_policy =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
        "data:; "
        "font-src 'self'; connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'";
    c.assets = &embedded_assets();
    return c;
  }();
  return context;
}

bool opener_allows(const AppContext& context, std::string_view url) {
  for (std::string_view allowed : context.about_urls) {
    // Compares whole strings, so an About link with an added slash or query is refused.
    if (url == allowed) return true;
  }
  return false;
}

Result<void> check_context(const AppContext& context) {
  if (context.identifier.empty() || context.identifier.find('.') == std::string_view::npos) {
    return failf("the application identifier \"{}\" is not a reverse-domain name",
                 context.identifier);
  }
  // The null test comes first because load_asset is given the dereferenced table.
  if (!context.assets || !load_asset(*context.assets, context.window.page)) {
    return failf("the embedded assets hold no readable {}", context.window.page);
  }
  if (!context.updater.endpoint.starts_with("https://") ||
      !context.updater.endpoint.ends_with("/latest.json")) {
    return failf("the updater endpoint \"{}\" is not an HTTPS URL of /latest.json",
                 context.updater.endpoint);
  }
  if (!valid_public_key(context.updater.public_key))
    return fail("the updater public key is not a minisign public key");
  return {};
}

}  // namespace vantrel::lib
