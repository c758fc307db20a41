/*
 * Checks the XML readers and writers against literal documents, and the mapping from HTTP status
 * and error code to store error texts. Reader tests parse a string and look at the filled struct
 * or the exact error message. Writer tests compare whole bodies, so element order and escaping are
 * pinned too. The store error tests sit here because the ETag and delete readers depend on the
 * same standard texts. No test touches a network or shares mutable state with another.
 */
#include "pkg/s3/xml.h"

#include <gtest/gtest.h>

#include "pkg/s3/store_error.h"

namespace s3 {
namespace {

// Starts with a blank so that it can be appended straight after an element name.
constexpr char kNs[] = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";

// Covers a full page in one document: the namespace, entities in a key and an ETag, an object
// without an ETag, a common prefix and a continuation token.
TEST(XmlTest, ListPage) {
  std::string xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult") + kNs +
                    "><Name>b</Name><Prefix>pvc-1/</Prefix><KeyCount>2</KeyCount>"
                    "<MaxKeys>2</MaxKeys><IsTruncated>true</IsTruncated>"
                    "<NextContinuationToken>tok/en+=</NextContinuationToken>"
                    "<Contents><Key>pvc-1/a</Key><LastModified>2009-10-12T17:50:30.123Z</LastModified>"
                    "<ETag>&quot;abc&quot;</ETag><Size>11</Size><StorageClass>STANDARD</StorageClass></Contents>"
                    "<Contents><Key>pvc-1/ &amp; b</Key><LastModified>2009-10-12T17:50:31Z</LastModified>"
                    "<Size>0</Size></Contents>"
                    "<CommonPrefixes><Prefix>pvc-1/dir/</Prefix></CommonPrefixes></ListBucketResult>";
  ListPage page;
  util::Status s = ParseListPage(xml, &page);
  ASSERT_TRUE(s.ok()) << s.message();
  // ASSERT rather than EXPECT, because the lines below index into objects and would read past its
  // end if the count were wrong.
  ASSERT_EQ(page.objects.size(), 2u);
  EXPECT_EQ(page.objects[0].key, "pvc-1/a");
  EXPECT_EQ(page.objects[0].size, 11);
  // The quotes belong to the ETag value; the reader resolves &quot; but does not strip them.
  EXPECT_EQ(page.objects[0].etag, "\"abc\"");
  // 1255369830 is 2009-10-12T17:50:30 UTC in whole seconds; the fraction is checked separately
  // below.
  EXPECT_EQ(Clock::to_time_t(page.objects[0].last_modified), 1255369830);
  // The count in milliseconds is 1255369830123, and the remainder by 1000 leaves the .123 of the
  // input.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(
                page.objects[0].last_modified.time_since_epoch()).count() % 1000,
            123);
  EXPECT_EQ(page.objects[1].key, "pvc-1/ & b");
  EXPECT_EQ(page.common_prefixes, std::vector<std::string>{"pvc-1/dir/"});
  EXPECT_TRUE(page.truncated);
  // Slash, plus and equals signs must come back untouched, since the token is sent back to the
  // store to get the next page.
  EXPECT_EQ(page.next_continuation_token, "tok/en+=");
}

// One bad timestamp must not cost the whole listing: a far-off year and plain junk both give the
// default time_point, and both objects are still returned.
TEST(XmlTest, TimesOutOfRangeReadAsEpoch) {
  ListPage page;
  ASSERT_TRUE(ParseListPage("<ListBucketResult><Contents><Key>k</Key>"
                            "<LastModified>8460-01-01T00:00:00Z</LastModified></Contents>"
                            "<Contents><Key>j</Key><LastModified>junk</LastModified></Contents>"
                            "</ListBucketResult>",
                            &page).ok());
  ASSERT_EQ(page.objects.size(), 2u);
  EXPECT_EQ(page.objects[0].last_modified, Clock::time_point());
  EXPECT_EQ(page.objects[1].last_modified, Clock::time_point());
}

// The EncodingType element switches decoding on for keys and prefixes alike. The key holds %01, a
// control character that XML 1.0 cannot carry directly, which is where this encoding is needed.
TEST(XmlTest, ListPageDecodesUrlEncodedKeys) {
  ListPage page;
  util::Status s = ParseListPage(
      "<ListBucketResult><EncodingType>url</EncodingType><IsTruncated>false</IsTruncated>"
      "<Contents><Key>a%20b/%C3%BC%01+</Key><Size>1</Size></Contents>"
      "<CommonPrefixes><Prefix>d%2Fe/</Prefix></CommonPrefixes></ListBucketResult>",
      &page);
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_EQ(page.objects.size(), 1u);
  // '+' is a plus sign in S3's encoding, not a blank.
  EXPECT_EQ(page.objects[0].key, "a b/\xc3\xbc\x01+");
  // %2F turns into a slash, so the decoded prefix has two levels, "d/e/".
  EXPECT_EQ(page.common_prefixes, std::vector<std::string>{"d/e/"});
  EXPECT_FALSE(page.truncated);
}

