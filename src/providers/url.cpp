// The part of the WHATWG URL parser a provider base URL needs.
#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <vector>

#include "providers/providers.hpp"

namespace tessary::providers {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x hexadecimal or 0-led octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  uint64_t v = 0;
  for (char c : part) {
    int d;
    if (base == 16 && is_hex(c)) d = hex_value(c);
    else if (is_digit(c) && c - '0' < base) d = c - '0';
    else return std::nullopt;
    v = v * base + d;
    if (v > (1ull << 40)) return std::nullopt;
  }
  return v;
}

bool ends_in_number(std::string_view host) {
  std::string_view last = host;
  if (!last.empty() && last.back() == '.') last.remove_suffix(1);
  if (auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i) {
    if (nums[i] > 255) return std::nullopt;
  }
  uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  uint64_t v = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> a{};
  size_t piece = 0, p = 0;
  std::optional<size_t> compress;
  if (p < in.size() && in[p] == ':') {
    if (in.size() < 2 || in[1] != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (in[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t len = 0;
    while (len < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + hex_value(in[p]);
      ++p;
      ++len;
    }
    if (p < in.size() && in[p] == '.') {
      if (len == 0 || piece > 6) return std::nullopt;
      p -= len;
      int seen = 0;
      while (p < in.size()) {
        std::optional<uint32_t> v4;
        if (seen > 0) {
          if (in[p] == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (p >= in.size() || !is_digit(in[p])) return std::nullopt;
        while (p < in.size() && is_digit(in[p])) {
          uint32_t n = in[p] - '0';
          if (!v4) v4 = n;
          else if (*v4 == 0) return std::nullopt;
          else v4 = *v4 * 10 + n;
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (p < in.size() && in[p] == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    a[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = (j == i) ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ":";
  }
  return out + "]";
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string host = percent_decode(input);
  for (char& c : host) {
    unsigned char u = static_cast<unsigned char>(c);
    // Hosts outside ASCII would need IDNA processing; they are refused instead.
    if (u >= 0x80 || u <= 0x20 || u == 0x7f) return std::nullopt;
    if (std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) return std::nullopt;
    c = lower(c);
  }
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

bool in_path_encode_set(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l.push_back(lower(c));
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

std::string ParsedUrl::serialise() const {
  std::string out = scheme + ":";
  if (has_host) {
    out += "//";
    // Credentials are never written out: a URL that carries them is refused by every caller.
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  return out + path;
}

std::optional<ParsedUrl> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string s;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
  }
  ParsedUrl url;
  size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(s[0])) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme.push_back(lower(c));
  }
  std::string_view rest = std::string_view(s).substr(colon + 1);
  const bool special = url.scheme == "http" || url.scheme == "https";
  if (!special) return url;  // only the scheme matters to the callers

  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto c = info.find(':');
    url.username = std::string(info.substr(0, c));
    url.has_password = c != std::string_view::npos && c + 1 < info.size();
  }
  // The port follows the last ":" outside brackets.
  std::string_view host_text = authority;
  std::string_view port_text;
  size_t bracket = authority.rfind(']');
  size_t pc = authority.rfind(':');
  if (pc != std::string_view::npos && (bracket == std::string_view::npos || pc > bracket)) {
    host_text = authority.substr(0, pc);
    port_text = authority.substr(pc + 1);
  }
  auto host = parse_host(host_text);
  if (!host || host->empty()) return std::nullopt;
  url.has_host = true;
  url.host = std::move(*host);
  if (!port_text.empty()) {
    uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return std::nullopt;
      port = port * 10 + (c - '0');
      if (port > 65535) return std::nullopt;
    }
    uint32_t default_port = url.scheme == "https" ? 443 : 80;
    if (port != default_port) url.port = static_cast<uint16_t>(port);
  }

  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  rest.remove_prefix(path.size());
  std::vector<std::string> segments;
  if (!path.empty()) {
    path.remove_prefix(1);
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
      if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
      std::string_view seg = path.substr(start, i - start);
      bool last = i == path.size();
      if (is_double_dot(seg)) {
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (is_single_dot(seg)) {
        if (last) segments.emplace_back();
      } else {
        std::string enc;
        for (unsigned char c : seg) {
          if (in_path_encode_set(c)) enc += fmt::format("%{:02X}", c);
          else enc.push_back(static_cast<char>(c));
        }
        segments.push_back(std::move(enc));
      }
      start = i + 1;
    }
  }
  if (segments.empty()) {
    url.path = "/";
  } else {
    for (const auto& seg : segments) url.path += "/" + seg;
  }
  if (!rest.empty() && rest.front() == '?') {
    url.has_query = true;
    rest = rest.substr(std::min(rest.size(), rest.find('#')));
  }
  if (!rest.empty() && rest.front() == '#') url.has_fragment = true;
  return url;
}

}  // namespace tessary::providers
