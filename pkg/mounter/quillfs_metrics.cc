#include "pkg/mounter/quillfs_metrics.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "pkg/metrics/exposition.h"
#include "pkg/metrics/metrics.h"
#include "pkg/metrics/scrape.h"
#include "pkg/mounter/node_metrics.h"
#include "pkg/util/log.h"

namespace mounter {
namespace {

constexpr char kFamilyPrefix[] = "quillfs_";
constexpr size_t kMaxAnswer = 4 << 20;
constexpr std::chrono::milliseconds kPerSocket{2000};

// The volume id of the mount, from its quillfs_mount_info series; empty
// when there is none.
std::string VolumeOf(const std::vector<metrics::ParsedFamily>& families) {
  for (const metrics::ParsedFamily& family : families) {
    if (family.name != "quillfs_mount_info" || family.samples.empty()) continue;
    const metrics::Sample& sample = family.samples.front();
    std::string bucket, prefix;
    for (size_t i = 0; i < sample.label_names.size(); ++i) {
      if (sample.label_names[i] == "bucket") bucket = sample.label_values[i];
      if (sample.label_names[i] == "prefix") prefix = sample.label_values[i];
    }
    if (bucket.empty()) return "";
    return prefix.empty() ? bucket : bucket + "/" + prefix;
  }
  return "";
}

// `sample` with `volume` as its first label, and no other of that name.
void Relabel(const std::string& volume, metrics::Sample* sample) {
  metrics::Labels names = {"volume"}, values = {volume};
  for (size_t i = 0; i < sample->label_names.size(); ++i) {
    if (sample->label_names[i] == "volume") continue;
    names.push_back(std::move(sample->label_names[i]));
    values.push_back(std::move(sample->label_values[i]));
  }
  sample->label_names = std::move(names);
  sample->label_values = std::move(values);
}

}  // namespace

void MergeMountMetrics(const std::vector<std::string>& texts, std::string* out, int* refused) {
  std::vector<metrics::ParsedFamily> merged;
  std::map<std::string, size_t> index;
  for (const std::string& text : texts) {
    std::vector<metrics::ParsedFamily> families;
    std::string volume;
    if (!metrics::ParseExposition(text, &families).ok() || (volume = VolumeOf(families)).empty()) {
      ++*refused;
      continue;
    }
    for (metrics::ParsedFamily& family : families) {
      if (!family.name.starts_with(kFamilyPrefix)) continue;
      auto [at, fresh] = index.emplace(family.name, merged.size());
      if (fresh) {
        merged.push_back({family.name, family.help, family.type, {}});
      } else if (merged[at->second].type != family.type) {
        continue;
      }
      std::vector<metrics::Sample>& samples = merged[at->second].samples;
      for (metrics::Sample& sample : family.samples) {
        Relabel(volume, &sample);
        samples.push_back(std::move(sample));
      }
    }
  }
  for (const metrics::ParsedFamily& family : merged) metrics::WriteFamily(family, true, out);
}

void CollectQuillfsMetrics(const std::string& dir, std::string* out,
                           std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::vector<std::string> texts;
  DIR* entries = opendir(dir.c_str());
  if (entries == nullptr) return;  // no quillfs mount was ever made here
  while (dirent* entry = readdir(entries)) {
    const std::string path = dir + "/" + entry->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::string text;
    util::Status status = left.count() <= 0
                              ? util::Status::Error("no time left in this scrape")
                              : metrics::Scrape(path, std::min(left, kPerSocket), kMaxAnswer, &text);
    if (status.ok()) {
      texts.push_back(std::move(text));
    } else if (status.sys_errno() == ECONNREFUSED) {
      V_INFOF(3, "Removing the metrics socket %s, which nothing serves any longer", path);
      unlink(path.c_str());
    } else {
      V_INFOF(3, "Cannot read the metrics of %s: %v", path, status);
      NodeMetrics::Get().mount_metrics_errors->Add();
    }
  }
  closedir(entries);
  int refused = 0;
  MergeMountMetrics(texts, out, &refused);
  if (refused > 0) NodeMetrics::Get().mount_metrics_errors->Add(refused);
}

}  // namespace mounter
