// Writing a small file so that a crash at any moment leaves either the old whole file or the new
// whole file, never a torn one: the text goes to a temporary file in the same folder, is synced,
// renamed over the old file, and the folder is synced so that the rename itself survives a power
// loss. Blocks on the disk: never call it on an I/O thread or an event loop.
#pragma once

#include <string>
#include <string_view>

namespace tamsio::core {

struct SafeWriteResult {
  bool ok = true;
  std::string step;  // the step that failed: "open", "write", "sync", "rename", "sync folder"
  int error = 0;     // its errno

  // "write: No space left on device"; empty when ok.
  std::string text() const;
};

// Writes `text` as `folder`/`name`, mode 0600, through `folder`/`name`.tmp. On failure the old file
// is untouched and the temporary file removed.
SafeWriteResult WriteFileSafely(const std::string& folder, const std::string& name, std::string_view text);

}  // namespace tamsio::core
