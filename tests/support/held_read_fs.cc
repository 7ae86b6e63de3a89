// held_read_fs MOUNTPOINT: a FUSE file system of one page, big.htm, for the tests of reads that
// never return. Every read of it that starts at or past kHeldFrom is held: it is answered only
// once the kernel interrupts it (its reader is killed, or the process ends), as a hung network
// mount would answer. The page has a 0x1A at kCtrlZ, so that a reader that reads it from its
// start never reads there. Pages are read straight from here (direct I/O), never from the cache.
// Runs until SIGTERM or SIGINT, then unmounts.
#include <fuse_lowlevel.h>

#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kSize = 6 * kMiB + 99;
constexpr std::size_t kCtrlZ = kMiB + kMiB / 2;  // in the second MiB
constexpr std::size_t kHeldFrom = 2 * kMiB;      // past the block the 0x1A ends
constexpr fuse_ino_t kPage = 2;
constexpr char kName[] = "big.htm";

std::string& page() {
  static std::string bytes = [] {
    std::string p;
    for (int i = 0; p.size() < kSize; ++i) {
      p.append("<p class=\"c\">").append(static_cast<std::size_t>(i % 40), 't');
      p.append(" <a href=\"big-").append(std::to_string(i)).append(".html\">");
    }
    p.resize(kSize);
    p[kCtrlZ] = '\x1a';
    return p;
  }();
  return bytes;
}

void fill(fuse_ino_t ino, struct stat* st) {
  *st = {};
  st->st_ino = ino;
  if (ino == FUSE_ROOT_ID) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else {
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(kSize);
  }
}

void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (parent != FUSE_ROOT_ID || std::strcmp(name, kName) != 0) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_entry_param e{};
  e.ino = kPage;
  fill(kPage, &e.attr);
  fuse_reply_entry(req, &e);
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* /*fi*/) {
  if (ino != FUSE_ROOT_ID && ino != kPage) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st;
  fill(ino, &st);
  fuse_reply_attr(req, &st, 0);
}

void on_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (ino != kPage) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  fi->direct_io = 1;
  fuse_reply_open(req, fi);
}

void on_interrupt(fuse_req_t req, void* /*data*/) {
  fuse_reply_err(req, EINTR);
}

void on_read(fuse_req_t req, fuse_ino_t /*ino*/, std::size_t size, off_t off,
             fuse_file_info* /*fi*/) {
  const auto at = static_cast<std::size_t>(off);
  if (at >= kHeldFrom) {
    // Answered when the kernel interrupts it (libfuse calls on_interrupt at once where it
    // already has).
    fuse_req_interrupt_func(req, on_interrupt, nullptr);
    return;
  }
  const std::size_t from = std::min(at, kSize);
  const std::size_t n = std::min(size, kSize - from);
  fuse_reply_buf(req, page().data() + from, n);
}

void on_release(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* /*fi*/) {
  fuse_reply_err(req, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: held_read_fs MOUNTPOINT\n");
    return 2;
  }
  page();
  fuse_lowlevel_ops ops{};
  ops.lookup = on_lookup;
  ops.getattr = on_getattr;
  ops.open = on_open;
  ops.read = on_read;
  ops.release = on_release;
  char program[] = "held_read_fs";
  char* args_v[] = {program, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, args_v);
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (se == nullptr) {
    fuse_opt_free_args(&args);
    return 1;
  }
  int rc = 1;
  if (fuse_set_signal_handlers(se) == 0) {
    if (fuse_session_mount(se, argv[1]) == 0) {
      // The loop gives the signal that ended it.
      const int ended = fuse_session_loop(se);
      rc = ended == 0 || ended == SIGTERM || ended == SIGINT ? 0 : 1;
      fuse_session_unmount(se);
    }
    fuse_remove_signal_handlers(se);
  }
  fuse_session_destroy(se);
  fuse_opt_free_args(&args);
  return rc;
}
