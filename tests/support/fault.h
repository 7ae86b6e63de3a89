// The one vocabulary in which a test says which system call fails, shared by both fakes: the
// in-memory file system (fake_os.h), which stands behind the platform's own calls, and the table of
// POSIX calls (faulty_posix_calls.h), which stands in front of the real system.
#pragma once

#include <array>
#include <cstddef>
#include <functional>

namespace linkharvest {

// The kinds of call a test can fail. The in-memory file system makes kOpen, kRead, kWrite, kClose,
// kFind (a listing's first or next entry) and kInstall (the output put in place); the POSIX table
// makes every kind before kFind, one for each of its entries.
enum class Call : int {
  kOpen,
  kOpenat,
  kOpenat2,
  kFlock,
  kFstat,
  kFstatat,
  kFaccessat,
  kFstatfs,
  kReadlinkat,
  kFchmod,
  kFchown,
  kLinkat,
  kRename,
  kUnlink,
  kFtruncate,
  kFlistxattr,
  kFgetxattr,
  kFsetxattr,
  kRead,
  kPread,
  kWrite,
  kClose,
  kCloseRange,
  kOpendir,
  kReaddir,
  kClosedir,
  kFind,
  kInstall,
};
inline constexpr int kCallKinds = static_cast<int>(Call::kInstall) + 1;

// The kind's name in messages: "open", "read", "find"...
const char* call_name(Call c);

// The calls of the POSIX table: every kind before kFind, in their order. A new POSIX call takes
// its place among them.
inline constexpr std::array<Call, static_cast<std::size_t>(Call::kFind)> kPosixCalls = [] {
  std::array<Call, static_cast<std::size_t>(Call::kFind)> calls{};
  for (std::size_t i = 0; i < calls.size(); ++i) calls[i] = static_cast<Call>(i);
  return calls;
}();

// One failing call: the `nth` call of kind `call` (1-based; 0 hits none) fails with `error` (an
// errno value).
struct Fault {
  Call call = Call::kOpen;
  int nth = 0;
  int error = 0;
};

// Asked before every call, with the calls of all threads taking turns: a non-zero answer is the
// error the call fails with. An empty rule lets every call succeed.
using FaultRule = std::function<int(Call call)>;

// A rule that fails the n-th call of kind `call` (counting from 1) with `error`, and no other.
FaultRule fail_nth(Call call, int n, int error);
inline FaultRule fail_nth(const Fault& f) {
  return fail_nth(f.call, f.nth, f.error);
}

}  // namespace linkharvest