// Messages are compared in full, including pugixml's own description and offset, so a pugixml
// release that words or counts these differently will fail here.
TEST(XmlTest, BadDocumentsFail) {
  struct Case {
    const char* xml;
    const char* error;
  };
  // The cases run from broken syntax to a wrong root, then to a well-formed page that contradicts
  // itself. The unclosed document is 28 bytes long and the error is reported at offset 27, its
  // last byte.
  const Case cases[] = {
      {"", "malformed XML from the store (No document element found at offset 0)"},
      {"<ListBucketResult><Contents>", "malformed XML from the store (Start-end tags mismatch at offset 27)"},
      {"<Error><Code>AccessDenied</Code></Error>",
       "unexpected XML from the store: <Error> instead of <ListBucketResult>"},
      {"<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",
       "truncated listing from the store without a continuation token"},
  };
  for (const Case& c : cases) {
    ListPage page;
    util::Status s = ParseListPage(c.xml, &page);
    EXPECT_EQ(s.message(), c.error) << c.xml;
  }
}

// The Deleted entry must be skipped, and the three errors take one path each through the message
// fallback: own text, standard text for the code, and the code itself.
TEST(XmlTest, DeleteResult) {
  std::vector<DeleteFailure> failures;
  util::Status s = ParseDeleteResult(
      std::string("<DeleteResult") + kNs +
          "><Deleted><Key>ok</Key></Deleted>"
          "<Error><Key>locked</Key><VersionId>v1</VersionId><Code>AccessDenied</Code>"
          "<Message>Access Denied because of retention</Message></Error>"
          "<Error><Key>ceph</Key><Code>AccessDenied</Code><Message></Message></Error>"
          "<Error><Key>odd</Key><Code>WeirdCode</Code></Error></DeleteResult>",
      &failures);
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].key, "locked");
  EXPECT_EQ(failures[0].version_id, "v1");
  EXPECT_EQ(failures[0].code, "AccessDenied");
  EXPECT_EQ(failures[0].message, "Access Denied because of retention");
  // Empty messages (as Ceph sends them) become the standard texts.
  EXPECT_EQ(failures[1].message, "Access Denied");
  // WeirdCode has neither a Message element nor a standard text, so the code stands in as the
  // message.
  EXPECT_EQ(failures[2].message, "WeirdCode");
  // The root name is checked before entries are read, so a listing is refused here and failures
  // keeps its three entries.
  EXPECT_FALSE(ParseDeleteResult("<ListBucketResult/>", &failures).ok());
}

TEST(XmlTest, ErrorBodyAndLocation) {
  ErrorBody body;
  ASSERT_TRUE(ParseErrorBody("<?xml version=\"1.0\"?><Error><Code>NoSuchBucket</Code>"
                             "<Message>The specified bucket does not exist</Message>"
                             "<BucketName>x</BucketName></Error>",
                             &body).ok());
  EXPECT_EQ(body.code, "NoSuchBucket");
  EXPECT_EQ(body.message, "The specified bucket does not exist");

  // xml is a std::string because two of the cases are joined with kNs at run time.
  struct Case {
    std::string xml;
    const char* location;
  };
  const Case cases[] = {
      {std::string("<LocationConstraint") + kNs + "/>", ""},
      {std::string("<LocationConstraint") + kNs + ">EU</LocationConstraint>", "EU"},
      {"<LocationConstraint>default</LocationConstraint>", "default"},
  };
  for (const Case& c : cases) {
    // Starts from a value no case expects, which proves that the reader overwrites it even when
    // the element is empty.
    std::string location = "unset";
    util::Status s = ParseLocation(c.xml, &location);
    ASSERT_TRUE(s.ok()) << c.xml << ": " << s.message();
    EXPECT_EQ(location, c.location) << c.xml;
  }
}

// The same reader serves success and failure, told apart by the root element alone.
TEST(XmlTest, ETagResultMayCarryAnError) {
  std::string etag;
  ASSERT_TRUE(ParseETagResult("<CopyObjectResult><ETag>\"e\"</ETag></CopyObjectResult>", &etag).ok());
  EXPECT_EQ(etag, "\"e\"");
  // The empty Message makes the store error fall back to the standard text for InternalError,
  // while the code stays readable through ErrorCode.
  util::Status s = ParseETagResult("<Error><Code>InternalError</Code><Message></Message></Error>", &etag);
  EXPECT_EQ(s.message(), "We encountered an internal error. Please try again.");
  EXPECT_EQ(ErrorCode(s), "InternalError");
}

