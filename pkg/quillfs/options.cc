#include "pkg/quillfs/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "pkg/util/flags.h"
#include "pkg/util/format.h"
#include "pkg/util/strconv.h"

namespace quillfs {
namespace {

// FUSE mount options we hand to the kernel unchanged.
constexpr std::string_view kKernelOptions[] = {
    "allow_other", "allow_root", "default_permissions", "nosuid", "suid",
    "nodev",       "dev",        "noexec",              "exec",   "noatime",
    "atime",       "relatime",   "nodiratime",          "diratime", "sync",
    "async",       "dirsync",    "rw",
};
// Options with a value ("name=value").
constexpr std::string_view kKernelValueOptions[] = {"fsname", "subtype", "max_read"};

// Accepts the text only if all of it is a number in the given base: no sign, no blanks, nothing
// left over. In base 8, "0999" fails because parsing stops after the "0". A partial match may
// already have written *out, so callers pass a local and copy it after success.
bool ParseUnsigned(std::string_view text, int base, uint64_t* out) {
  if (text.empty()) return false;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return err == std::errc() && end == text.data() + text.size();
}

class DurationValue : public util::FlagValue {
 public:
  explicit DurationValue(std::chrono::milliseconds* target) : target_(target) {}
  util::Status Set(std::string_view text) override { return ParseDuration(text, target_); }
  std::string String() const override {
    // 1000 prints as "1s" and 250 as "250ms"; zero takes the first branch and gives "0s", which
    // ParseDuration accepts.
    if (target_->count() % 1000 == 0) return util::Sprintf("%ds", target_->count() / 1000);
    return util::Sprintf("%dms", target_->count());
  }
  std::string_view TypeName() const override { return "duration"; }

 private:
  std::chrono::milliseconds* target_;
};

class ModeValue : public util::FlagValue {
 public:
  explicit ModeValue(mode_t* target) : target_(target) {}
  util::Status Set(std::string_view text) override {
    uint64_t mode = 0;
    // Digits are octal with or without a leading zero, so "750" and "0750" both mean 0750. The
    // limit 07777 leaves room for the setuid, setgid and sticky bits above the nine permission
    // bits.
    if (!ParseUnsigned(text, 8, &mode) || mode > 07777) {
      return util::Status::Error("not an octal mode between 0 and 07777");
    }
    *target_ = static_cast<mode_t>(mode);
    return util::Status::OK();
  }
  std::string String() const override {
    char text[16];
    std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(*target_));
    return text;
  }
  std::string_view TypeName() const override { return "octal"; }

 private:
  mode_t* target_;
};

// A user or group id; `T` is uid_t or gid_t (both unsigned 32-bit).
template <typename T>
class IdValue : public util::FlagValue {
 public:
  explicit IdValue(T* target) : target_(target) {}
  util::Status Set(std::string_view text) override {
    uint64_t id = 0;
    // (T)-1 means "unchanged" to the kernel; never accept it as an id.
    if (!ParseUnsigned(text, 10, &id) || id >= static_cast<T>(-1)) {
      return util::Status::Error("not a numeric id");
    }
    *target_ = static_cast<T>(id);
    return util::Status::OK();
  }
  std::string String() const override { return util::Sprintf("%d", *target_); }
  std::string_view TypeName() const override { return "id"; }

 private:
  T* target_;
};

// Like IdValue, but keeps "not given" apart from id 0. ParseCommandLine needs that difference to
// see whether --setuid and --setgid came together.
template <typename T>
class OptionalIdValue : public util::FlagValue {
 public:
  explicit OptionalIdValue(std::optional<T>* target) : target_(target) {}
  util::Status Set(std::string_view text) override {
    T id{};
    // Parsing goes through a local id, so refused text leaves the optional as it was instead of
    // setting it to 0.
    util::Status status = IdValue<T>(&id).Set(text);
    if (status.ok()) *target_ = id;
    return status;
  }
  std::string String() const override {
    return target_->has_value() ? util::Sprintf("%d", **target_) : "";
  }
  std::string_view TypeName() const override { return "id"; }

