#include "harvest/page_harvest.h"

#include <cstring>

namespace linkharvest {

PageResult open_page(const ShortString& name, const char* whole_name, OpenPage* page) {
  char cut[ShortString::kCapacity + 1] = {};
  std::memcpy(cut, name.data(), static_cast<std::size_t>(name.length()));
  const char* path = whole_name != nullptr ? whole_name : cut;
  // file_mode chooses only the sharing, as for every file the text layer opens.
  const std::uint32_t share = file_mode == 0 ? kShareRead : kShareNone;
  int reason = 0;
  page->size = 0;
  page->handle = os_open_input(path, share, &page->size, &reason);
  if (page->handle == kUnusedHandle) {
    return {reason == kErrorNotAFile ? PageEnd::kNotAPage : PageEnd::kNoOpen, reason};
  }
  return {PageEnd::kRead, 0};
}

void close_page(OpenPage* page) {
  os_close(page->handle);
  page->handle = kUnusedHandle;
}

bool cut_at_ctrl_z(std::string_view* bytes) {
  if (!ctrl_z_marks_eof) return false;
  const void* z = std::memchr(bytes->data(), 0x1A, bytes->size());
  if (z == nullptr) return false;
  *bytes = bytes->substr(0, static_cast<std::size_t>(static_cast<const char*>(z) - bytes->data()));
  return true;
}

}  // namespace linkharvest
