/*
 * Turns URL text into its normalised parts and back into text. parse cleans the input and hands a
 * copy to a Parser, whose run walks it byte by byte through a state machine, filling a Url as each
 * part ends. Host text goes through parse_host, which picks IPv6, an opaque host, IPv4 or a plain
 * domain and returns the normal spelling. Path segments wait in a list, so that ".." can remove
 * one, and are joined only at the end. href relies on the parts being encoded already and only
 * adds the separators.
 */
#include "common/url.hpp"

#include <array>
#include <vector>

namespace vantrel::url {

namespace {

// Input bytes are widened through unsigned char to 0..255 before they are compared with this, so
// no byte can be mistaken for the end.
constexpr int kEof = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Setting bit 0x20 folds upper case to lower: 'B' (0x42) becomes 'b' (0x62) and gives 11. The
// caller must have checked is_hex first, as other characters give meaningless values.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Compares exactly, which works because the parser lower-cases the scheme before storing it.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Percent-encode sets, each a superset of the one before it.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// '%' is in none of the sets, so escapes already in the input pass through unchanged and are not
// encoded twice. Fragment is answered on its own, because it holds '`', which Query lacks, and
// leaves out '#', which Query has.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    default:
      break;
  }
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  switch (set) {
    case EncodeSet::Query:
      return query;
    case EncodeSet::SpecialQuery:
      return query || c == '\'';
    default:
      break;
  }
  const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::Path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

void percent_encode(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

// Decodes once, from left to right: "%2541" becomes "%41", not "A". A '%' without two hex digits
// after it stays as it is, and parse_host then refuses it in a domain.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t k = 0; k < in.size(); ++k) {
    if (in[k] == '%' && k + 2 < in.size() && is_hex(in[k + 1]) && is_hex(in[k + 2])) {
      out += static_cast<char>(hex_value(in[k + 1]) * 16 + hex_value(in[k + 2]));
      k += 2;
    } else {
      out += in[k];
    }
  }
  return out;
}

// '%' is absent here because an opaque host keeps its escapes. A domain is decoded first, so
// forbidden_domain adds '%' along with the remaining control characters.
bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// The result is a bare std::unexpected, so the same call can be returned from functions with
// different Result types.
std::unexpected<Error> invalid(std::string_view why) {
  return failf("invalid URL: {}", why);
}

// ---- IPv4 -------------------------------------------------------------------

// A number of a dotted IPv4 address in decimal, octal ("0" prefix) or hex
// ("0x" prefix). Saturates far above 2^32, where every use fails anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
  // An empty part is no number, but a bare "0x" is: its prefix is removed, no digits remain, and
  // the value is 0. "08" fails, as 8 is not an octal digit.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : in) {
    int digit = -1;
    if (radix == 16 && is_hex(ch))
      digit = hex_value(ch);
    else if (radix == 10 && is_digit(ch))
      digit = ch - '0';
    else if (radix == 8 && ch >= '0' && ch <= '7')
      digit = ch - '0';
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Clamping after each digit keeps the next product below 2^45, so a long run of digits cannot
    // wrap round to a small, valid-looking value.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Returns at least one part, even for empty input, so callers may use back() without a check. "a."
// gives "a" and "". The parts are views into the argument and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = in.find('.', start);
    parts.push_back(
        in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view in) {
  auto parts = split_dots(in);
  // One trailing dot is ignored, so "127.0.0.1." still counts as an address.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid("IPv4 address with more than four parts");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return invalid("IPv4 address with a part that is not a number");
    numbers.push_back(*n);
  }
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k) {
    if (numbers[k] > 255) return invalid("IPv4 address part out of range");
  }
  // The last number fills all the bytes the earlier ones leave: below 2^8 with four parts, 2^24
  // with two, 2^32 with one. In "127.1" the 1 covers three bytes, and adding 127 << 24 gives
  // 127.0.0.1. Having one to four parts keeps the shift between 8 and 32.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return invalid("IPv4 address out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k) address += numbers[k] << (8 * (3 - k));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                     (address >> 8) & 0xFF, address & 0xFF);
}

