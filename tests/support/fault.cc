/*
 * Names the kinds of call for messages and builds the rule that fails one chosen call.
 */
#include "fault.h"

namespace linkharvest {

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// without a name.
const char* call_name(Call c) {
  switch (c) {
    case Call::kOpen:
      return "open";
    case Call::kOpenat:
      return "openat";
    case Call::kOpenat2:
      return "openat2";
    case Call::kFlock:
      return "flock";
    case Call::kFstat:
      return "fstat";
    case Call::kFstatat:
      return "fstatat";
    case Call::kFaccessat:
      return "faccessat";
    case Call::kFstatfs:
      return "fstatfs";
    case Call::kReadlinkat:
      return "readlinkat";
    case Call::kFchmod:
      return "fchmod";
    case Call::kFchown:
      return "fchown";
    case Call::kLinkat:
      return "linkat";
    case Call::kRename:
      return "rename";
    case Call::kUnlink:
      return "unlink";
    case Call::kFtruncate:
      return "ftruncate";
    case Call::kFlistxattr:
      return "flistxattr";
    case Call::kFgetxattr:
      return "fgetxattr";
    case Call::kFsetxattr:
      return "fsetxattr";
    case Call::kRead:
      return "read";
    case Call::kPread:
      return "pread";
    case Call::kWrite:
      return "write";
    case Call::kClose:
      return "close";
    case Call::kCloseRange:
      return "close_range";
    case Call::kOpendir:
      return "opendir";
    case Call::kReaddir:
      return "readdir";
    case Call::kClosedir:
      return "closedir";
    case Call::kFind:
      return "find";
    case Call::kInstall:
      return "install";
  }
  // Reached only by a value outside the enumerators, such as kCallKinds cast to Call.
  return "?";
}

// Other kinds leave the count alone, since && stops at the first test. With call kRead and n 2,
// the calls read, write, read count 1, 1, 2, and the third fails.
FaultRule fail_nth(Call call, int n, int error) {
  // A fake asks its rule under its own lock, so the count needs none.
  return
      [call, n, error, seen = 0](Call c) mutable { return c == call && ++seen == n ? error : 0; };
}

}  // namespace linkharvest
