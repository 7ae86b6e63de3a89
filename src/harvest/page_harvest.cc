/*
 * Turns a listed name into an open handle with its size, or sorts the failed open by its reason,
 * and later releases that handle.
 */
#include "harvest/page_harvest.h"

#include <cstring>

namespace linkharvest {

PageResult open_page(const ShortString& name, const char* whole_name, const TextSettings& settings,
                     OpenPage* page) {
  // The extra zeroed byte keeps the copied name NUL-terminated even when it fills the whole
  // capacity.
  char cut[ShortString::kCapacity + 1] = {};
  std::memcpy(cut, name.data(), static_cast<std::size_t>(name.length()));
  const char* path = whole_name != nullptr ? whole_name : cut;
  int reason = 0;
  page->size = 0;
  page->ctrl_z_marks_eof = settings.ctrl_z_marks_eof;
  page->handle = os_open_input(path, share_mode_of(settings.file_mode), &page->size, &reason);
  if (page->handle == kUnusedHandle) {
    return {reason == kErrorNotAFile ? PageEnd::kNotAPage : PageEnd::kNoOpen, reason};
  }
  return {PageEnd::kRead, 0};
}

void close_page(OpenPage* page) {
  os_close(page->handle);
  // The old handle value must not pass for an open page.
  page->handle = kUnusedHandle;
}

}  // namespace linkharvest
