/*
 * Turns S3 answer documents into plain structs and strings, and builds the XML request bodies that
 * go the other way. Each reader parses into a pugixml document local to the call and copies the
 * text out, so results outlive it. Load does the parse and checks the root element's name; the
 * ETag reader parses for itself because it takes several roots. The writers append to a string and
 * pass element text through XmlEscape, which does not reject characters XML forbids, so keys need
 * XmlSafe first.
 */
#include "pkg/s3/xml.h"

#include <pugixml.hpp>


#include "pkg/s3/signer.h"
#include "pkg/s3/store_error.h"
#include "pkg/s3/time_parse.h"
#include "pkg/util/format.h"

namespace s3 {
namespace {

// Without parse_ws_pcdata pugixml drops text made of blanks alone, and a key such as " " would
// read back as empty.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata;

// On success root is a handle into doc, so the caller must keep doc alive for as long as it reads
// from root.
util::Status Load(std::string_view xml, const char* root_name, pugi::xml_document* doc,
                  pugi::xml_node* root) {
  pugi::xml_parse_result parsed = doc->load_buffer(xml.data(), xml.size(), kParseOptions);
  if (!parsed) {
    return util::Errorf("malformed XML from the store (%s at offset %d)", parsed.description(),
                        static_cast<long long>(parsed.offset));
  }
  *root = doc->document_element();
  // The xmlns attribute is not part of name(), so it does not affect the match; a prefixed root
  // name would not match.
  if (std::string_view(root->name()) != root_name) {
    return util::Errorf("unexpected XML from the store: <%s> instead of <%s>", root->name(),
                        root_name);
  }
  return util::Status::OK();
}

// A missing child gives a null node whose text is "", so absent and empty elements look the same
// to the readers.
std::string Text(const pugi::xml_node& node, const char* child) {
  return node.child(child).text().as_string();
}

void AppendElement(std::string* out, std::string_view name, std::string_view text) {
  out->append("<").append(name).append(">");
  out->append(XmlEscape(text));
  out->append("</").append(name).append(">");
}

}  // namespace

// A failed Load leaves out alone, but the missing-token error comes after out is filled, so use
// the page only on an OK status.
util::Status ParseListPage(std::string_view xml, ListPage* out) {
  pugi::xml_document doc;
  pugi::xml_node root;
  util::Status s = Load(xml, "ListBucketResult", &doc, &root);
  if (!s.ok()) return s;
  bool url_encoded = Text(root, "EncodingType") == "url";
  auto decode = [url_encoded](std::string text) {
    return url_encoded ? UriDecode(text) : text;
  };
  *out = ListPage();
  for (pugi::xml_node item : root.children("Contents")) {
    ObjectInfo info;
    info.key = decode(Text(item, "Key"));
    // A missing Size reads as 0 and does not fail the page.
    info.size = item.child("Size").text().as_llong();
    info.last_modified = ParseIsoTime(Text(item, "LastModified"));
    info.etag = Text(item, "ETag");
    out->objects.push_back(std::move(info));
  }
  for (pugi::xml_node item : root.children("CommonPrefixes")) {
    out->common_prefixes.push_back(decode(Text(item, "Prefix")));
  }
  out->truncated = Text(root, "IsTruncated") == "true";
  // The token is kept as received even in a url-encoded page; decode is for keys and prefixes.
  out->next_continuation_token = Text(root, "NextContinuationToken");
  // Without a token the next page cannot be requested, and an OK here would let a partial listing
  // pass as one that can be continued.
  if (out->truncated && out->next_continuation_token.empty()) {
    return util::Status::Error("truncated listing from the store without a continuation token");
  }
  return util::Status::OK();
}

// Appends to failures without clearing it. OK means the document was read, not that the keys were
// deleted.
util::Status ParseDeleteResult(std::string_view xml, std::vector<DeleteFailure>* failures) {
  pugi::xml_document doc;
  pugi::xml_node root;
  util::Status s = Load(xml, "DeleteResult", &doc, &root);
  if (!s.ok()) return s;
  for (pugi::xml_node item : root.children("Error")) {
    DeleteFailure failure;
    failure.key = Text(item, "Key");
    failure.version_id = Text(item, "VersionId");
    failure.code = Text(item, "Code");
    failure.message = Text(item, "Message");
    // The store's own message wins, then the standard text for the code, then the bare code.
    if (failure.message.empty()) failure.message = std::string(StandardMessage(failure.code));
    if (failure.message.empty()) failure.message = failure.code;
    failures->push_back(std::move(failure));
  }
  return util::Status::OK();
}

util::Status ParseErrorBody(std::string_view xml, ErrorBody* out) {
  pugi::xml_document doc;
  pugi::xml_node root;
  util::Status s = Load(xml, "Error", &doc, &root);
  if (!s.ok()) return s;
  out->code = Text(root, "Code");
  out->message = Text(root, "Message");
  return util::Status::OK();
}

util::Status ParseLocation(std::string_view xml, std::string* location) {
  pugi::xml_document doc;
  pugi::xml_node root;
  util::Status s = Load(xml, "LocationConstraint", &doc, &root);
  if (!s.ok()) return s;
  *location = root.text().as_string();
  return util::Status::OK();
}

util::Status ParseUploadId(std::string_view xml, std::string* upload_id) {
  pugi::xml_document doc;
  pugi::xml_node root;
  util::Status s = Load(xml, "InitiateMultipartUploadResult", &doc, &root);
  if (!s.ok()) return s;
  *upload_id = Text(root, "UploadId");
  if (upload_id->empty()) return util::Status::Error("the store answered no UploadId");
  return util::Status::OK();
}

util::Status ParseETagResult(std::string_view xml, std::string* etag) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), kParseOptions);
  if (!parsed) {
    return util::Errorf("malformed XML from the store (%s at offset %d)", parsed.description(),
                        static_cast<long long>(parsed.offset));
  }
  pugi::xml_node root = doc.document_element();
  // An error root is caught before ETag is read, so etag keeps its old value on this path.
  if (std::string_view(root.name()) == "Error") {
    return StoreError(200, Text(root, "Code"), Text(root, "Message"), true);
  }
  *etag = Text(root, "ETag");
  return util::Status::OK();
}