 private:
  std::optional<T>* target_;
};

// "-o a,b,c", repeatable; each element is checked against what we support.
class MountOptionsValue : public util::FlagValue {
 public:
  explicit MountOptionsValue(Options* options) : options_(options) {}
  util::Status Set(std::string_view text) override {
    std::vector<std::string> accepted;
    size_t start = 0;
    // With "<=" an empty text or a trailing comma gives one more, empty element, which is skipped.
    // After the last element start is text.size() + 1, which ends the loop.
    while (start <= text.size()) {
      // find returns npos when no comma is left; min turns that into the end of the text, so the
      // last element needs no separate case.
      size_t comma = std::min(text.find(',', start), text.size());
      std::string_view option = text.substr(start, comma - start);
      start = comma + 1;
      if (option.empty()) continue;
      util::Status status = Check(option);
      if (!status.ok()) return status;
      accepted.emplace_back(option);
    }
    // Only a fully valid list takes effect.
    for (const std::string& option : accepted) Apply(option);
    return util::Status::OK();
  }
  std::string String() const override { return ""; }
  std::string_view TypeName() const override { return "options"; }

 private:
  // Decides by name alone and changes nothing, which lets Set check a whole list before applying
  // it. "rw" passes through the kernel table, "ro" through its own test.
  static util::Status Check(std::string_view option) {
    if (option == "ro") return util::Status::OK();
    if (std::find(std::begin(kKernelOptions), std::end(kKernelOptions), option) !=
        std::end(kKernelOptions)) {
      return util::Status::OK();
    }
    // Only the part before the first "=" is looked up; the value is not examined. "fsname" without
    // "=" is therefore refused, while "fsname=a=b" passes with the value "a=b".
    size_t eq = option.find('=');
    if (eq != std::string_view::npos && eq > 0 &&
        std::find(std::begin(kKernelValueOptions), std::end(kKernelValueOptions),
                  option.substr(0, eq)) != std::end(kKernelValueOptions)) {
      return util::Status::OK();
    }
    return util::Errorf("unknown mount option %q", option);
  }

  // Expects an option that Check has accepted. As "ro" and "rw" write the same flag, the last one
  // given wins, also across repeated -o: "-o ro -o rw" ends up writable.
  void Apply(const std::string& option) {
    if (option == "ro") options_->read_only = true;
    if (option == "rw") options_->read_only = false;
    if (option == "ro" || option == "rw") return;  // we enforce these ourselves
    options_->mount_options.push_back(option);
  }

  Options* options_;
};

}  // namespace

// Units are case-sensitive, unlike those of ParseSize, and *out is written only on success. A bare
// number is refused unless it is zero, so "0" turns a cache lifetime off but "5" needs a unit.
util::Status ParseDuration(std::string_view text, std::chrono::milliseconds* out) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  uint64_t number = 0;
  std::string_view unit = text.substr(digits);
  // The cap of 2^40 keeps the later product within a signed 64-bit count: 2^40 hours is about
  // 3.96e18 ms, below 2^63, about 9.22e18.
  if (!ParseUnsigned(text.substr(0, digits), 10, &number) || number > (1ull << 40)) {
    return util::Errorf("invalid duration %q", text);
  }
  uint64_t scale = 0;
  if (unit == "ms") {
    scale = 1;
  } else if (unit == "s") {
    scale = 1000;
  } else if (unit == "m") {
    scale = 60 * 1000;
  } else if (unit == "h") {
    scale = 3600 * 1000;
  } else if (unit.empty() && number == 0) {
    scale = 0;
  } else {
    return util::Errorf("invalid duration %q: use a number with ms, s, m or h", text);
  }
  *out = std::chrono::milliseconds(number * scale);
  return util::Status::OK();
}

util::Status ParseSource(std::string_view source, std::string* bucket, std::string* prefix) {
  // The first colon separates, so a prefix may itself contain colons: "b:x:y" is bucket "b" with
  // prefix "x:y".
  size_t colon = source.find(':');
  if (colon == std::string_view::npos) {
    return util::Errorf("source %q must be BUCKET:PREFIX", source);
  }
  std::string_view name = source.substr(0, colon);
  // Slashes are trimmed at both ends only: "/a/b/" becomes "a/b", and a prefix made of nothing but
  // slashes becomes empty, meaning the whole bucket.
  std::string_view path = source.substr(colon + 1);
  if (name.empty()) return util::Errorf("source %q has no bucket name", source);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  *bucket = std::string(name);
  *prefix = std::string(path);
  return util::Status::OK();
}

