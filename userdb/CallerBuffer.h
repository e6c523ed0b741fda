// The buffer conventions of the exports.  Sized copy: the size becomes the
// length plus 1 and the smaller of that and the size passed in is copied (a
// short buffer gets a truncated copy without a terminating zero).  List
// copy: the size becomes the sum of the items' lengths plus 1 each, and the
// items, each zero-terminated, are copied only into a buffer that holds them
// all.  Buffers and sizes come from other programs; callers check them first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// `size` points at the caller's buffer size (checked non-negative).
void CopySized(std::string_view value, char* buffer, int* size);
void CopyList(const std::vector<std::string>& items, char* buffer, int* size);

}  // namespace tarvex
