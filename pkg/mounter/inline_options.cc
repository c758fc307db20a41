#include "pkg/mounter/inline_options.h"

#include <algorithm>
#include <span>

#include "pkg/util/format.h"

namespace mounter {
namespace {

// How an allowed option may be written.
enum class Form {
  kSwitch,     // "--name", or "--name=true" / "--name=false"
  kValue,      // "--name=VALUE"
  kEmptyOnly,  // "--name=" (quillfs --cache-dir=: no node cache)
  kBare,       // "--name" only (the plugin's own --no-systemd)
};

struct Allowed {
  std::string_view name;
  Form form;
};

// quillfs: what the volume looks like and how it talks to the store. Not
// here: --log-file, --temp-dir, --cache-dir=DIR, --cache-size,
// --metrics-address, --metrics-dir, --setuid/--setgid, --endpoint,
// --endpoint-address, --write-buffer (node memory and disk), -o, -f.
constexpr Allowed kQuillfs[] = {
    {"metadata", Form::kSwitch},  {"uid", Form::kValue},          {"gid", Form::kValue},
    {"file-mode", Form::kValue},  {"dir-mode", Form::kValue},     {"stat-ttl", Form::kValue},
    {"dir-ttl", Form::kValue},    {"part-size", Form::kValue},    {"read-ahead", Form::kValue},
    {"parallel", Form::kValue},   {"write-back", Form::kSwitch},  {"region", Form::kValue},
    {"cache-dir", Form::kEmptyOnly}, {"no-systemd", Form::kBare},
};

// rclone: the store's dialect, caching times, sizes, what the files show.
// Not here: --config, --cache-dir, --log-file, --dump, --rc*, credentials
// and their files, --s3-endpoint, certificates, FUSE flags and options,
// --allow-root, --daemon*.
constexpr Allowed kRclone[] = {
    {"s3-provider", Form::kValue},
    {"s3-force-path-style", Form::kSwitch},
    {"s3-region", Form::kValue},
    {"s3-location-constraint", Form::kValue},
    {"s3-storage-class", Form::kValue},
    {"s3-acl", Form::kValue},
    {"s3-chunk-size", Form::kValue},
    {"s3-upload-cutoff", Form::kValue},
    {"s3-upload-concurrency", Form::kValue},
    {"s3-list-chunk", Form::kValue},
    {"s3-no-check-bucket", Form::kSwitch},
    {"s3-no-head", Form::kSwitch},
    {"s3-disable-checksum", Form::kSwitch},
    {"vfs-cache-mode", Form::kValue},
    {"vfs-write-back", Form::kValue},
    {"vfs-cache-max-age", Form::kValue},
    {"vfs-read-chunk-size", Form::kValue},
    {"vfs-read-chunk-size-limit", Form::kValue},
    {"vfs-write-wait", Form::kValue},
    {"vfs-read-wait", Form::kValue},
    {"dir-cache-time", Form::kValue},
    {"poll-interval", Form::kValue},
    {"attr-timeout", Form::kValue},
    {"read-only", Form::kSwitch},
    {"no-modtime", Form::kSwitch},
    {"no-checksum", Form::kSwitch},
    {"uid", Form::kValue},
    {"gid", Form::kValue},
    {"umask", Form::kValue},
    {"dir-perms", Form::kValue},
    {"file-perms", Form::kValue},
    {"transfers", Form::kValue},
    {"buffer-size", Form::kValue},
};

// s3fs's -o options. Not here: passwd_file, use_cache, tmpdir, logfile,
// dbglevel, curldbg, credlib*, iam_role, ecs, ibm_iam_*, use_session_token,
// use_sse and load_sse_c (key files), ahbe_conf, mime, url, endpoint,
// bucket, certificates, suid, dev, allow_root, ensure_diskfree.
constexpr Allowed kS3fs[] = {
    {"uid", Form::kValue},
    {"gid", Form::kValue},
    {"umask", Form::kValue},
    {"mp_umask", Form::kValue},
    {"ro", Form::kBare},
    {"retries", Form::kValue},
    {"multireq_max", Form::kValue},
    {"parallel_count", Form::kValue},
    {"multipart_size", Form::kValue},
    {"singlepart_copy_limit", Form::kValue},
    {"max_dirty_data", Form::kValue},
    {"stat_cache_expire", Form::kValue},
    {"stat_cache_interval_expire", Form::kValue},
    {"enable_noobj_cache", Form::kBare},
    {"list_object_max_keys", Form::kValue},
    {"readwrite_timeout", Form::kValue},
    {"connect_timeout", Form::kValue},
    {"nomultipart", Form::kBare},
    {"notsup_compat_dir", Form::kBare},
    {"compat_dir", Form::kBare},
    {"complement_stat", Form::kBare},
    {"enable_content_md5", Form::kBare},
    {"sigv2", Form::kBare},
    {"sigv4", Form::kBare},
    {"use_path_request_style", Form::kBare},
    {"storage_class", Form::kValue},
    {"default_acl", Form::kValue},
    {"nocopyapi", Form::kBare},
    {"norenameapi", Form::kBare},
    {"noxattr", Form::kBare},
};

using AllowedList = std::span<const Allowed>;

std::string NamesOf(AllowedList list, std::string_view lead) {
  std::string names;
  for (const Allowed& allowed : list) {
    if (!names.empty()) names += " ";
    names += std::string(lead) + std::string(allowed.name);
  }
  return names;
}

const Allowed* Find(AllowedList list, std::string_view name) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const Allowed& allowed) { return allowed.name == name; });
  return it == list.end() ? nullptr : &*it;
}

