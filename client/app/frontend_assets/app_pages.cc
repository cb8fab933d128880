#include "frontend_assets/app_pages.h"

#include <openssl/evp.h>
#include <sys/random.h>

namespace frontend_assets {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

std::string with_slash(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::string out(1, '/');
  out.append(path);
  return out;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') return std::nullopt;
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

std::string_view uri_path(std::string_view uri) {
  const size_t scheme = uri.find("://");
  if (scheme != std::string_view::npos) {
    uri.remove_prefix(scheme + 3);
    const size_t slash = uri.find_first_of("/?#");
    uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
  }
  const size_t end = uri.find_first_of("?#");
  return end == std::string_view::npos ? uri : uri.substr(0, end);
}

std::optional<std::string> resolve_page_key(const FrontendAssetTable& table, std::string_view raw_path) {
  if (raw_path.ends_with('/')) raw_path.remove_suffix(1);
  auto decoded = percent_decode(raw_path);
  std::string path = decoded ? *decoded : std::string(raw_path);
  if (path.empty() || path == "/") path = "index.html";
  const std::string key = with_slash(path);
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")})
    if (table.contains(candidate)) return candidate;
  return std::nullopt;
}

std::string mime_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},          {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},    {".gif", "image/gif"},
      {".webp", "image/webp"},       {".ico", "image/x-icon"},   {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},        {".m4a", "audio/mp4"},      {".mp4", "video/mp4"},
      {".webm", "video/webm"},       {".woff2", "font/woff2"},   {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".json", "application/json"}, {".md", "text/markdown"},
      {".txt", "text/plain"},        {".wasm", "application/wasm"}, {".pdf", "application/pdf"},
  };
  for (const auto& [ext, type] : kTypes)
    if (key.size() >= ext.size()) {
      bool same = true;
      for (size_t i = 0; i < ext.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(key[key.size() - ext.size() + i])) == ext[i];
      if (same) return std::string(type);
    }
  return "application/octet-stream";
}

std::string new_nonce() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  unsigned char out[32];
  const int n = EVP_EncodeBlock(out, bytes, sizeof bytes);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

shell::SchemeResponse serve_app_page(const FrontendAssetTable& table, const SecuritySettings& security,
                                     const shell::SchemeRequest& request) {
  shell::SchemeResponse response;
  const std::string_view raw = request.uri.empty() ? std::string_view(request.path) : uri_path(request.uri);
  const auto key = resolve_page_key(table, raw);
  if (!key) {
    response.status = 404;
    response.mime_type = "text/plain";
    return response;
  }
  auto bytes = table.get(*key);
  if (!bytes || !*bytes) {
    response.status = 500;
    response.mime_type = "text/plain";
    return response;
  }
  response.mime_type = mime_type_for(*key);
  response.body = std::move(**bytes);
  if (response.mime_type == "text/html") {
    const std::string script_nonce = new_nonce();
    std::optional<std::string> style_nonce;
    if (response.body.find(kStyleNoncePlaceholder) != std::string::npos) style_nonce = new_nonce();
    replace_all(response.body, kScriptNoncePlaceholder, script_nonce);
    if (style_nonce) replace_all(response.body, kStyleNoncePlaceholder, *style_nonce);
    response.headers.emplace_back("Content-Security-Policy",
                                  page_policy(security.csp, script_nonce, style_nonce, table.csp_hashes(*key)));
  }
  return response;
}

}  // namespace frontend_assets
