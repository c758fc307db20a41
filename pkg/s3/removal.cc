// Removal of a volume's objects: the bulk path (DeleteObjects fed by a
// streaming listing) and the one-by-one fallback used when the bulk path
// reports any failure.
#include <atomic>
#include <thread>
#include <vector>

#include "pkg/s3/bulk_delete.h"
#include "pkg/s3/channel.h"
#include "pkg/s3/client.h"
#include "pkg/util/format.h"
#include "pkg/util/log.h"

namespace s3 {
namespace {

// DeleteObjects requests in flight at once on the bulk path.
constexpr int kBulkRequestsInFlight = 4;
// Single deletions in flight at once on the fallback path.
constexpr int kSingleDeletionsInFlight = 16;

// A removal ends with the error at which its listing stopped.
util::Status ListingFailed(const util::Status& listing_error) {
  ERRORF("Error listing objects: %s", listing_error);
  return listing_error;
}

}  // namespace

util::Status Client::RemovePrefix(const std::string& bucket, const std::string& prefix) {
  std::string listing_prefix = prefix + "/";
  util::Status s = RemoveObjects(bucket, listing_prefix);
  if (!s.ok()) {
    WARNINGF("removeObjects failed with: %s, will try removeObjectsOneByOne", s);
    s = RemoveObjectsOneByOne(bucket, listing_prefix);
    if (!s.ok()) return s;
  }
  return api_->DeleteObject(bucket, ObjectId{prefix, ""}, DeleteOptions{});
}

util::Status Client::RemoveBucket(const std::string& bucket) {
  util::Status s = RemoveObjects(bucket, "");
  if (!s.ok()) {
    WARNINGF("removeObjects failed with: %s, will try removeObjectsOneByOne", s);
    s = RemoveObjectsOneByOne(bucket, "");
    if (!s.ok()) return s;
  }
  return api_->DeleteBucket(bucket);
}

util::Status Client::RemoveObjects(const std::string& bucket,
                                     const std::string& listing_prefix) {
  Channel<ObjectId> queue(0);
  util::Status listing_error;
  std::thread lister([&] {
    listing_error = ListAllObjects(*api_, bucket, listing_prefix,
                                   [&queue](ObjectId object) { queue.Send(std::move(object)); });
    queue.Close();
  });
  bool failed = false;
  DeleteOptions options;
  options.bypass_governance = true;
  DeleteObjectsFromChannel(*api_, bucket, &queue, options, kBulkRequestsInFlight,
                           [&failed](const RemoveFailure& failure) {
                             ERRORF("Failed to remove object %s, error: %s", failure.key,
                                    failure.error);
                             failed = true;
                           });
  // The queue is closed once the deletion has returned, so the listing task
  // is done with listing_error.
  lister.join();
  if (!listing_error.ok()) return ListingFailed(listing_error);
  if (failed) return util::Errorf("Failed to remove all objects of bucket %s", bucket);
  return util::Status::OK();
}

util::Status Client::RemoveObjectsOneByOne(const std::string& bucket,
                                             const std::string& listing_prefix) {
  Channel<ObjectId> queue(1);
  util::Status listing_error;
  int64_t total = 0;
  std::atomic<int64_t> failures{0};
  std::thread lister([&] {
    listing_error = ListAllObjects(*api_, bucket, listing_prefix, [&](ObjectId object) {
      ++total;
      queue.Send(std::move(object));
    });
    queue.Close();
  });
  // Each deleter takes the next record and owns it while deleting, so at
  // most kSingleDeletionsInFlight requests run at once.
  std::vector<std::thread> deleters;
  for (int i = 0; i < kSingleDeletionsInFlight; ++i) {
    deleters.emplace_back([&] {
      ObjectId object;
      while (queue.Receive(&object)) {
        util::Status s = api_->DeleteObject(bucket, object, DeleteOptions{});
        if (!s.ok()) {
          ERRORF("Failed to remove object %s, error: %s", object.key, s);
          failures.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& deleter : deleters) deleter.join();
  lister.join();
  if (!listing_error.ok()) return ListingFailed(listing_error);
  if (failures.load() > 0) {
    return util::Errorf("Failed to remove %v objects out of total %v of path %s", failures.load(),
                        total, bucket);
  }
  return util::Status::OK();
}

}  // namespace s3
