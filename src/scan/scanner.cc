#include "scan/scanner.h"

namespace linkharvest {

bool tag_end(ShortString& retezec, const ShortString& maska) {
  // Upper-casing moves no byte, so positions in the copy are positions in retezec.
  int ind = pos(kMarker, upcase(retezec));  // where the marker starts, then the closing quote
  if (ind <= 0) return false;
  delete_bytes(retezec, 1, ind + kMarker.length() - 1);
  ind = pos('"', retezec);
  if (ind <= 0) return false;
  delete_bytes(retezec, ind, ShortString::kCapacity);
  return pos(maska, upcase(retezec)) > 0;
}

}  // namespace linkharvest
