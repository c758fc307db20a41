#include "pkg/s3/bulk_delete.h"

#include <mutex>
#include <thread>
#include <vector>

#include "pkg/s3/xml.h"

namespace s3 {

util::Status ListAllObjects(ObjectClient& api, const std::string& bucket,
                            const std::string& prefix,
                            const std::function<void(ObjectId)>& on_object) {
  ListRequest request;
  request.prefix = prefix;
  ListPage page;
  do {
    util::Status s = api.ListObjectsV2(bucket, request, &page);
    if (!s.ok()) return s;
    for (ObjectInfo& object : page.objects) on_object(ObjectId{std::move(object.key), ""});
    request.continuation_token = page.next_continuation_token;
  } while (page.truncated);
  return util::Status::OK();
}

void DeleteObjectsFromChannel(ObjectClient& api, const std::string& bucket,
                              Channel<ObjectId>* queue, const DeleteOptions& options,
                              int max_in_flight,
                              const std::function<void(const RemoveFailure&)>& report) {
  std::mutex report_mu;
  auto report_one = [&](RemoveFailure failure) {
    std::lock_guard<std::mutex> lock(report_mu);
    report(failure);
  };
  auto delete_batch = [&](const std::vector<ObjectId>& batch) {
    std::vector<DeleteFailure> failures;
    util::Status s = api.DeleteObjects(bucket, batch, options, &failures);
    if (!s.ok() && HttpStatus(s) == 0) {
      for (const ObjectId& object : batch) report_one({object.key, s});
      return;
    }
    if (!s.ok()) {
      report_one({"", s});
      return;
    }
    for (const DeleteFailure& failure : failures) {
      report_one({failure.key, util::Status::Error(failure.message)});
    }
  };

  // Full batches go to a few senders, so that the next batch is collected
  // (and the listing goes on) while earlier ones are deleted.
  Channel<std::vector<ObjectId>> batches(0);
  std::vector<std::thread> senders;
  for (int i = 0; i < std::max(1, max_in_flight); ++i) {
    senders.emplace_back([&] {
      std::vector<ObjectId> batch;
      while (batches.Receive(&batch)) delete_batch(batch);
    });
  }
  std::vector<ObjectId> batch;
  ObjectId object;
  while (queue->Receive(&object)) {
    if (!XmlSafe(object.key)) {
      util::Status s = api.DeleteObject(bucket, object, options);
      if (!s.ok()) report_one({object.key, s});
      continue;
    }
    batch.push_back(std::move(object));
    if (batch.size() == ObjectClient::kMaxDeleteKeys) {
      batches.Send(std::move(batch));
      batch.clear();
    }
  }
  if (!batch.empty()) batches.Send(std::move(batch));
  batches.Close();
  for (std::thread& sender : senders) sender.join();
}

}  // namespace s3