// ---- IPv6 -------------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  // The index of the piece after "::", if there was one. The "::" itself takes up one zero piece,
  // and the rest of the gap is opened after the loop.
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t k) -> int {
    return k < in.size() ? static_cast<unsigned char>(in[k]) : kEof;
  };
  const auto bad = [] { return invalid("invalid IPv6 address"); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // Checked before anything is stored, this keeps piece within the array.
    if (piece == 8) return bad();
    if (at(p) == ':') {
      if (compress) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A dot means the digits just read as hex were the first decimal number of an embedded IPv4
    // address. The position goes back to read them again, and two free pieces are needed to hold
    // the four numbers.
    if (at(p) == '.') {
      if (length == 0) return bad();
      p -= length;
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return bad();
        }
        if (!is_digit(at(p))) return bad();
        while (is_digit(at(p))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          // An empty v4 means no digit yet, which is different from a leading 0. That is how "0"
          // passes while "01" is refused.
          if (!v4)
            v4 = number;
          else if (*v4 == 0)
            return bad();
          else
            v4 = *v4 * 10 + number;
          if (*v4 > 255) return bad();
          ++p;
        }
        // Two numbers share a piece: 127 and 0 make 0x7F00, then 0 and 1 make 0x0001. piece
        // therefore moves on only after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused. In "1::" the second colon is still there at this
      // point, and the next round reads it as the compression.
      if (at(p) == kEof) return bad();
    } else if (at(p) != kEof) {
      return bad();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end of the address, last one first, leaving zeros
    // between. For "::1" compress is 1 and piece is 2, so one swap takes the 1 from index 1 to
    // index 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }

  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t k = 0; k < 8;) {
    if (address[k] != 0) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < 8 && address[end] == 0) ++end;
    if (end - k > best_length) {
      best_start = k;
      best_length = end - k;
    }
    k = end;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t k = 0; k < 8; ++k) {
    if (ignore_zero && address[k] == 0) continue;
    ignore_zero = false;
    if (k == best_start) {
      // A piece before the run has already written its own colon, so one more completes the "::".
      // Only a run at the very start has to write both.
      out += k == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += fmt::format("{:x}", address[k]);
    if (k != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- hosts ------------------------------------------------------------------

Result<std::string> parse_host(std::string_view in, bool opaque) {
  // Brackets are tested first, since both opaque and special hosts may hold an IPv6 address.
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return invalid("unclosed IPv6 address");
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (opaque) {
    std::string out;
    for (char ch : in) {
      const auto c = static_cast<unsigned char>(ch);
      if (forbidden_host(c)) return invalid("forbidden character in host");
      percent_encode(out, c, EncodeSet::C0Control);
    }
    return out;
  }
  // Domain to ASCII for ASCII input is lower-casing; a host that is not
  // ASCII would need IDNA, which this reader does not do.
  std::string domain = percent_decode(in);
  // The checks run on the decoded bytes, so "%2F" is refused just like a plain '/', and "%41" ends
  // up as "a".
  for (char& ch : domain) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return invalid("host is not ASCII");
    if (forbidden_domain(c)) return invalid("forbidden character in host");
    ch = lower(ch);
  }
  if (domain.empty()) return invalid("empty host");
  // Only the last label decides: "1.2.3.example" stays a domain, while "example.1" must be an IPv4
  // address and fails.
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// ---- the parser ---------------------------------------------------------------

bool windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}

// The escaped spellings must count too, because the path keeps "%2e" undecoded and a later reader
// could still take it for a dot.
bool double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 || s.size() == 6) {
    std::string l;
    for (char ch : s) l += lower(ch);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
  }
  return false;
}

// The part of the URL that the next byte belongs to. A state that meets a byte it does not own
// switches state and steps back, so the new state reads that byte again.
enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// State of one parse. path holds finished, encoded segments without their slashes; url.path stays
// empty until the end unless the path is opaque.
struct Parser {
  std::string in;
  Url url;
  std::vector<std::string> path;

  // Moves url out on success, so a Parser serves for one call only.
  Result<Url> run();
  void shorten_path() {
    if (url.scheme == "file" && path.size() == 1 && windows_drive_letter(path[0], true)) return;
    if (!path.empty()) path.pop_back();
  }
};

