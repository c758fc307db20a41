#include "pkg/quillfs/xattrs.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "pkg/s3/signer.h"

namespace quillfs {
namespace {

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

bool FromBase64(std::string_view text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  out->assign(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  // The decoder counts the padding as bytes.
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && padding < 2; --i) ++padding;
  out->resize(static_cast<size_t>(n) - padding);
  return true;
}

}  // namespace

bool ParseXattrs(std::string_view entry, Xattrs* out) {
  out->clear();
  std::string text = s3::UriDecode(entry);
  nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return false;
  Xattrs xattrs;
  for (const auto& [name, value] : json.items()) {
    if (!value.is_string()) return false;
    std::string bytes;
    if (!FromBase64(value.get_ref<const std::string&>(), &bytes)) return false;
    xattrs[name] = std::move(bytes);
  }
  *out = std::move(xattrs);
  return true;
}

std::string FormatXattrs(const Xattrs& xattrs) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [name, value] : xattrs) json[name] = Base64(value);
  // Names are checked by the caller (NameFits); never fail here.
  return s3::UriEncode(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       /*keep_slash=*/true);
}

bool NameFits(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

Xattrs XattrsOf(const Metadata& metadata) {
  Xattrs xattrs;
  auto it = metadata.find(kXattrEntry);
  if (it != metadata.end()) ParseXattrs(it->second, &xattrs);
  return xattrs;
}

void StoreXattrs(const Xattrs& xattrs, Metadata* metadata) {
  if (xattrs.empty()) {
    metadata->erase(kXattrEntry);
  } else {
    (*metadata)[kXattrEntry] = FormatXattrs(xattrs);
  }
}

}  // namespace quillfs
