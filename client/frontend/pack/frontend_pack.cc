// Build-time packer of the generated application context.
//
//   frontend_pack <front-end directory> <window icon PNG> <output .cc>
//
// Writes one C++ source with:
//   - every file of the front-end directory under its key ("/index.html", "/assets/x.js"),
//     compressed with brotli; files with identical content share one stored copy;
//   - the script hash list: "'sha256-<base64>'" of each ".js" file's uncompressed content;
//   - the page hash table: for each ".html" page, the same expressions for its inline scripts and
//     styles (an empty list when it has none);
//   - the default window icon decoded into 32 x 32 RGBA pixels.
// The output is only rewritten when its content changes, so an unchanged front end rebuilds nothing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in.good() && !in.eof()) {
    std::cerr << "frontend_pack: cannot read " << p << "\n";
    std::exit(1);
  }
  return s.str();
}

std::string sha256_raw(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string csp_hash(const std::string& content) {
  const std::string digest = sha256_raw(content);
  std::string b64(4 * ((digest.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(digest.data()), static_cast<int>(digest.size()));
  b64.resize(static_cast<size_t>(n));
  return "'sha256-" + b64 + "'";
}

std::string brotli(const std::string& data) {
  size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
  if (out_size == 0) out_size = data.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "frontend_pack: brotli compression failed\n";
    std::exit(1);
  }
  out.resize(out_size);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The contents of the inline elements named `tag` (those without a src attribute).
std::vector<std::string> inline_elements(const std::string& html, const std::string& tag) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  const std::string open = "<" + tag;
  const std::string close = "</" + tag;
  size_t pos = 0;
  while ((pos = low.find(open, pos)) != std::string::npos) {
    const size_t after = pos + open.size();
    if (after < low.size() && std::isalnum(static_cast<unsigned char>(low[after]))) {
      pos = after;
      continue;
    }
    const size_t tag_end = low.find('>', after);
    if (tag_end == std::string::npos) break;
    const std::string attrs = low.substr(after, tag_end - after);
    const size_t end = low.find(close, tag_end);
    if (end == std::string::npos) break;
    const bool external = tag == "script" && attrs.find("src=") != std::string::npos;
    if (!external) out.push_back(html.substr(tag_end + 1, end - tag_end - 1));
    pos = end + close.size();
  }
  return out;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void write_bytes(std::ostream& o, const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) o << "\n   ";
    o << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
}

std::string icon_rgba(const fs::path& png) {
  GError* error = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!pb) {
    std::cerr << "frontend_pack: cannot decode " << png << ": " << (error ? error->message : "") << "\n";
    std::exit(1);
  }
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  if (w != 32 || h != 32 || gdk_pixbuf_get_bits_per_sample(pb) != 8) {
    std::cerr << "frontend_pack: the window icon must be 32 x 32 with 8-bit channels\n";
    std::exit(1);
  }
  const int channels = gdk_pixbuf_get_n_channels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  std::string out;
  out.reserve(4096);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const guchar* p = px + y * stride + x * channels;
      out += static_cast<char>(p[0]);
      out += static_cast<char>(p[1]);
      out += static_cast<char>(p[2]);
      out += static_cast<char>(channels == 4 ? p[3] : 255);
    }
  g_object_unref(pb);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: frontend_pack <front-end directory> <window icon PNG> <output .cc>\n";
    return 2;
  }
  const fs::path dist = argv[1];
  const fs::path icon = argv[2];
  const fs::path output = argv[3];

  std::map<std::string, std::string> files;  // key -> uncompressed content, keys in byte order
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    // Appended piecewise: GCC 12 at -O3 warns falsely (-Wrestrict) on "/" + std::string.
    const std::string relative = fs::relative(e.path(), dist).generic_string();
    std::string key(1, '/');
    key.append(relative);
    files[key] = read_file(e.path());
  }
  if (!files.contains("/index.html")) {
    std::cerr << "frontend_pack: the front-end directory " << dist << " has no index.html\n";
    return 1;
  }

  std::map<std::string, size_t> blob_of_digest;
  std::vector<std::string> blobs;
  std::vector<std::pair<std::string, size_t>> entries;
  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;
  for (const auto& [key, content] : files) {
    const std::string digest = sha256_raw(content);
    auto it = blob_of_digest.find(digest);
    if (it == blob_of_digest.end()) {
      it = blob_of_digest.emplace(digest, blobs.size()).first;
      blobs.push_back(brotli(content));
    }
    entries.emplace_back(key, it->second);
    if (key.ends_with(".js")) script_hashes.push_back(csp_hash(content));
    if (key.ends_with(".html")) {
      std::vector<std::string> list;
      for (const auto& s : inline_elements(content, "script")) list.push_back(csp_hash(s));
      for (const auto& s : inline_elements(content, "style")) list.push_back(csp_hash(s));
      page_hashes.emplace_back(key, std::move(list));
    }
  }

  std::ostringstream o;
  o << "// Generated by frontend_pack from the front-end directory; do not edit.\n"
    << "#include \"app_context/generated_context.h\"\n\nnamespace app_context::generated {\n\nnamespace {\n";
  for (size_t i = 0; i < blobs.size(); ++i) {
    o << "\nconstexpr unsigned char kBlob" << i << "[] = {";
    write_bytes(o, blobs[i]);
    o << "\n};\n";
  }
  o << "\nconstexpr GeneratedAsset kAssets[] = {\n";
  for (const auto& [key, blob] : entries)
    o << "    {" << cpp_string(key) << ", kBlob" << blob << ", sizeof(kBlob" << blob << ")},\n";
  o << "};\n\nconstexpr const char* kScriptHashes[] = {\n";
  for (const auto& h : script_hashes) o << "    " << cpp_string(h) << ",\n";
  o << "    nullptr,\n};\n\n";
  for (size_t i = 0; i < page_hashes.size(); ++i) {
    o << "constexpr const char* kPageHashes" << i << "[] = {";
    for (const auto& h : page_hashes[i].second) o << cpp_string(h) << ", ";
    o << "nullptr};\n";
  }
  o << "\nconstexpr GeneratedPageHashes kPages[] = {\n";
  for (size_t i = 0; i < page_hashes.size(); ++i)
    o << "    {" << cpp_string(page_hashes[i].first) << ", kPageHashes" << i << "},\n";
  o << "};\n\nconstexpr unsigned char kIcon[] = {";
  write_bytes(o, icon_rgba(icon));
  o << "\n};\n\n}  // namespace\n\n"
    << "std::span<const GeneratedAsset> assets() { return kAssets; }\n"
    << "std::span<const char* const> script_hashes() { return {kScriptHashes, " << script_hashes.size() << "}; }\n"
    << "std::span<const GeneratedPageHashes> page_hashes() { return kPages; }\n"
    << "std::span<const unsigned char> window_icon_rgba() { return kIcon; }\n"
    << "size_t stored_blob_count() { return " << blobs.size() << "; }\n"
    << "\n}  // namespace app_context::generated\n";

  const std::string text = o.str();
  std::error_code ec;
  if (fs::exists(output, ec) && read_file(output) == text) return 0;
  fs::create_directories(output.parent_path(), ec);
  const fs::path tmp = output.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.good()) {
      std::cerr << "frontend_pack: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, output, ec);
  if (ec) {
    std::cerr << "frontend_pack: cannot move " << tmp << " over " << output << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
