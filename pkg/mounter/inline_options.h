// Which tool options a pod author may give an inline volume.
//
// A storage class is the operator's: its "options" reach the tool as they
// are. An inline volume's attributes are written by whoever may create pods
// in a namespace, and the tool runs as root on the node: an option naming a
// node path (quillfs --log-file, --temp-dir, --cache-dir; s3fs passwd_file,
// use_cache, credlib; rclone --config, --cache-dir), turning a credential
// source of the node on (s3fs iam_role, ecs), opening a port, running as
// another user, or re-enabling suid would hand the node to that author. So
// an inline volume's options must each be on its tool's list of options
// that touch only the volume itself (ownership and modes shown, caching
// times, request sizes, the store's dialect). Everything else is refused.
//
// The lists are matched against whole option names, in the one spelling
// each tool documents, and a value must be attached ("--name=value"; for
// s3fs "-o name=value,..."), so that no token can be read as something
// else by the tool's own parser (a value taken for a positional argument,
// a bucket or a mount point).
#ifndef MOUNTER_INLINE_OPTIONS_H_
#define MOUNTER_INLINE_OPTIONS_H_

#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/status.h"

namespace mounter {

// Success when every one of `options` (the volume's options, split) is one
// that `tool` ("quillfs", "s3fs" or "rclone") lets a pod author set;
// otherwise kInvalidArgument naming the first option refused and why.
util::Status CheckInlineOptions(std::string_view tool, const std::vector<std::string>& options);

}  // namespace mounter

#endif  // MOUNTER_INLINE_OPTIONS_H_