TEST(XmlTest, XmlSafe) {
  struct Case {
    // A std::string with an explicit length is needed for the NUL case; a plain C string would end
    // before the NUL and the key would wrongly count as valid.
    std::string key;
    bool safe;
  };
  // The multi-byte cases probe the edges of the decoder. ED A0 80 decodes to D800, the first
  // surrogate, and F4 90 80 80 to 0x110000, one past the last code point. 0x7F is a control
  // character, yet XML 1.0 allows it.
  const Case cases[] = {
      {"plain/key.txt", true},
      {"tab\tlf\ncr\r", true},
      {"a&b<c>\"'", true},
      {"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\xef\xbf\xbd", true},
      {"ctl\x01", false},
      {std::string("nul\0", 4), false},
      {"\x7f", true},
      {"\xef\xbf\xbe", false},      // U+FFFE
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xc0\xaf", false},          // overlong '/'
      {"\xff", false},
      {"\xc3", false},              // truncated
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
  };
  // PrintToString escapes unprintable bytes, so a failing key can be read in the output.
  for (const Case& c : cases) EXPECT_EQ(XmlSafe(c.key), c.safe) << ::testing::PrintToString(c.key);
}

// The first object has no version and the second has one, which shows that VersionId is left out
// when empty.
TEST(XmlTest, Writers) {
  EXPECT_EQ(DeleteObjectsBody({{"a&b", ""}, {"v", "3"}}, true),
            std::string("<Delete") + kNs +
                "><Quiet>true</Quiet><Object><Key>a&amp;b</Key></Object>"
                "<Object><Key>v</Key><VersionId>3</VersionId></Object></Delete>");
  EXPECT_EQ(CreateBucketBody("eu-west-1"),
            std::string("<CreateBucketConfiguration") + kNs +
                "><LocationConstraint>eu-west-1</LocationConstraint></CreateBucketConfiguration>");
  // Quotes around an ETag are part of its value and must arrive escaped, not stripped.
  EXPECT_EQ(CompleteMultipartBody({{1, "\"a\""}, {2, "\"b\""}}),
            std::string("<CompleteMultipartUpload") + kNs +
                "><Part><PartNumber>1</PartNumber><ETag>&quot;a&quot;</ETag></Part>"
                "<Part><PartNumber>2</PartNumber><ETag>&quot;b&quot;</ETag></Part>"
                "</CompleteMultipartUpload>");
  // CR becomes a character reference while LF is kept as it is.
  EXPECT_EQ(XmlEscape("<&>\"'\r\n"), "&lt;&amp;&gt;&quot;&apos;&#13;\n");
}

// Shows how a store error picks its text: the store's message first, then the standard text for
// the code, then the code with the HTTP status, and last the status alone.
TEST(StoreErrorTest, Texts) {
  struct Case {
    int status;
    const char* code;
    const char* message;
    // Decides what a 404 without a code means: NoSuchKey when the request named a key,
    // NoSuchBucket when it did not.
    bool has_key;
    const char* text;
    const char* want_code;
  };
  const Case cases[] = {
      {404, "NoSuchBucket", "", false, "The specified bucket does not exist", "NoSuchBucket"},
      {404, "NoSuchBucket", "store's own text", false, "store's own text", "NoSuchBucket"},
      {404, "", "", false, "The specified bucket does not exist", "NoSuchBucket"},
      {404, "", "", true, "The specified key does not exist.", "NoSuchKey"},
      {403, "", "", true, "Access Denied", "AccessDenied"},
      {409, "BucketNotEmpty", "", false, "The bucket you tried to delete is not empty", "BucketNotEmpty"},
      {400, "InvalidBucketName", "", false, "The specified bucket is not valid.", "InvalidBucketName"},
      {403, "SignatureDoesNotMatch", "", false,
       "The request signature we calculated does not match the signature you provided. Check your "
       "key and signing method.",
       "SignatureDoesNotMatch"},
      {400, "Strange", "", false, "Strange (HTTP status 400)", "Strange"},
      {418, "", "", false, "unexpected HTTP status 418 from the store", ""},
  };
  for (const Case& c : cases) {
    util::Status s = StoreError(c.status, c.code, c.message, c.has_key);
    EXPECT_EQ(s.message(), c.text);
    EXPECT_EQ(ErrorCode(s), c.want_code);
    EXPECT_EQ(HttpStatus(s), c.status);
    EXPECT_FALSE(s.has_code()) << "store errors are plain errors";
  }
  // Callers wrap store errors; the details stay reachable.
  util::Status wrapped = util::Status::Wrap("unable to remove prefix: x",
                                            StoreError(404, "NoSuchKey", "", true));
  EXPECT_EQ(ErrorCode(wrapped), "NoSuchKey");
  EXPECT_TRUE(IsNotFound(wrapped));
  // Errors that did not come from the store have no code, and an OK status reports HTTP status 0,
  // so callers can query either without checking first.
  EXPECT_EQ(ErrorCode(util::Status::Error("network down")), "");
  EXPECT_EQ(HttpStatus(util::Status::OK()), 0);
}

}  // namespace
}  // namespace s3