// Decodes one code point per round. For C3 BC the lead byte gives cp 3 and len 2, and the next
// byte makes it (3 << 6) | 0x3C = 0xFC. An empty key passes.
bool XmlSafe(std::string_view key) {
  size_t i = 0;
  while (i < key.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    // Must come before the continuation bytes are read, or a lone C3 at the end would index past
    // the key.
    if (i + len > key.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(key[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and code points XML 1.0 does not allow.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by len: C0 AF decodes to 0x2F, below the 0x80 that a two-byte form must
    // reach.
    if (cp < kMin[len]) return false;
    // The gaps between the ranges shut out the surrogates D800 to DFFF as well as FFFE and FFFF.
    bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                   (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!allowed) return false;
    i += len;
  }
  return true;
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // A literal CR would be read back as LF.
      case '\r': out += "&#13;"; break;
      // UTF-8 bytes from 0x80 up land here and are copied unchanged.
      default: out.push_back(c);
    }
  }
  return out;
}

std::string DeleteObjectsBody(const std::vector<ObjectId>& objects, bool quiet) {
  std::string out = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  if (quiet) out += "<Quiet>true</Quiet>";
  for (const ObjectId& object : objects) {
    out += "<Object>";
    AppendElement(&out, "Key", object.key);
    // An empty version_id leaves the element out, so the request names the key without a version.
    if (!object.version_id.empty()) AppendElement(&out, "VersionId", object.version_id);
    out += "</Object>";
  }
  out += "</Delete>";
  return out;
}

std::string CreateBucketBody(std::string_view location) {
  std::string out =
      "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  AppendElement(&out, "LocationConstraint", location);
  out += "</CreateBucketConfiguration>";
  return out;
}

// Parts are written in the order given, without sorting, and S3 expects ascending part numbers, so
// the caller must order them.
std::string CompleteMultipartBody(const std::vector<CompletedPart>& parts) {
  std::string out = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const CompletedPart& part : parts) {
    out += "<Part>";
    AppendElement(&out, "PartNumber", std::to_string(part.part_number));
    AppendElement(&out, "ETag", part.etag);
    out += "</Part>";
  }
  out += "</CompleteMultipartUpload>";
  return out;
}

}  // namespace s3
