// Streaming removal of many objects with DeleteObjects: the listing of a
// bucket (or of a prefix) feeds a channel, and the objects are deleted in
// batches of at most 1000 keys, in the order they arrive, while the listing
// goes on. Only a few batches are held at any time, whatever the number of
// objects.
#ifndef S3_BULK_DELETE_H_
#define S3_BULK_DELETE_H_

#include <functional>
#include <string>

#include "pkg/s3/channel.h"
#include "pkg/s3/object_api.h"
#include "pkg/util/status.h"

namespace s3 {

// Lists every current object of `bucket` whose key begins with `prefix`, at
// any depth, following continuation tokens, and calls `on_object` for each
// in listing order. The first failing page stops the listing and is the
// result.
util::Status ListAllObjects(ObjectClient& api, const std::string& bucket,
                            const std::string& prefix,
                            const std::function<void(ObjectId)>& on_object);

// A key the bulk deletion could not delete; `key` is empty when the store
// refused a whole batch.
struct RemoveFailure {
  std::string key;
  util::Status error;
};

// Takes objects from `queue` until it is closed and deletes them: batches of
// up to 1000 keys in queue order (at most `max_in_flight` requests at once),
// keys that cannot be written into XML one at a time. Reports every failure
// through `report` as it arrives (calls are serialized): one per key the store
// did not delete, one per key of a batch whose request failed in transport,
// one without key for a batch the store refused as a whole. Returns when all
// requests have finished.
void DeleteObjectsFromChannel(ObjectClient& api, const std::string& bucket,
                              Channel<ObjectId>* queue, const DeleteOptions& options,
                              int max_in_flight,
                              const std::function<void(const RemoveFailure&)>& report);

}  // namespace s3

#endif  // S3_BULK_DELETE_H_