Result<Url> Parser::run() {
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  std::string query_buffer;
  const std::size_t n = in.size();

  // p also takes the value n, where c is kEof, so each state can finish its part there. Stepping
  // back with --p is undone by the loop's ++p, which makes the new state see the same byte or the
  // end again.
  for (std::size_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(in[p]) : kEof;
    const bool special = url.special();
    const auto rest = [&] {
      return p + 1 <= n ? std::string_view(in).substr(p + 1) : std::string_view();
    };
    switch (state) {
      case State::SchemeStart:
        if (!is_alpha(c)) return invalid("no scheme");
        buffer += lower(static_cast<char>(c));
        state = State::Scheme;
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          // A moved-from string has an unspecified value, so it is emptied before the next state
          // collects into it.
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (rest().starts_with('/')) {
            // The first slash is consumed here. A second one starts an authority; otherwise the
            // path begins, and its leading slash comes back when the segments are joined.
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          return invalid("no scheme");
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && rest().starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // A further '@' shows that the earlier one belonged to the credentials. In "a@b@host"
          // the first round stores "a", and the second adds "%40b", giving the user name "a%40b".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            // Only the first colon separates name from password. Later ones are part of the
            // password and get encoded as "%3A".
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username,
                           static_cast<unsigned char>(ch), EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return invalid("credentials without a host");
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // Inside brackets a colon separates IPv6 pieces and does not start the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return invalid("missing host");
          url.host = VANTREL_TRY(parse_host(buffer, !special));
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return invalid("missing host");
          url.host = VANTREL_TRY(parse_host(buffer, !special));
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Testing after each digit also keeps the sum from overflowing, however many digits
              // there are.
              if (port > 65535) return invalid("port out of range");
            }
            const auto fallback = default_port(url.scheme);
            if (fallback && *fallback == port)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return invalid("port is not a number");
        }
        break;

      case State::File:
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer, false)) {
            // "file://C:/x": the drive letter starts the path; the buffer
            // is carried into the path state.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            std::string host = VANTREL_TRY(parse_host(buffer, false));
            if (host == "localhost") host.clear();
            url.host = std::move(host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          // An empty string, unlike none, records that the "?" was there, so href writes it back.
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          // A dot segment at the end leaves an empty segment behind to keep the final slash:
          // "/a/b/.." becomes "/a/" and "/a/." becomes "/a/". Followed by a slash, "." adds
          // nothing.
          if (double_dot(buffer)) {
            shorten_path();
            if (!slash) path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            path.emplace_back();
          } else if (!single_dot(buffer)) {
            if (url.scheme == "file" && path.empty() && windows_drive_letter(buffer, false))
              buffer[1] = ':';
            path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          percent_encode(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          percent_encode(url.path, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == kEof || c == '#') {
          for (char ch : query_buffer) {
            percent_encode(*url.query, static_cast<unsigned char>(ch),
                           special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          }
          query_buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          query_buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        if (c != kEof)
          percent_encode(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // A state that handled the end of input without stepping back ends it.
    if (p >= n) break;
  }

  // An opaque path was written straight into url.path. The others are joined here with a slash
  // before each segment, so ["a", ""] gives "/a/".
  if (!url.opaque_path) {
    for (const std::string& segment : path) {
      url.path += '/';
      url.path += segment;
    }
  }
  return std::move(url);
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const {
  return is_special_scheme(scheme);
}

// An empty host still writes "//", while an absent one does not. For "foo:/.//p" the stored path
// is "//p", and the "/." put before it keeps "p" from being read as a host.
std::string Url::href() const {
  std::string out = scheme;
  out += ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.starts_with("//")) {
    // Without a host, a path beginning with an empty segment would read
    // back as an authority.
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

Result<Url> parse(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go
  // wherever they are.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // The tabs and newlines go before run starts, so its positions and steps back refer to the
  // cleaned text alone.
  Parser parser;
  parser.in.reserve(input.size());
  for (char ch : input) {
    if (ch != '\t' && ch != '\n' && ch != '\r') parser.in += ch;
  }
  return parser.run();
}

}  // namespace vantrel::url