util::Status Refused(std::string_view option, std::string_view why) {
  return util::Status::WithCode(
      util::Code::kInvalidArgument,
      util::Sprintf("option %q is not allowed in an inline volume: %s", util::Excerpt(option),
                    why));
}

// Whether `value` fits `form` (`has_value`: an "=" was written).
bool FitsForm(Form form, bool has_value, std::string_view value) {
  switch (form) {
    case Form::kSwitch:
      return !has_value || value == "true" || value == "false";
    case Form::kValue:
      return has_value && !value.empty();
    case Form::kEmptyOnly:
      return has_value && value.empty();
    case Form::kBare:
      return !has_value;
  }
  return false;
}

// Whether the option `item`, "name" or "name=value", is in `list` in a
// form it allows.
bool Allows(AllowedList list, std::string_view item) {
  const size_t equals = item.find('=');
  const bool has_value = equals != std::string_view::npos;
  const Allowed* entry = Find(list, item.substr(0, equals));
  return entry != nullptr &&
         FitsForm(entry->form, has_value, has_value ? item.substr(equals + 1) : std::string_view());
}

// Options of a tool with long flags: each "--name" or "--name=value".
util::Status CheckLongFlags(AllowedList list, const std::vector<std::string>& options) {
  for (std::string_view option : options) {
    if (!option.starts_with("--") || !Allows(list, option.substr(2))) {
      return Refused(option, "allowed are " + NamesOf(list, "--") +
                                 ", each as one word (--name or --name=value)");
    }
  }
  return util::Status::OK();
}

// s3fs: "-o LIST" or "-oLIST", LIST comma-separated options. Every comma
// counts as a separator here, also an escaped one, so that no item that
// FUSE sees can hide inside a value.
util::Status CheckFuseOptionLists(AllowedList list, const std::vector<std::string>& options) {
  auto refused = [&](std::string_view option) {
    return Refused(option, "allowed are -o with " + NamesOf(list, "") +
                               " (name or name=value, comma-separated)");
  };
  for (size_t i = 0; i < options.size(); ++i) {
    std::string_view items = options[i];
    if (items == "-o") {
      if (i + 1 == options.size()) return Refused(options[i], "-o needs a list of options after it");
      items = options[++i];
    } else if (items.starts_with("-o")) {
      items.remove_prefix(2);
    } else {
      return refused(options[i]);
    }
    for (size_t start = 0; start <= items.size();) {
      size_t end = items.find(',', start);
      if (end == std::string_view::npos) end = items.size();
      const std::string_view item = items.substr(start, end - start);
      if (!Allows(list, item)) return refused(item);
      start = end + 1;
    }
  }
  return util::Status::OK();
}

// How each tool's options are written, and which it allows.
struct ToolOptions {
  std::string_view tool;
  AllowedList allowed;
  util::Status (*check)(AllowedList allowed, const std::vector<std::string>& options);
};
const ToolOptions kTools[] = {
    {"quillfs", kQuillfs, &CheckLongFlags},
    {"rclone", kRclone, &CheckLongFlags},
    {"s3fs", kS3fs, &CheckFuseOptionLists},
};

}  // namespace

util::Status CheckInlineOptions(std::string_view tool, const std::vector<std::string>& options) {
  for (const ToolOptions& entry : kTools) {
    if (entry.tool == tool) return entry.check(entry.allowed, options);
  }
  return util::Status::WithCode(util::Code::kInvalidArgument,
                                util::Sprintf("no tool is named %q", util::Excerpt(tool)));
}

}  // namespace mounter