namespace {

// The buffer has the size of an IPv6 address, which also holds the shorter IPv4 one. The parsed
// bytes are discarded; only the result 1, a valid address, counts. Host names are not resolved.
bool IsIpAddress(const std::string& text) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), address) == 1 ||
         inet_pton(AF_INET6, text.c_str(), address) == 1;
}

}  // namespace

ParseOutcome ParseCommandLine(const std::vector<std::string>& args,
                              const char* (*environ_lookup)(const char*), Options* out,
                              std::string* message) {
  Options options;
  options.uid = getuid();
  options.gid = getgid();
  const char* tmpdir = environ_lookup("TMPDIR");
  options.temp_dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";

  util::FlagSet flags("quillfs");
  flags.String("endpoint", &options.endpoint, options.endpoint,
               "URL of the S3 store, http:// or https://");
  flags.String("endpoint-address", &options.endpoint_address, "",
               "IP address of the endpoint's host, used only when its name does not resolve "
               "here (TLS still checks the name)");
  flags.String("region", &options.region, "",
               "region to sign requests for (default: learned from the store)");
  flags.Bool("f", &options.foreground, false,
             "stay in the foreground (otherwise detach once the mount is served)");
  flags.String("log-file", &options.log_file, "",
               "write log lines to this file instead of standard error");
  OptionalIdValue<uid_t> setuid_value(&options.setuid);
  flags.Var("setuid", &setuid_value, "once mounted, serve as this user id");
  OptionalIdValue<gid_t> setgid_value(&options.setgid);
  flags.Var("setgid", &setgid_value, "once mounted, serve as this group id");
  MountOptionsValue mount_value(&options);
  flags.Var("o", &mount_value,
            "comma-separated FUSE mount options, repeatable: allow_other, allow_root, ro, rw, "
            "nosuid, nodev, noexec, noatime, sync, dirsync, fsname=NAME, subtype=NAME, ...");
  flags.Bool("metadata", &options.metadata, options.metadata,
             "keep modes, owners, modification times and symbolic links in each object's "
             "user metadata (x-amz-meta-mode, -uid, -gid, -mtime, as s3fs does); false: "
             "every object shows the defaults and chmod, chown and utimens have no effect");
  IdValue<uid_t> uid_value(&options.uid);
  flags.Var("uid", &uid_value, "owner shown for objects without one in their metadata");
  IdValue<gid_t> gid_value(&options.gid);
  flags.Var("gid", &gid_value, "group shown for objects without one in their metadata");
  ModeValue file_mode_value(&options.file_mode);
  flags.Var("file-mode", &file_mode_value,
            "permission bits of files without a mode in their metadata");
  ModeValue dir_mode_value(&options.dir_mode);
  flags.Var("dir-mode", &dir_mode_value,
            "permission bits of directories without a mode in their metadata");
  DurationValue stat_ttl_value(&options.stat_ttl);
  flags.Var("stat-ttl", &stat_ttl_value,
            "how long attributes and missing names are cached (e.g. 1s, 500ms, 0)");
  DurationValue dir_ttl_value(&options.dir_ttl);
  flags.Var("dir-ttl", &dir_ttl_value, "how long directory listings are cached");
  flags.Size("part-size", &options.part_size, options.part_size,
            "part size of multipart uploads; smaller files are written with one request");
  flags.Size("write-buffer", &options.write_buffer, options.write_buffer,
            "memory for written data not yet uploaded; beyond it data goes to --temp-dir");
  flags.Size("read-ahead", &options.read_ahead, options.read_ahead,
             "largest read-ahead window of a file read in order");
  flags.Int("parallel", &options.parallel, options.parallel,
            "requests in flight for uploads and read-ahead");
  flags.Bool("write-back", &options.write_back, options.write_back,
             "a close returns once the data is held on this node (memory or --temp-dir) and "
             "queued for upload; fsync and unmounting still wait until the store has it");
  flags.String("temp-dir", &options.temp_dir, options.temp_dir,
               "directory for written data beyond --write-buffer (must stay writable after "
               "--setuid)");
  flags.String("cache-dir", &options.cache_dir, "",
               "keep blocks read from the store in the node cache in this directory (shared "
               "with the node's other mounts, kept across remounts) and answer reads from "
               "there; empty: no cache");
  flags.Size("cache-size", &options.cache_size, options.cache_size,
            "disk space of the node cache, for all processes using --cache-dir");
  flags.String("metrics-address", &options.metrics_address, "",
               "serve Prometheus metrics on this TCP address (host:port) at /metrics");
  flags.String("metrics-dir", &options.metrics_dir, "",
               "serve Prometheus metrics on a Unix socket in this directory, named after the "
               "mount point (how the plugin collects them)");

  std::string diagnostics;
  switch (flags.Parse(args, &diagnostics)) {
    case util::FlagSet::Outcome::kHelp:
      *message = "Usage: quillfs [options] BUCKET:PREFIX MOUNTPOINT\n" + diagnostics;
      return ParseOutcome::kHelp;
    case util::FlagSet::Outcome::kError:
      *message = diagnostics;
      return ParseOutcome::kError;
    case util::FlagSet::Outcome::kOk:
      break;
  }
  auto fail = [&](const std::string& why) {
    *message = why + "\nUsage: quillfs [options] BUCKET:PREFIX MOUNTPOINT\n" + flags.Usage();
    return ParseOutcome::kError;
  };
  const std::vector<std::string>& rest = flags.Args();
  if (rest.size() != 2) {
    return fail(util::Sprintf("expected BUCKET:PREFIX and MOUNTPOINT, got %d arguments %q",
                              rest.size(), rest));
  }
  util::Status status = ParseSource(rest[0], &options.bucket, &options.prefix);
  if (!status.ok()) return fail(status.message());
  options.mountpoint = rest[1];
  if (options.mountpoint.empty() || options.mountpoint[0] != '/') {
    return fail(util::Sprintf("mount point %q must be an absolute path", options.mountpoint));
  }
  if (options.part_size < (5ull << 20) || options.part_size > (5ull << 30)) {
    return fail("--part-size must be between 5M and 5G");
  }
  if (options.write_buffer < options.part_size) {
    return fail("--write-buffer must be at least --part-size");
  }
  if (options.parallel < 1 || options.parallel > 256) {
    return fail("--parallel must be between 1 and 256");
  }
  if (options.temp_dir.empty()) return fail("--temp-dir must not be empty");
  if (!options.endpoint_address.empty() && !IsIpAddress(options.endpoint_address)) {
    return fail(util::Sprintf("--endpoint-address %q must be an IPv4 or IPv6 address",
                              options.endpoint_address));
  }
  // Beyond these bounds the cache clocks and the read-ahead arithmetic
  // would overflow.
  constexpr std::chrono::hours kMaxTTL(1000);
  if (options.stat_ttl > kMaxTTL || options.dir_ttl > kMaxTTL) {
    return fail("--stat-ttl and --dir-ttl must be at most 1000h");
  }
  if (options.read_ahead > (uint64_t{1} << 30)) return fail("--read-ahead must be at most 1G");
  if (options.cache_size < (1ull << 20)) return fail("--cache-size must be at least 1M");
  if (!options.metrics_dir.empty() && options.metrics_dir[0] != '/') {
    return fail("--metrics-dir must be an absolute path");
  }
  // Room for the socket's name in a socket address (108 bytes).
  if (options.metrics_dir.size() > 80) return fail("--metrics-dir must be at most 80 bytes long");
  // Serving with the user id dropped but group 0 kept would leave root's
  // group rights to a compromised server.
  if (options.setuid.has_value() != options.setgid.has_value()) {
    return fail("--setuid and --setgid must be given together");
  }
  options.mount_options.push_back("default_permissions");
  const char* key = environ_lookup("AWS_ACCESS_KEY_ID");
  const char* secret = environ_lookup("AWS_SECRET_ACCESS_KEY");
  options.access_key_id = key != nullptr ? key : "";
  options.secret_access_key = secret != nullptr ? secret : "";
  *out = std::move(options);
  return ParseOutcome::kRun;
}

}  // namespace quillfs
