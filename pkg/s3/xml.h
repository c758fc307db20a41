// Reading and writing the XML documents of the S3 REST API (pugixml).
// Readers accept documents with or without the S3 namespace and fail with a
// clear error on text that is not the expected document.
#ifndef S3_XML_H_
#define S3_XML_H_

#include <string>
#include <string_view>
#include <vector>

#include "pkg/s3/object_api.h"
#include "pkg/util/status.h"

namespace s3 {

// <Error><Code/><Message/></Error>
struct ErrorBody {
  std::string code;
  std::string message;
};

// A ListBucketResult (ListObjectsV2). Keys, prefixes and the start key are
// decoded when the store says EncodingType url.
util::Status ParseListPage(std::string_view xml, ListPage* out);
// A DeleteResult: the <Error> entries (keys not deleted).
util::Status ParseDeleteResult(std::string_view xml, std::vector<DeleteFailure>* failures);
util::Status ParseErrorBody(std::string_view xml, ErrorBody* out);
// A LocationConstraint document; its text may be empty.
util::Status ParseLocation(std::string_view xml, std::string* location);
// The UploadId of an InitiateMultipartUploadResult.
util::Status ParseUploadId(std::string_view xml, std::string* upload_id);
// The ETag of a CopyObjectResult, CopyPartResult or
// CompleteMultipartUploadResult. A document whose root is <Error> (S3 may
// answer 200 with one) gives that error as a store error.
util::Status ParseETagResult(std::string_view xml, std::string* etag);

// Whether `key` can be written into an XML 1.0 document: valid UTF-8 of
// characters XML allows (no control characters other than tab, LF, CR).
bool XmlSafe(std::string_view key);
// Escapes & < > " ' and CR for element text.
std::string XmlEscape(std::string_view text);

// A Delete document for DeleteObjects (all keys must be XmlSafe).
std::string DeleteObjectsBody(const std::vector<ObjectId>& objects, bool quiet);
// A CreateBucketConfiguration with `location` as LocationConstraint.
std::string CreateBucketBody(std::string_view location);
// A CompleteMultipartUpload document.
std::string CompleteMultipartBody(const std::vector<CompletedPart>& parts);

}  // namespace s3

#endif  // S3_XML_H_
